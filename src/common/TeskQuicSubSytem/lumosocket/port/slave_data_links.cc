#include "common/TeskQuicSubSytem/lumosocket/port/slave_data_links.h"

#include <algorithm>

#include "base/logging.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/lumosocket/port/lumo_socket_low_port.h"

void SlaveDataLinks::SetDataLinkConfig(const SlaveWorkModeConfig& config) {
  CHECK(config.slave_cnt_ <= SlaveWorkModeConfig::kMaxSlaveCount);
  const int link_count = std::min(config.slave_cnt_, kLinkCount);
  CHECK(config.dl_cnt_ >= 1 && config.dl_cnt_ <= link_count);
  for (int i = 0; i < link_count; ++i) slaves_[i].direction_ = config.slave_direction_[i];

  if (config.dl_cnt_ > 1) {
    const int thread_count = std::max(MAX_SYSTEM_THREAD_NUM, QuicThreadPoolGetThreadCount());
    for (int i = 0; i < thread_count; ++i) {
      CHECK((slaves_[i % config.dl_cnt_].direction_ == UniqueFdDirection::kDirectionDL ||
             slaves_[i % config.dl_cnt_].direction_ == UniqueFdDirection::kDirectionDUL) &&
            "Slave Direction Error");
      LOG(INFO) << "SlaveDataLinks::SetDataLinkConfig, thread_idx->slave_idx = " << i << "->"
                << i % config.dl_cnt_;
    }
  }
  thread_to_slave_.downlink_count = config.dl_cnt_;
}

void SlaveDataLinks::EnableSlaveDataLink(uint64_t node_id, int slave_index,
                                         base::MessageLoop* loop) {
  LOG(INFO) << "SlaveDataLinks::EnableSlaveDataLink, node_id: 0x" << std::hex << node_id;
  CHECK(GetSlaveInfoBySlaveId(slave_index) && "Slave not exist");
  SlaveInfo& link = slaves_[slave_index];
  link.node_id_ = node_id;
  link.message_loop_ = loop;
  // Last, so that whoever sees the link writable also sees the other two.
  link.can_write_ = true;
}

void SlaveDataLinks::RemoveSlaveDataLink(uint64_t node_id) {
  LOG(INFO) << "SlaveDataLinks::RemoveSlaveDataLink, node_id: 0x" << std::hex << node_id;
}

int SlaveDataLinks::GetCorrespondSlaveIdx() const {
  const int thread_idx = port_->ThreadLocalGetCurrentThreadIdx();
  const int slave_idx = thread_to_slave_[thread_idx];
  CHECK(slave_idx >= 0 && "Slave index mismatch");
  VLOG(3) << "SlaveDataLinks::GetCorrespondSlaveIdx, thread_idx=" << thread_idx
          << " slave_idx=" << slave_idx << " workmode=" << port_->WorkModeName();
  return slave_idx;
}

base::MessageLoop* SlaveDataLinks::GetCorrespondSlaveLayerOneNodeLoop() const {
  VLOG(1) << "SlaveDataLinks::GetCorrespondSlaveLayerOneNodeLoop";
  return slaves_[GetCorrespondSlaveIdx()].message_loop_;
}

const SlaveInfo* SlaveDataLinks::GetSlaveInfoBySlaveId(int slave_index) const {
  return slave_index >= 0 && slave_index < kLinkCount ? &slaves_[slave_index] : nullptr;
}

bool SlaveDataLinks::IsEnabled(int slave_index) const {
  const SlaveInfo* link = GetSlaveInfoBySlaveId(slave_index);
  return link && link->node_id_ != 0;
}

uint64_t SlaveDataLinks::GetCorrespondSlaveNodeId(int slave_index) const {
  const SlaveInfo* link = GetSlaveInfoBySlaveId(slave_index);
  const uint64_t node_id = link ? link->node_id_.load() : 0;
  CHECK(node_id && "slave no init and no lumo node got ");
  return node_id;
}

bool SlaveDataLinks::IsSlaveLoop(const base::MessageLoop* loop) const {
  return std::ranges::any_of(slaves_,
                             [loop](const SlaveInfo& link) { return link.message_loop_ == loop; });
}

bool SlaveDataLinks::LayerOneCanWrite(int slave_index) const {
  if (const SlaveInfo* link = GetSlaveInfoBySlaveId(slave_index)) return link->can_write_;
  LOG(INFO) << "LayerOneCanWrite, error, no available slave infor, slave_idx" << slave_index;
  return false;
}
