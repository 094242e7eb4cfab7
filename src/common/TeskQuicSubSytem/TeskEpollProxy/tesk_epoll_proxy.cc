/*
 * Routes socket events to the consumer bound to a descriptor, and sends datagrams through the
 * engine's low socket port. bindLocalAddr records the consumer on the descriptor's own thread and
 * registers epoll_event_cb, which then feeds datagrams to that consumer or runs the kept write
 * callback. udpSend and udpSendBatch keep that callback, the first one for a descriptor, until it
 * is reset, disabled or closed. The records are thread-local, so binding and closing from another
 * thread reach them through a task. The thread's batch must be flushed before a record is erased,
 * because the flush itself records callbacks.
 */
#include "common/TeskQuicSubSytem/TeskEpollProxy/tesk_epoll_proxy.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "base/bind.h"
#include "base/callback.h"
#include "base/location.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/packet_trace.h"
#include "common/SharedOutInterface/quic_engine_base.h"
#include "common/SharedOutInterface/socket_data_in_if.h"
#include "common/SharedOutInterface/tesk_low_socket_port_interface.h"
#include "common/SharedOutInterface/udp_packet.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/TeskEpollProxy/tesk_packet_batch.h"
#include "common/TeskQuicSubSytem/TeskEpollProxy/time_measure.h"
#include "common/util/parameters.h"
#include "net/quic/quic_packets.h"

// A forged first packet makes the gateway open and close a descriptor, so the lines at the default
// level are rate-limited.
#define PROXY_LOG(fd, operation) VLOG_IF(0, WITHIN_STRANGER_LOG_RATE()) << LogPrefix(fd, operation)

// What to run when a blocked descriptor can write again.
struct CallbackInfo {
  int fd = 0;
  net::IPEndPoint self_address;
  net::IPEndPoint peer_address;
  base::Callback<void(int)> callback;
};

// One thread's records for one work mode. The proxies of both layers share it, since descriptors
// are unique in the process.
struct epoll_tls_ctrl {
  // The two maps change independently: a send can leave a callback for a descriptor that has no
  // consumer here.
  std::unordered_map<int, epoll_info> socket_data_map_;
  std::unordered_map<int, CallbackInfo> callback_map_;
};

struct TeskEpollProxy::PassTotals {
  int packet_count = 0;  // Since the last complaint about a busy descriptor.
  int64_t bytes = 0;
  uint64_t connection_id = 0;
};

namespace {

constexpr int kBusyPacketCount = 128;
constexpr int kWritableAgain = 1;

bool OnOwningThread(int fd) {
  return base::MessageLoop::current() == QuicThreadPoolGetMessageLoop(fd);
}

}  // namespace

epoll_tls_ctrl& TeskEpollProxy::thread_local_get() const {
  // The array belongs to the thread and not to a proxy, so proxies with the same work mode see the
  // same records. `at` throws for a mode outside the array.
  thread_local std::array<epoll_tls_ctrl, WORK_MODE_MAX> records;
  return records.at(engine_->WorkMode());
}

std::string TeskEpollProxy::LogPrefix(int fd, const char* operation, const char* label) const {
  std::ostringstream prefix;
  prefix << "[" << engine_->WorkModeName() << "] [L" << engine_->getLayer() << label
         << "],udp_fd:" << fd << "," << operation << " ";
  return prefix.str();
}

int TeskEpollProxy::CreateUdpSocket(int udp_interface_index, UniqueFdDirection direction) {
  const int fd = engine_->low_socket_port()->create_udp_socket(udp_interface_index, direction);
  if (fd <= 0) return -1;
  PROXY_LOG(fd, "CreateUdpSocket")
      << "thread index:" << QuicThreadPoolGetIndexByFd(fd) << " direction:" << int{direction};
  return fd;
}

int TeskEpollProxy::bindLocalAddr(int fd, SocketDataInIF* consumer, const net::IPEndPoint& address,
                                  uint16_t& port) {
  TeskLowSocketPortInterface* const low_port = engine_->low_socket_port();
  const int result = low_port->bind_and_listen(fd, address, port);
  // Saved at once, since logging may overwrite errno; it is put back for the caller before the
  // failure return.
  const int error = errno;
  // Built after the bind, which fills in `port`: the record pairs the requested IP with the port
  // really bound.
  const epoll_info info{fd, consumer, net::IPEndPoint(address.address(), port)};
  if (result == -1) {
    VLOG(1) << LogPrefix(fd, "bindLocalAddr") << info.bound_address.ToString()
            << " error code:" << result << " errStr: " << std::strerror(error);
    errno = error;
    return -1;
  }
  // Before the events start, so that the first datagram finds its consumer.
  if (OnOwningThread(fd)) {
    AddUserInThread(info);
  } else {
    // Another thread's map cannot be touched from here. Unretained keeps nothing alive, so the
    // proxy must outlive the task.
    QuicThreadPoolGetMessageLoop(fd)->PostTask(
        FROM_HERE, base::Bind(&TeskEpollProxy::AddUserInThread, base::Unretained(this), info));
  }
  low_port->register_event_callback(fd, this, false, &epoll_event_cb);
  return result;
}

void TeskEpollProxy::AddUserInThread(const epoll_info& info) {
  thread_local_get().socket_data_map_.insert_or_assign(info.fd, info);
}

void TeskEpollProxy::epoll_event_cb(int fd, const net::IPEndPoint& address, int events,
                                    void* argument) {
  auto* const pTeskEpollProxy = static_cast<TeskEpollProxy*>(argument);
  CHECK(pTeskEpollProxy->epoll_proxy_magic_ == epoll_proxy_magic);
  const auto prefix = [&] {
    return pTeskEpollProxy->LogPrefix(fd, "epoll_event_cb", "EPOLLPROXY");
  };
  VLOG(1) << prefix() << "IP:" << address.ToString() << " " << EPOLL_EVT_STRING(events);
  // One event can carry several flags. Reading goes first, and its consumer may drop the
  // descriptor's records; the write step then finds no callback, logs that and does nothing.
  if (events & EPOLL_EVT_IN) pTeskEpollProxy->processUdpDataIn(fd, address);
  if (events & EPOLL_EVT_OUT) pTeskEpollProxy->processUdpCanWrite(fd, address);
  if (events & EPOLL_EVT_ERR) VLOG(0) << prefix() << "EPOLL ERROR";
}

bool TeskEpollProxy::processUdpDataIn(int fd, const net::IPEndPoint& address) {
  std::optional<TimeMeasure> stopwatch;
  if (ParamQuicPacketHistory.get() != 0 || DumpPacketHop.get() != 0) {
    stopwatch.emplace("debug tm processUdpDataIn");
  }
  CHECK(base::MessageLoop::current() == QuicThreadPoolGetMessageLoop(fd));
  // RemoveUserInThread does not unregister the port's callback, so an event may come for a
  // descriptor without a record. Nothing is read then.
  if (!thread_local_get().socket_data_map_.contains(fd)) {
    PROXY_LOG(fd, "processUdpDataIn") << "IP:" << address.ToString() << " has no consumer";
    return false;
  }
  const PassTotals totals = DeliverQueuedDatagrams(fd, address);
  VLOG_IF(0, stopwatch) << LogPrefix(fd, "processUdpDataIn") << "IP:" << address.ToString()
                        << " connection_id = 0x" << std::hex << totals.connection_id << std::dec
                        << " packet count:" << totals.packet_count
                        << " total read len=" << totals.bytes
                        << " cost us:" << stopwatch->elapsed_micro();
  return true;
}

TeskEpollProxy::PassTotals TeskEpollProxy::DeliverQueuedDatagrams(int fd,
                                                                  const net::IPEndPoint& address) {
  TeskLowSocketPortInterface* const low_port = engine_->low_socket_port();
  const auto& records = thread_local_get().socket_data_map_;
  PassTotals totals;
  // One buffer serves the whole pass, so the bytes hold only until the next read: a consumer must
  // copy what it keeps.
  char buffer[udpPacket::kBufferSize];
  // The consumer may remove its own record, so it is looked up for each datagram.
  for (auto record = records.find(fd); record != records.end(); record = records.find(fd)) {
    // Goes in as the room in the buffer and comes back as the datagram's length. It is set anew
    // each time, or a short datagram would shrink the room for the next one.
    int length = sizeof(buffer);
    net::IPEndPoint peer_address;
    if (low_port->read_socket_data(fd, buffer, length, peer_address) < 1) break;
    // For the log only: the first id in the pass that is not 0.
    if (totals.connection_id == 0) totals.connection_id = PeekConnectionId(buffer, length);

    // The consumer may erase the entry behind `record`, so the iterator is not used after this
    // call.
    const bool wants_more =
        record->second.consumer->processSocketDataIn(fd, address, peer_address, buffer, length);
    totals.bytes += length;
    // The 129th datagram makes the line due and restarts the count. In a pass of 300 that happens
    // at 129 and 258, and the returned count is 42, not 300.
    if (++totals.packet_count > kBusyPacketCount) {
      totals.packet_count = 0;
      PROXY_LOG(fd, "processUdpDataIn")
          << "connection_id = 0x" << std::hex << totals.connection_id << " TOO busy!!!";
    }
    if (!wants_more) break;
  }
  return totals;
}

bool TeskEpollProxy::processUdpCanWrite(int fd, const net::IPEndPoint& /*address*/) {
  CHECK(base::MessageLoop::current() == QuicThreadPoolGetMessageLoop(fd));
  // The descriptor alone decides: a writer's own address carries a simulated port, which the
  // event's address never has.
  const auto& callbacks = thread_local_get().callback_map_;
  const auto found = callbacks.find(fd);
  if (found == callbacks.end()) {
    PROXY_LOG(fd, "processUdpCanWrite") << "Can't find fd in map!";
    return true;
  }
  // A copy, because the callback may remove its own record.
  const base::Callback<void(int)> callback = found->second.callback;
  // The record stays after the run, so later writable events run the same callback again until
  // something erases it.
  if (!callback.is_null()) callback.Run(kWritableAgain);
  return true;
}

TeskLowSocketPriority TeskEpollProxy::PriorityOf(const net::QuicPacketView* packet_view) {
  return packet_view && packet_view->carry_datagram ? kPriorityDatagramData : kPriorityStreamData;
}

int TeskEpollProxy::udpSend(int fd, const char* data, size_t length,
                            const net::IPEndPoint& self_address,
                            const net::IPEndPoint& peer_address,
                            const base::Callback<void(int)>& callback,
                            const net::QuicPacketView* packet_view) {
  CHECK(fd > 0);
  const int size = static_cast<int>(length);
  const int result = engine_->low_socket_port()->send_socket_data(
      fd, PriorityOf(packet_view), data, size, self_address, peer_address, callback);

  // On another thread the record could neither run nor be removed.
  if (!thread_local_get().callback_map_.contains(fd) && OnOwningThread(fd)) {
    // Kept whatever the result was, so a blocked send needs no step of its own. Once a record
    // exists, the look-up in the condition ends the test before the owning thread is compared.
    KeepWriteUnblockCallback(fd, self_address, peer_address, callback);
  }
  VLOG(1) << LogPrefix(fd, "udpSend()") << ",sent length:" << result << ",buffer length:" << length
          << ",data:" << dumpMemory(data, size);
  return result;
}

bool TeskEpollProxy::CanBatchSends(int fd) const {
  // The loop is tested for null as well, because the batch posts its flush task to the current
  // loop.
  return engine_->low_socket_port()->sends_in_batches() && base::MessageLoop::current() &&
         OnOwningThread(fd);
}

void TeskEpollProxy::udpSendBatch(std::span<PortDatagram> datagrams) {
  // The port leaves a `result` in each datagram. The loop below logs it, and the batch reads it
  // afterwards in ReportRefusals to block or notify the writers.
  engine_->low_socket_port()->send_socket_batch(datagrams);
  for (const PortDatagram& datagram : datagrams) {
    KeepWriteUnblockCallback(datagram.fd, *datagram.self_address, *datagram.peer_address,
                             *datagram.callback);
    VLOG(1) << LogPrefix(datagram.fd, "udpSend()") << ",sent length:" << datagram.result
            << ",buffer length:" << datagram.length
            << ",data:" << dumpMemory(datagram.data, datagram.length);
  }
}

// The first callback of a descriptor stays until ResetUdpEvent.
void TeskEpollProxy::KeepWriteUnblockCallback(int fd, const net::IPEndPoint& self_address,
                                              const net::IPEndPoint& peer_address,
                                              const base::Callback<void(int)>& callback) {
  auto& callbacks = thread_local_get().callback_map_;
  if (!callbacks.contains(fd)) {
    callbacks.emplace(fd, CallbackInfo{fd, self_address, peer_address, callback});
  }
}

void TeskEpollProxy::RemoveUserInThread(int fd) {
  epoll_tls_ctrl& records = thread_local_get();
  const auto found = records.socket_data_map_.find(fd);
  // This return leaves callback_map_ alone, which is why ForgetClosedDescriptor erases from it
  // separately.
  if (found == records.socket_data_map_.end()) return;
  PROXY_LOG(fd, "RemoveUserInThread")
      << "IP:" << found->second.bound_address.ToString() << " in socket_data_map_!"
      << " on thread: " << base::MessageLoop::current();
  records.socket_data_map_.erase(found);
  records.callback_map_.erase(fd);
}

void TeskEpollProxy::DisabledUdpEvent(int fd) {
  PROXY_LOG(fd, "DisabledUdpEvent");
  // The flush can record a callback for this very descriptor through udpSendBatch. Were the
  // records removed first, that callback would stay behind for a descriptor already disabled.
  TeskPacketBatch::FlushCurrent();
  RemoveUserInThread(fd);
}

void TeskEpollProxy::ResetUdpEvent(int fd) {
  PROXY_LOG(fd, "ResetUdpEvent");
  // The same order matters here: a flush after the erase could bring an old callback back, and the
  // next writer's would not replace it.
  TeskPacketBatch::FlushCurrent();
  thread_local_get().callback_map_.erase(fd);
}

void TeskEpollProxy::CloseEndpoint(int fd) {
  PROXY_LOG(fd, "CloseEndpoint") << "close UDP socket.";
  // Another thread's batch is that thread's to send; the descriptor's own disables it first.
  TeskPacketBatch::FlushCurrent();
  // First, because a real descriptor's number can be bound anew as soon as the port has closed it.
  if (OnOwningThread(fd)) {
    ForgetClosedDescriptor(fd);
  } else {
    // A later bind that posts its record to the same loop queues behind this task, so the new
    // record is not the one erased.
    QuicThreadPoolGetMessageLoop(fd)->PostTask(
        FROM_HERE, base::Bind(&TeskEpollProxy::ForgetClosedDescriptor, base::Unretained(this), fd));
  }
  engine_->low_socket_port()->close_socket(fd);
}

void TeskEpollProxy::ForgetClosedDescriptor(int fd) {
  RemoveUserInThread(fd);
  // A send after DisabledUdpEvent leaves a callback with no descriptor record.
  thread_local_get().callback_map_.erase(fd);
}
