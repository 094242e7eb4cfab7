#include <utility>

#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/TeskEpollSubSystem/epoll_socket_low_port.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/lumosocket/port/lumo_socket_low_port.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"

void LumoSocketLowPort::CreateUdpDevice(uint64_t node_id) {
  if (master_node_id_ != 0 && master_node_id_ != node_id) {
    LOG(INFO) << "CreateUdpDevice, can not create UDP device, lumo_node_id=" << node_id
              << ", master_node_id_=" << master_node_id_;
    return;
  }
  if (lumo_socket_base_->createL2SocketPort(node_id, L2_DATA_NORMAL_PRI_TYPE) == 0) return;
  master_node_id_ = node_id;
  slave_data_links_.EnableSlaveDataLink(node_id, kMasterLink, nullptr);
  ResumeOnLinkLoop(kMasterLink);
}

void LumoSocketLowPort::DisabledUdpDevice(uint64_t node_id) {
  LOG(INFO) << "DisabledUdpDevice master_node_id_=" << master_node_id_
            << " lumo_node_id=" << node_id;
  master_node_id_ = 0;
}

void LumoSocketLowPort::SetSlaveDataLinkConfig(const SlaveWorkModeConfig& config) {
  slave_data_links_.SetDataLinkConfig(config);
}

void LumoSocketLowPort::EnableLayerOneSlaveNode(uint64_t node_id, base::MessageLoop* loop,
                                                int slave_index) {
  LOG(INFO) << "LumoSocketLowPort::EnableLayerOneSlaveNode, node_id: 0x" << std::hex << node_id
            << " slave_idx=0x" << slave_index;
  if (slave_index == kMasterLink) return;
  slave_data_links_.EnableSlaveDataLink(node_id, slave_index, loop);
  ResumeOnLinkLoop(slave_index);
}

void LumoSocketLowPort::RemoveLayerOneSlaveNode(uint64_t node_id) {
  slave_data_links_.RemoveSlaveDataLink(node_id);
}

base::MessageLoop* LumoSocketLowPort::GetSlaveL1LoopOnL2Thread(const char* /*caller*/,
                                                               int slave_index) const {
  if (slave_index == kMasterLink) {
    return quic_engine_->container()->EpollSocketPort()->get_socket_runtime_loop();
  }
  const SlaveInfo* const link = slave_data_links_.GetSlaveInfoBySlaveId(slave_index);
  CHECK(link);
  return link->message_loop_;
}

void LumoSocketLowPort::OnEventUp(int slave_index) {
  SetLayerOneCanWrite(slave_index);
  WakeUpL2Socket();
  LOG(INFO) << "LumoSocketLowPort::OnEventUp, dispatch the event to all threads";
  PostToOtherProtocolLoops([this] { WakeUpL2Socket(); });
  // That wakes only one descriptor on each thread, and moves nothing that is queued.
  ResumeOnLinkLoop(slave_index);
}

void LumoSocketLowPort::OnEventDown(int slave_index) { SetLayerOneWriteBlock(slave_index); }

void LumoSocketLowPort::SetLayerOneCanWrite(int slave_index) {
  VLOG(1) << LogPrefix(__func__) << "slave_idx=" << slave_index;
  slave_data_links_.SetLayerOneCanWrite(slave_index);
}

void LumoSocketLowPort::SetLayerOneWriteBlock(int slave_index) {
  VLOG(1) << LogPrefix(__func__) << "slave_idx=" << slave_index;
  slave_data_links_.SetLayerOneWriteBlock(slave_index);
}

void LumoSocketLowPort::ResumeOnLinkLoop(int slave_index) {
  if (base::MessageLoop* loop = GetSlaveL1LoopOnL2Thread(__func__, slave_index)) {
    loop->PostTask(FROM_HERE, [this, slave_index] { LayerOneUnblockedHandle(slave_index); });
  }
}

void LumoSocketLowPort::ProtocolNotifyLayerOneCanWrite(int slave_index) {
  if (CheckWorkMode()) SendWakeUpBlockedReq(slave_index);
}

// Posted, so that the writer is not written to from inside its own callback.
void LumoSocketLowPort::SendWakeUpBlockedReq(int slave_index) {
  base::MessageLoop::current()->PostTask(
      FROM_HERE, [this, slave_index] { LayerOneUnblockedHandle(slave_index); });
}

void LumoSocketLowPort::LayerOneUnblockedHandle(int slave_index) {
  if (!slave_data_links_.IsEnabled(slave_index)) return;
  SetLayerOneCanWrite(slave_index);
  send_buf_data(slave_index);
  if (slave_data_links_.LayerOneCanWrite(slave_index)) NotifyBlockSocketCanWrite(slave_index);
}

void LumoSocketLowPort::AddFdInBlockList(int slave_index, int fd) {
  kry::WriterLock lock(block_fd_lock_);
  block_fd_list_[slave_index].insert(fd);
}

std::set<int> LumoSocketLowPort::DeleteBlockFdList(int slave_index) {
  kry::WriterLock lock(block_fd_lock_);
  return std::exchange(block_fd_list_[slave_index], {});
}

void LumoSocketLowPort::NotifyBlockSocketCanWrite(int slave_index) {
  const std::set<int> blocked = DeleteBlockFdList(slave_index);
  VLOG(1) << " LumoSocketLowPort::NotifyBlockSocketCanWrite slave_idx=" << slave_index
          << " ,fd set size =" << blocked.size();
  for (const int fd : blocked) {
    get_runtime_loop(fd)->PostTask(FROM_HERE, [this, fd] { WakeUpL2SocketEvt(fd, EPOLL_EVT_OUT); });
  }
}
