// The data path of EpollSocketLowPort: routing, queuing, reading, sending and blocked sends.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/packet_trace.h"
#include "common/SharedOutInterface/quic_engine_base.h"
#include "common/TeskEpollSubSystem/epoll_socket_low_port.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskEpollSubSystem/quic_socket_utils.h"
#include "common/util/log_categories.h"
#include "common/util/parameters.h"
#include "net/quic/quic_types.h"

namespace {

using net::kMaxPacketSize;

// A device binds no ids, so nothing tells its own from junk. The addresses only feed log lines.
constexpr size_t kMaxPeerAddressesOnDevice = 1024;
// Bounds how long a routed group waits behind a long queue of others.
constexpr size_t kMaxOutboxSize = 512;
// A batched datagram for a descriptor that the port does not know. Not the blocked result: no
// writable notice would ever come for it, and its writer would wait for good.
constexpr int kUnknownDescriptor = -EBADF;

}  // namespace

// Only a server takes connections that anyone may begin; a device's datagrams are its own. On a
// gateway every datagram arrives at the one listening socket, and a connection's own go straight
// to its thread: through the listening socket's thread they would wait behind whatever strangers'
// first packets cost there.
IdRoute EpollSocketLowPort::RouteOf(uint64_t connection_id) const {
  if (!WorkInServerMode()) return {};
  const std::optional<Fd_Info> route = GetFdInforFromConnectionIdMap(connection_id);
  const bool stranger = !route || !route->bound;
  if (WorkInAppServer()) {
    return {.direct_target = route ? std::optional(route->simu_fd) : std::nullopt,
            .stranger = stranger};
  }
  if (stranger || route->simu_fd == 0 || route->simu_fd == route->real_fd) {
    return {.direct_target = std::nullopt, .stranger = stranger};
  }
  return {.direct_target = route->simu_fd, .stranger = false};
}

void EpollSocketLowPort::add_socket_data(AddDataParam param) {
  const bool trace_hops = DumpPacketHop.get() != 0;
  if (trace_hops) {
    LOG(INFO) << LogPrefix() << "add_socket_data recv msg, msg_seq:" << param.sequence
              << " going to add hop";
    param.datagrams.AddHop("add L1 net data");
  }
  if (!AcceptsGroup(param)) return;
  const int index = param.fd_info.interface_index;
  if (!WorkInAppServer() && !param.direct) CheckRunTime(index);

  const std::optional<int> found_target = FindTargetDescriptor(param);
  if (!found_target) return;
  const int target = *found_target;
  if (trace_hops) param.datagrams.AddHop("Dispatch L1 net data");
  // The group's self address is the interface's bound address, and needs no lock.
  RoutedGroup group{
      param.connection_id,
      std::move(param.datagrams),
      {param.fd_info.callback, target, param.self_address, EPOLL_EVT_IN, param.fd_info.argument}};
  if (get_runtime_loop(target) == base::MessageLoop::current()) {
    DeliverGroup(std::move(group));
  } else {
    ForwardGroup(std::move(group));
  }
  VLOG(1) << LogPrefix() << "add_socket_data  receive data, fd: " << target << " connection_id = 0x"
          << std::hex << param.connection_id << std::dec << " udp_interface_index: " << index
          << " self IP:" << param.self_address.ToString();
}

bool EpollSocketLowPort::AcceptsGroup(const AddDataParam& param) {
  const epoll_fd_info& socket = param.fd_info;
  if (socket.interface_index < 0 || socket.interface_index >= MAX_CLIENT_ENDPOINT_SIZE ||
      (!WorkInAppServer() && socket.fd != param.fd)) {
    LOG(INFO) << "EpollSocketLowPort::add_socket_data error,fd=" << socket.fd;
    return false;
  }
  // The receive thread can post a group even after the pending-delete mark has gone again.
  if (!WorkInServerMode() &&
      (IsFdInPendingDelete(param.fd) || param.fd != fd_[socket.interface_index])) {
    LOG(INFO) << "EpollSocketLowPort::add_socket_data check fd is deleted ,fd=" << param.fd;
    return false;
  }
  return true;
}

std::optional<int> EpollSocketLowPort::FindTargetDescriptor(const AddDataParam& param) {
  if (!WorkInServerMode()) return param.fd;
  if (const std::optional<Fd_Info> route = GetFdInforFromConnectionIdMap(param.connection_id)) {
    return route->simu_fd != 0 ? route->simu_fd : param.fd;
  }
  // The connection that the group was sent to has closed on the way, and the datagrams are lost as
  // they would be at its descriptor.
  if (param.direct) return std::nullopt;
  // A stranger's datagrams wait at the socket that they arrived on. Anyone can make up connection
  // ids, so they leave no record behind, and cost the shared records neither a change nor the
  // writer's lock that every other datagram would wait for.
  return param.fd;
}

// Waking a thread costs more than all else that a datagram needs. So the groups wait until the
// tasks now queued on this thread have run, and each thread then gets its share in one task.
void EpollSocketLowPort::ForwardGroup(RoutedGroup group) {
  TLS_DATA_INFOR& thread_data = GetCurrentSocketTlsInfor();
  thread_data.outbox.resize(QuicThreadPoolGetThreadCount());
  const int thread_index = QuicThreadPoolGetIndexByFd(group.callback_param.fd);
  thread_data.outbox[thread_index].push_back(std::move(group));
  if (++thread_data.outbox_size == 1) {
    base::MessageLoop::current()->PostTask(FROM_HERE, [this] { FlushOutbox(); });
  } else if (thread_data.outbox_size == kMaxOutboxSize) {
    FlushOutbox();
  }
}

void EpollSocketLowPort::FlushOutbox() {
  TLS_DATA_INFOR& thread_data = GetCurrentSocketTlsInfor();
  thread_data.outbox_size = 0;
  for (std::vector<RoutedGroup>& waiting : thread_data.outbox) {
    if (waiting.empty()) continue;
    base::MessageLoop* const owner = get_runtime_loop(waiting.front().callback_param.fd);
    owner->PostTask(FROM_HERE, [this, groups = std::exchange(waiting, {})]() mutable {
      for (RoutedGroup& group : groups) DeliverGroup(std::move(group));
    });
  }
}

void EpollSocketLowPort::DeliverGroup(RoutedGroup group) {
  const int fd = group.callback_param.fd;
  add_data_2_tlsbuffer(fd, std::move(group.datagrams), group.callback_param);
  if (WorkInServerMode() && IsRealDescriptor(fd)) ForgetUnboundIds(fd);
}

void EpollSocketLowPort::add_data_2_tlsbuffer(int fd, UdpPacketList datagrams,
                                              const CallbackParam& callback_param) {
  if (IsFdInPendingDelete(fd)) {
    LOG(ERROR) << LogPrefix()
               << "add_data_2_tlsbuffer failed to get pSocketDataMap, found fd is deleted, fd: "
               << fd;
    return;
  }
  UdpPacketList* const queue = FindOrOpenQueue(fd);
  if (!queue) return;
  queue->Splice(datagrams);
  if (!callback_param.callback) {
    LOG_IF(ERROR, WITHIN_STRANGER_LOG_RATE())
        << LogPrefix()
        << "add_data_2_tlsbuffer failed to get pSocketDataMap, failed to get call back, fd: " << fd;
    return;
  }
  callback_param.callback(callback_param.fd, callback_param.self_address, callback_param.events,
                          callback_param.argument);
}

// Null for a closed descriptor, where nothing would ever free the datagrams. Closing removes the
// queue after the record, so a queue that exists needs no look at the shared records.
UdpPacketList* EpollSocketLowPort::FindOrOpenQueue(int fd) {
  auto& queues = GetCurrentSocketDataMap();
  if (const auto found = queues.find(fd); found != queues.end()) return &found->second;
  const std::optional<Fd_Info> info = GetFdInforInAddrMap(fd);
  return info && !info->released ? &queues[fd] : nullptr;
}

// Anyone can make up connection ids, so only those that the consumer has bound are remembered.
void EpollSocketLowPort::ForgetUnboundIds(int real_fd) {
  TLS_DATA_INFOR& thread_data = GetCurrentSocketTlsInfor();
  for (const uint64_t id : thread_data.unconfirmed_ids) {
    const std::optional<Fd_Info> route = GetFdInforFromConnectionIdMap(id);
    if (!route || !route->bound || route->simu_fd != real_fd) {
      thread_data.from_address_map.erase(id);
    }
  }
  thread_data.unconfirmed_ids.clear();
}

bool EpollSocketLowPort::IsRealDescriptor(int fd) const {
  return std::ranges::any_of(fd_, [fd](int real) { return real == fd; });
}

std::unordered_map<int, UdpPacketList>& EpollSocketLowPort::GetCurrentSocketDataMap() const {
  VLOG(1) << LogPrefix() << "GetCurrentSocketDataMap message_loop:" << base::MessageLoop::current();
  return GetCurrentSocketTlsInfor().socket_data_map;
}

int EpollSocketLowPort::read_socket_data(int fd, char* buffer, int& length,
                                         net::IPEndPoint& peer_address) {
  VLOG(3) << "EpollSocketLowPort::read_socket_data on:" << WorkModeName() << " " << fd;
  TLS_DATA_INFOR& thread_data = GetCurrentSocketTlsInfor();
  const auto found = thread_data.socket_data_map.find(fd);
  if (found == thread_data.socket_data_map.end() || found->second.empty()) return 0;

  UdpPacketList& queue = found->second;
  udpPacket& packet = queue.front().packet;
  const size_t datalen = packet.length;
  CHECK(datalen <= 2 * kMaxPacketSize);
  std::memcpy(buffer, packet.buffer(), datalen);
  length = static_cast<int>(datalen);
  peer_address = queue.front().peer_address;

  const uint64_t connection_id = PeekConnectionId(buffer, datalen);
  CheckAndUpdataFromAddr(fd, connection_id, thread_data, peer_address);
  LOG_CATEGORY(epoll_port_log,
               "EpollSocketLowPort::read_socket_data return on:%s L2 packet seq =%u  fd=%d, "
               "from=%s datalen=%d %s",
               WorkModeName(), packet.sequence, fd, peer_address.ToString().c_str(), length,
               dumpMemory(buffer, length).c_str());
  if (DumpPacketHop.get() != 0) {
    packet.AddHop("Fetch by quic");
    packet.DumpHop(quic_engine_->getLayer(), connection_id);
  }
  queue.pop_front();
  return length;
}

void EpollSocketLowPort::CheckAndUpdataFromAddr(int fd, uint64_t connection_id,
                                                TLS_DATA_INFOR& thread_data,
                                                const net::IPEndPoint& peer_address) {
  auto& addresses = thread_data.from_address_map;
  if (const auto known = addresses.find(connection_id); known != addresses.end()) {
    if (known->second == peer_address) return;
    LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
        << "UE ip address changed, connection_id = 0x" << std::hex << connection_id << std::dec
        << ", fd=" << fd << ", old addr=" << known->second.ToString()
        << ", new_peer_address=" << peer_address.ToString();
    known->second = peer_address;
    return;
  }
  if (!WorkInServerMode()) {
    if (addresses.size() >= kMaxPeerAddressesOnDevice) addresses.clear();
  } else if (IsRealDescriptor(fd)) {
    thread_data.unconfirmed_ids.push_back(connection_id);
  }
  addresses.emplace(connection_id, peer_address);
  LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
      << " CheckAndUpdataFromAddr() UE ip address changed, came first data connection_id = 0x"
      << std::hex << connection_id << std::dec << ", fd=" << fd
      << ", new_peer_address=" << peer_address.ToString();
}

int EpollSocketLowPort::send_socket_data(int fd, TeskLowSocketPriority /*priority*/,
                                         const char* data, int length,
                                         const net::IPEndPoint& /*self_address*/,
                                         const net::IPEndPoint& peer_address,
                                         const base::Callback<void(int)>& callback) {
  const std::optional<Fd_Info> info = GetFdInforInAddrMap(fd);
  if (!info) {
    LOG(ERROR) << LogPrefix() << "send_socket_data Invalid fd: " << fd;
    return -1;
  }
  const int index = info->udp_interface_index;
  const int result = qc_epoll_send_socket_data(WorkModeName(), fd_[index], data, length,
                                               info->self_address, peer_address, callback);
  VLOG(1) << LogPrefix() << " send_socket_data() fd: " << fd << ", IP:["
          << info->self_address.ToString() << "->" << peer_address.ToString()
          << "] send data length: " << result << info->ToString();
  if (result < 0) {
    // In this order, or a notice between the two would miss the descriptor and leave it blocked.
    AddFdInBlockList(index, fd);
    qc_epoll_set_send_blocked();
  }
  return result;
}

void EpollSocketLowPort::send_socket_batch(std::span<PortDatagram> datagrams) {
  constexpr size_t kMaxRun = 32;
  // Where each datagram leaves: the interface, or none for an unknown descriptor.
  struct Target {
    int index = -1;
    net::IPEndPoint self_address;
  };
  std::array<net::OutgoingPacket, kMaxRun> packets;
  std::array<Target, kMaxRun> targets;
  bool blocked = false;
  for (size_t first = 0; first < datagrams.size();) {
    const size_t look_ups = std::min(kMaxRun, datagrams.size() - first);
    {
      kry::ReaderLock lock(map_lock_);
      for (size_t i = 0; i < look_ups; ++i) {
        const auto found = fd_info_map_.find(datagrams[first + i].fd);
        targets[i] = found == fd_info_map_.end()
                         ? Target{}
                         : Target{found->second.udp_interface_index, found->second.self_address};
      }
    }
    if (targets[0].index < 0) {
      LOG(ERROR) << LogPrefix() << "send_socket_data Invalid fd: " << datagrams[first].fd;
      datagrams[first++].result = kUnknownDescriptor;
      continue;
    }
    // A run of datagrams that leave by one real socket from one address goes together, in order.
    size_t count = 0;
    for (; count < look_ups && targets[count].index == targets[0].index &&
           targets[count].self_address == targets[0].self_address;
         ++count) {
      const PortDatagram& datagram = datagrams[first + count];
      packets[count] = {
          datagram.data, static_cast<size_t>(datagram.length), datagram.peer_address, {}};
    }
    const int index = targets[0].index;
    qc_epoll_send_socket_batch(WorkModeName(), fd_[index], targets[0].self_address,
                               std::span(packets).first(count));
    for (size_t i = 0; i < count; ++i) {
      PortDatagram& datagram = datagrams[first + i];
      const net::WriteResult& written = packets[i].result;
      datagram.result = written.status == net::WRITE_OK && written.bytes_written == datagram.length
                            ? datagram.length
                            : -1;
      VLOG(1) << LogPrefix() << " send_socket_data() fd: " << datagram.fd << ", IP:["
              << targets[0].self_address.ToString() << "->" << datagram.peer_address->ToString()
              << "] send data length: " << datagram.result;
      if (datagram.result < 0) {
        AddFdInBlockList(index, datagram.fd);
        blocked = true;
      }
    }
    first += count;
  }
  // After every refused descriptor is noted, or a notice between the two could miss one.
  if (blocked) qc_epoll_set_send_blocked();
}

void EpollSocketLowPort::AddFdInBlockList(int udp_interface_index, int fd) {
  kry::WriterLock lock(blocked_lock_);
  std::unordered_set<int>& blocked = blocked_fd_set_[udp_interface_index];
  blocked.insert(fd);
  LOG_IF(INFO, WITHIN_LOG_RATE()) << "AddFdInBlockList " << blocked.size();
}

void EpollSocketLowPort::DeleteFdInBlockList(int udp_interface_index, int fd) {
  kry::WriterLock lock(blocked_lock_);
  blocked_fd_set_[udp_interface_index].erase(fd);
}

std::unordered_set<int> EpollSocketLowPort::DeleteBlockFdList(int udp_interface_index) {
  kry::WriterLock lock(blocked_lock_);
  std::unordered_set<int>& blocked = blocked_fd_set_[udp_interface_index];
  std::unordered_set<int> taken = std::exchange(blocked, {});
  LOG_IF(INFO, WITHIN_LOG_RATE()) << "DeleteBlockFdList " << blocked.size();
  return taken;
}

void EpollSocketLowPort::NotifyUdpCanWriteEvent(int fd, const net::IPEndPoint& /*address*/) {
  LOG_IF(INFO, WITHIN_LOG_RATE()) << LogPrefix() << "NotifyUdpCanWriteEvent fd: " << fd;
  const std::optional<Fd_Info> info = GetFdInforInAddrMap(fd);
  if (info && info->udp_interface_index < MAX_CLIENT_ENDPOINT_SIZE) {
    NotifyBlockSocketCanWrite(info->udp_interface_index);
  }
}

void EpollSocketLowPort::NotifyBlockSocketCanWrite(int udp_interface_index) {
  const std::unordered_set<int> blocked = DeleteBlockFdList(udp_interface_index);
  LOG_IF(INFO, WITHIN_LOG_RATE()) << " EpollSocketLowPort::NotifyBlockSocketCanWrite slave_idx="
                                  << udp_interface_index << " ,fd set size =" << blocked.size();
  for (const int fd : blocked) {
    const std::optional<Fd_Info> info = GetFdInforInAddrMap(fd);
    if (!info || !info->callback) continue;
    get_runtime_loop(fd)->PostTask(FROM_HERE, base::Bind(&EpollSocketLowPort::HandleSocketCanWrite,
                                                         base::Unretained(this), fd));
  }
}

void EpollSocketLowPort::HandleSocketCanWrite(int fd) {
  CHECK(base::MessageLoop::current() == get_runtime_loop(fd));
  const std::optional<Fd_Info> info = GetFdInforInAddrMap(fd);
  if (!info || !info->callback) return;
  LOG_IF(INFO, WITHIN_LOG_RATE()) << "HandleSocketCanWrite fd=" << fd;
  info->callback(fd, info->self_address, EPOLL_EVT_OUT, info->argument);
}
