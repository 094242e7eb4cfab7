#include <algorithm>
#include <utility>

#include "base/byte_io.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/packet_trace.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskEpollSubSystem/thread_name.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_data_req_socket.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_frame.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/lumosocket/port/lumo_socket_low_port.h"
#include "common/TeskQuicSubSytem/lumosocket/port/socket_low_port_tls_ctrl.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/util/parameters.h"

namespace {

constexpr int kRefused = -1;
constexpr int64_t kSendBacklogWarning = 2'904'000;

base::ByteSpan BytesOf(const udpPacket& packet) {
  return base::AsBytes(packet.buffer(), packet.length);
}

uint64_t ConnectionIdOf(const udpPacket& packet) {
  return PeekConnectionId(packet.buffer(), packet.length);
}

net::IPEndPoint PeerAddressOf(const udpPacket& packet) {
  return {net::IPAddressNumber(BytesOf(packet).subspan(1, net::kIPv4AddressSize)),
          LumoSocketLowPort::kPeerPort};
}

}  // namespace

int LumoSocketLowPort::send_socket_data(int fd, TeskLowSocketPriority priority, const char* data,
                                        int length, const net::IPEndPoint& self_address,
                                        const net::IPEndPoint& peer_address,
                                        const base::Callback<void(int)>& callback) {
  const int slave_index = slave_data_links_.GetCorrespondSlaveIdx();
  if (master_node_id_ == 0) {
    LOG(INFO) << LogPrefix(__func__) << "error: send data with no layerOne,fd=" << fd;
    return RefuseSend(slave_index, fd);
  }
  if (!slave_data_links_.LayerOneCanWrite(slave_index)) {
    VLOG(1) << LogPrefix(__func__) << "send blocked, current_fd=" << fd << " on "
            << CurrentThreadName();
    return RefuseSend(slave_index, fd);
  }
  if (layer_one_bypass_ && layer_one_bypass_->CanByPassTxData(fd)) {
    return layer_one_bypass_->send_socket_data(fd, priority, data, length, self_address,
                                               peer_address, callback);
  }

  QueueForLink({fd, {data, data + length}, slave_index, priority});
  VLOG_IF(1, send_packet_size_ > kSendBacklogWarning)
      << LogPrefix(__func__)
      << "L2 buffered packet memory size overflow ,size= " << send_packet_size_;
  thread_send_bytes_.Add(QuicThreadPoolGetIndexByFd(fd), length);
  return length;
}

int LumoSocketLowPort::RefuseSend(int slave_index, int fd) {
  AddFdInBlockList(slave_index, fd);
  // The link may have resumed, and woken its descriptors, just before this one joined them.
  if (master_node_id_ != 0 && slave_data_links_.LayerOneCanWrite(slave_index)) {
    NotifyBlockSocketCanWrite(slave_index);
  }
  return kRefused;
}

// A packet whose link has no thread, or has just blocked, is lost like a datagram.
void LumoSocketLowPort::QueueForLink(TeskDataBuf packet) {
  const int slave_index = packet.slave_idx_;
  base::MessageLoop* const loop = GetSlaveL1LoopOnL2Thread("send_socket_data", slave_index);
  VLOG(3) << "send_socket_data by slave index " << slave_index << " on loop: " << loop
          << " fd=" << packet.fd_;
  if (!loop || !slave_data_links_.LayerOneCanWrite(slave_index)) return;
  VLOG(1) << LogPrefix("send_socket_data") << " fd=" << packet.fd_ << " on " << CurrentThreadName()
          << " , target =" << LoopThreadName(loop);

  send_packet_size_ += packet.data_len();
  {
    std::lock_guard lock(send_queue_mutexes_[slave_index]);
    send_data_queues_[slave_index].push_back(std::move(packet));
  }
  if (!slave_data_links_.CanSlaveProcessTask(slave_index)) return;
  slave_data_links_.SetSlaveProcessTaskFlag(slave_index, false);
  loop->PostTask(FROM_HERE, [this, slave_index] { send_buf_data(slave_index); });
}

void LumoSocketLowPort::send_buf_data(int slave_index) {
  const uint64_t node_id = slave_data_links_.GetCorrespondSlaveNodeId(slave_index);
  lumoSocketNode* const node = lumo_socket_base_->getLumoSocketNodebyId(node_id);
  if (!node) {
    LOG(INFO) << "warning:: LumoSocketLowPort::send_buf_data, ERROR, pNode is null";
    return;
  }
  const bool history = ParamQuicPacketHistory.get() != 0;
  LOG_IF(INFO, history) << LogPrefix(__func__) << node_id << " send L2 packet cnt begin: ";

  // A packet that is queued just before the mark is cleared gets no drain of its own.
  DrainTotals totals;
  do {
    WriteQueuedPackets(slave_index, *node, totals);
    slave_data_links_.SetSlaveProcessTaskFlag(slave_index, true);
  } while (slave_data_links_.LayerOneCanWrite(slave_index) && HasQueuedPackets(slave_index));

  LOG_IF(INFO, history) << LogPrefix(__func__) << node_id << " send L2 packet cnt "
                        << totals.packets << " total size=" << totals.bytes;
}

void LumoSocketLowPort::WriteQueuedPackets(int slave_index, lumoSocketNode& node,
                                           DrainTotals& totals) {
  while (std::optional<TeskDataBuf> packet = TakeQueuedPacket(slave_index)) {
    if (!WritePacket(*packet, node)) return PutBack(std::move(*packet));
    slave_send_bytes_[slave_index].fetch_add(packet->data_len(), std::memory_order_relaxed);
    send_packet_size_ -= packet->data_len();
    ++totals.packets;
    totals.bytes += packet->data_len();
  }
}

// False, with the link and the packet's descriptor blocked, when the packet was not taken.
bool LumoSocketLowPort::WritePacket(const TeskDataBuf& packet, lumoSocketNode& node) {
  L2DataReqSocket* const writer = node.getL2DataReqSocket(packet.priority_);
  const int ret = writer && slave_data_links_.LayerOneCanWrite(packet.slave_idx_)
                      ? writer->write(this, node.getQuicConnectionId(), packet.fd_,
                                      packet.data_buf_.data(), packet.data_len())
                      : kRefused;
  VLOG(1) << LogPrefix("send_buf_data") << " fd=" << packet.fd_
          << ", data_len=" << packet.data_len() << ", ret=" << ret;
  if (ret == kRefused) {
    AddFdInBlockList(packet.slave_idx_, packet.fd_);
    SetLayerOneWriteBlock(packet.slave_idx_);
    return false;
  }
  CHECK(ret == packet.data_len() && " ERROR: udp can't send a whole packet");
  return true;
}

std::optional<TeskDataBuf> LumoSocketLowPort::TakeQueuedPacket(int slave_index) {
  std::lock_guard lock(send_queue_mutexes_[slave_index]);
  std::deque<TeskDataBuf>& queue = send_data_queues_[slave_index];
  if (queue.empty()) return std::nullopt;
  TeskDataBuf packet = std::move(queue.front());
  queue.pop_front();
  return packet;
}

void LumoSocketLowPort::PutBack(TeskDataBuf packet) {
  const int slave_index = packet.slave_idx_;
  std::lock_guard lock(send_queue_mutexes_[slave_index]);
  send_data_queues_[slave_index].push_front(std::move(packet));
}

bool LumoSocketLowPort::HasQueuedPackets(int slave_index) {
  std::lock_guard lock(send_queue_mutexes_[slave_index]);
  return !send_data_queues_[slave_index].empty();
}

void LumoSocketLowPort::parsedUdpIn(L2PacketList packets) {
  auto& by_connection = ThreadLocalGet().udp_received_packets_;
  for (std::unique_ptr<udpPacket>& packet : packets) {
    if (const std::optional<uint64_t> connection_id = ParseL2ConnectionId(BytesOf(*packet))) {
      by_connection[*connection_id].push_back(std::move(packet));
    } else {
      VLOG(1) << LogPrefix(__func__) << "drop packet without connection id, len " << packet->length;
    }
  }
  filterUdpPacketOnL1Thread();
}

void LumoSocketLowPort::filterUdpPacketOnL1Thread() {
  auto& by_connection = ThreadLocalGet().udp_received_packets_;
  VLOG(1) << LogPrefix(__func__) << " udp_received_packets_ size=" << by_connection.size();
  for (auto& [connection_id, packets] : by_connection) {
    const int fd = FindReceiver(connection_id);
    if (fd == 0) continue;
    for (const auto& packet : packets) packet->AddHop("post net data");
    base::MessageLoop* const loop = get_runtime_loop(fd);
    loop->PostTask(FROM_HERE, [this, id = connection_id, fd, batch = std::move(packets)]() mutable {
      AddUdpPakcetToThreadMap(id, fd, std::move(batch));
    });
    VLOG(1) << LogPrefix(__func__) << " EPOLL_EVT_IN dispatched: connection_id = 0x" << std::hex
            << connection_id << std::dec << ", fd : " << fd << " on " << CurrentThreadName()
            << " , target =" << LoopThreadName(loop);
  }
  by_connection.clear();
}

// 0 when nobody reads that connection's packets.
int LumoSocketLowPort::FindReceiver(uint64_t connection_id) const {
  constexpr char kOperation[] = "filterUdpPacketOnL1Thread";
  SocketLowPortTlsCtrl& tables = ThreadLocalGet();
  int fd = tables.DescriptorOf(connection_id);
  if (fd == 0) {
    fd = listen_fd_;
    if (fd == 0) {
      VLOG(1) << "warning: unknown connection_id = 0x(" << std::hex << connection_id
              << "), wait to do reseting packet send";
      return 0;
    }
    VLOG(1) << LogPrefix(kOperation) << " listen fd= " << fd << " connection_id = 0x" << std::hex
            << connection_id;
  }
  if (tables.FindRecord(fd)) return fd;
  VLOG(1) << LogPrefix(kOperation) << "waring: fd is not found, fd=" << fd;
  return 0;
}

void LumoSocketLowPort::AddUdpPakcetToThreadMap(uint64_t connection_id, int fd,
                                                L2PacketList packets) {
  const uint64_t connectionID = ConnectionIdOf(*packets.front());
  CHECK(connection_id == connectionID && "connection id mismatch");
  EpollFdInfo* const record = ThreadLocalGet().FindRecord(fd);
  if (!record) {
    VLOG(3) << "warning: LumoSocketLowPort::AddUdpPakcetToThreadMap, not find fd(" << fd
            << "), connection_id = 0x(" << std::hex << connection_id << ")";
    return;
  }
  for (std::unique_ptr<udpPacket>& packet : packets) {
    packet->AddHop("Add in queue");
    record->packet_queue_.push(std::move(packet));
  }
  VLOG(1) << "LumoSocketLowPort::AddUdpPakcetToThreadMap, fd=" << fd
          << ", data size=" << record->packet_queue_.size()
          << ", loop=" << base::MessageLoop::current();
  WakeUpL2SocketEvt(fd, EPOLL_EVT_IN);
}

int LumoSocketLowPort::read_socket_data(int fd, char* buffer, int& length,
                                        net::IPEndPoint& peer_address) {
  EpollFdInfo* const record = ThreadLocalGet().FindRecord(fd);
  if (!record) CHECK(0 && "L2DataListenSocket::read_socket_data check buffer failed ");
  if (record->packet_queue_.empty()) return 0;

  const std::unique_ptr<udpPacket> packet = std::move(record->packet_queue_.front());
  record->packet_queue_.pop();
  std::copy_n(packet->buffer(), packet->length, buffer);
  length = static_cast<int>(packet->length);
  peer_address = PeerAddressOf(*packet);
  TraceRead(fd, *packet, peer_address);
  return length;
}

void LumoSocketLowPort::TraceRead(int fd, udpPacket& packet,
                                  const net::IPEndPoint& peer_address) const {
  VLOG(1) << LogPrefix("read_socket_data") << " fd " << fd << " seq" << packet.sequence
          << " --finished len " << packet.length << " ,from " << peer_address.ToString()
          << " dump:" << dumpMemory(packet.buffer(), static_cast<int>(packet.length));
  LOG_IF(INFO, DumpAllL2Data.get() != 0)
      << "\t\t\t L2Packet L2(read): connection_id = 0x\t" << std::hex << ConnectionIdOf(packet)
      << std::dec << "\t seq:" << packet.sequence << " \tStream:0\t len:" << packet.length << " \t "
      << WorkModeName();
  packet.AddHop("Fetch by quic");
  packet.DumpHop(quic_engine_->getLayer(), ConnectionIdOf(packet));
}

void LumoSocketLowPort::ResetUdpDataQueue(uint64_t connection_id) {
  SocketLowPortTlsCtrl& tables = ThreadLocalGet();
  const int fd = tables.DescriptorOf(connection_id);
  if (fd == 0) return;
  VLOG(1) << LogPrefix(__func__) << " connection_id = 0x" << std::hex << connection_id << std::dec
          << " fd = " << fd;
  // The listening descriptor's queue holds packets of several connections.
  EpollFdInfo* const record = fd == listen_fd_ ? nullptr : tables.FindRecord(fd);
  if (!record) return;
  VLOG(1) << LogPrefix(__func__) << " queue size=" << record->packet_queue_.size();
  record->packet_queue_ = {};
}
