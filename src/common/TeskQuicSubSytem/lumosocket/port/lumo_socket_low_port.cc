#include "common/TeskQuicSubSytem/lumosocket/port/lumo_socket_low_port.h"

#include <algorithm>
#include <limits>
#include <span>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/TeskEpollSubSystem/epoll_loop_thread_pool.h"
#include "common/TeskEpollSubSystem/epoll_socket_low_port.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskEpollSubSystem/thread_name.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/lumosocket/port/socket_low_port_tls_ctrl.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"
#include "service/statistic/report_control.h"

// A peer's first packet makes an app server open and close a descriptor.
#define DESCRIPTOR_LOG() LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())

namespace {

constexpr int kMaxDescriptorCandidates = 20;

using ThreadTables = std::array<SocketLowPortTlsCtrl, WORK_MODE_MAX>;

ThreadTables CreateThreadTables(const char* work_mode_name) {
  base::MessageLoop* const loop = base::MessageLoop::current();
  VLOG(1) << "LumoSocketLowPort::ThreadLocalGet, create new one, current_loop=" << loop;
  const int index = loop ? QuicThreadPoolGetIndexByLoop(loop) : -1;
  ThreadTables all;
  for (SocketLowPortTlsCtrl& tables : all) {
    tables.current_thread_idx_ = std::max(index, 0);
    LOG_IF(INFO, index < 0) << "LumoSocketLowPort::ThreadLocalGet warning: thread_idx="
                            << tables.current_thread_idx_ << " work_mode=" << work_mode_name;
  }
  return all;
}

}  // namespace

LumoSocketLowPort::LumoSocketLowPort() {
  slave_data_links_.SetDataLinkConfig({});
  ReportControl::GetInstance()->RegisterReporter(this, 2, kLayerOneSlave,
                                                 kLayerTwoThreadThroughput);
}

LumoSocketLowPort::~LumoSocketLowPort() { RetireByPassEngine(); }

void LumoSocketLowPort::setLumoSocketBase(lumoSocketBase* registry) {
  lumo_socket_base_ = registry;
  registry->SetL2PacketPort(this);
}

const char* LumoSocketLowPort::WorkModeName() const { return quic_engine_->WorkModeName(); }

bool LumoSocketLowPort::CheckWorkMode() const {
  return quic_engine_ && !IsGatewayMode(quic_engine_->WorkMode());
}

std::string LumoSocketLowPort::LogPrefix(const char* operation) const {
  return std::string(operation) + " (" + WorkModeName() + " ) ";
}

SocketLowPortTlsCtrl& LumoSocketLowPort::ThreadLocalGet() const {
  thread_local ThreadTables socket_port_tls_info_ = CreateThreadTables(WorkModeName());
  return socket_port_tls_info_.at(quic_engine_->WorkMode());
}

int LumoSocketLowPort::ThreadLocalGetCurrentThreadIdx() const {
  return ThreadLocalGet().current_thread_idx_;
}

base::MessageLoop* LumoSocketLowPort::get_runtime_loop(int fd) {
  return quic_engine_->container()->EpollSocketPort()->get_runtime_loop(fd);
}

void LumoSocketLowPort::CheckRunOnLayerOneThread(int fd) {
  const base::MessageLoop* const l1_message_loop = get_runtime_loop(fd);
  if (!l1_message_loop || l1_message_loop == base::MessageLoop::current()) return;
  LOG(INFO) << "LumoSocketLowPort::check runtime thread error " << WorkModeName();
  CHECK(l1_message_loop == base::MessageLoop::current());
}

int LumoSocketLowPort::create_udp_socket(int /*udp_interface_index*/,
                                         UniqueFdDirection /*direction*/) {
  return allocate_new_fd();
}

int LumoSocketLowPort::allocate_new_fd() {
  for (int tries = 0; tries < kMaxDescriptorCandidates; ++tries) {
    const int fd = static_cast<int>(++allocated_fd_);
    const base::MessageLoop* const loop = get_runtime_loop(fd);
    if (loop != GetSlaveL1LoopOnL2Thread(__func__, kMasterLink) &&
        !slave_data_links_.IsSlaveLoop(loop)) {
      return fd;
    }
  }
  LOG(INFO) << "LumoSocketLowPort::allocate_new_fd, try allocate failed for "
            << kMaxDescriptorCandidates + 1 << " times";
  CHECK(0 && "LumoSocketLowPort::allocate_new_fd, try allocate failed");
  return -1;
}

uint16_t LumoSocketLowPort::allocate_new_port() {
  uint16_t last = allocated_port_;
  uint16_t port = 0;
  do {
    port = last == std::numeric_limits<uint16_t>::max() ? alloc_floor_ : last + 1;
  } while (!allocated_port_.compare_exchange_weak(last, port));
  return port;
}

template <typename Change>
void LumoSocketLowPort::ApplyOnEveryThread(const Change& change) {
  change();
  PostToOtherProtocolLoops(change);
}

void LumoSocketLowPort::PostToOtherProtocolLoops(const base::Closure& task) {
  for (base::MessageLoop* loop : net::EpollLoopThreadPool::GetInstance()->getMessageLoopPool()) {
    if (loop != base::MessageLoop::current()) loop->PostTask(FROM_HERE, task);
  }
}

int LumoSocketLowPort::bind_and_listen(int fd, const net::IPEndPoint& address, uint16_t& port) {
  port = address.port() != 0 ? address.port() : allocate_new_port();
  const net::IPEndPoint self_address(address.address(), port);
  ApplyOnEveryThread([this, fd, self_address] { AddFdInfoInThread(fd, self_address); });

  int none = 0;
  if (quic_engine_->WorkMode() != UE_CLIENT_MODE && listen_fd_.compare_exchange_strong(none, fd)) {
    CHECK(master_node_id_);
  }
  DESCRIPTOR_LOG() << "LumoSocketLowPort::bind_and_listen on: " << address.ToString() << " fd "
                   << fd;
  return 0;
}

void LumoSocketLowPort::AddFdInfoInThread(int fd, const net::IPEndPoint& self_address) {
  EpollFdInfo record;
  record.fd_ = fd;
  record.self_address_ = self_address;
  ThreadLocalGet().fd_addr_map_.insert_or_assign(fd, std::move(record));
}

void LumoSocketLowPort::bind_fd_ConnectionID(int fd, uint64_t connection_id,
                                             const net::IPEndPoint* /*self_address*/) {
  DESCRIPTOR_LOG() << "LumoSocketLowPort::bind_fd_ConnectionID with fd " << fd
                   << " on connection_id = 0x" << std::hex << connection_id;
  ApplyOnEveryThread([this, connection_id, fd] { AddFdInThread(connection_id, fd); });
}

void LumoSocketLowPort::AddFdInThread(uint64_t connection_id, int fd) {
  SocketLowPortTlsCtrl& tables = ThreadLocalGet();
  EpollFdInfo* const record = tables.FindRecord(fd);
  if (!record) {
    VLOG(1) << "LumoSocketLowPort::AddFdInThread, error fd " << fd;
    CHECK(0 && "LumoSocketLowPort::AddFdInThread, error fd ");
  }
  record->connection_id_ = connection_id;
  tables.conn_fd_map_[connection_id] = fd;
}

void LumoSocketLowPort::register_event_callback(int fd, void* argument, bool /*is_relay*/,
                                                SocketEventCallback callback) {
  ApplyOnEveryThread(
      [this, fd, callback, argument] { RegisterCbInThread(fd, callback, argument); });
}

void LumoSocketLowPort::RegisterCbInThread(int fd, SocketEventCallback callback, void* argument) {
  EpollFdInfo* const record = ThreadLocalGet().FindRecord(fd);
  if (!record) {
    LOG(INFO) << "LumoSocketLowPort::RegisterCbInThread fd error " << fd;
    CHECK(0 && "LumoSocketLowPort::RegisterCbInThread fd error");
  }
  record->event_callback_ = callback;
  record->callback_arg_ = argument;
}

uint64_t LumoSocketLowPort::GetConnectionIdByfd(int fd) const {
  const EpollFdInfo* const record = ThreadLocalGet().FindRecord(fd);
  return record ? record->connection_id_ : 0;
}

int LumoSocketLowPort::close_socket(int fd) {
  DESCRIPTOR_LOG() << "LumoSocketLowPort::close_socket:fd " << fd;
  if (fd != 0 && fd == listen_fd_) {
    // An app server's registry declines: it keeps its nodes for good.
    lumo_socket_base_->removeLumoSocketNodebyId(master_node_id_);
    listen_fd_ = 0;
    master_node_id_ = 0;
  }
  ApplyOnEveryThread([this, fd] { RemoveAllMapInfor(fd); });
  return 0;
}

void LumoSocketLowPort::RemoveAllMapInfor(int fd) {
  RmvFdInThread(GetConnectionIdByfd(fd), fd);
  RmvFdInfoInThread(fd);
}

void LumoSocketLowPort::RmvFdInThread(uint64_t connection_id, int fd) {
  // Clients reuse connection ids, so this one may already belong to a successor.
  if (ThreadLocalGet().DescriptorOf(connection_id) != fd) {
    VLOG(1) << "LumoSocketLowPort::RmvFdInThread error,  connection_id = 0x" << std::hex
            << connection_id;
    return;
  }
  ResetUdpDataQueue(connection_id);
  ThreadLocalGet().conn_fd_map_.erase(connection_id);
  VLOG(1) << "LumoSocketLowPort::RmvFdInThread,  connection_id = 0x" << std::hex << connection_id
          << std::dec << ", fd=" << fd;
}

void LumoSocketLowPort::RmvFdInfoInThread(int fd) {
  if (ThreadLocalGet().fd_addr_map_.erase(fd) > 0) return;
  DESCRIPTOR_LOG() << "RmvFdInfoInThread, Warning: not find fd in fd_addr_map_, fd=" << fd;
}

void LumoSocketLowPort::WakeUpL2SocketEvt(int fd, int event) {
  VLOG(1) << LogPrefix(__func__) << " begin :fd = " << fd << " evt=" << event;
  const EpollFdInfo* const record = ThreadLocalGet().FindRecord(fd);
  if (!record) {
    VLOG(1) << "L2DataListenSocket::WakeUpL2SocketEvt check buffer failed ,fd=" << fd;
    return;
  }
  VLOG(1) << LogPrefix(__func__) << " fd=" << fd << ", data size =" << record->packet_queue_.size()
          << " on " << CurrentThreadName();
  if (record->event_callback_) {
    // A copy, because the callback may close the descriptor.
    const net::IPEndPoint self_address = record->self_address_;
    record->event_callback_(fd, self_address, event, record->callback_arg_);
  } else {
    DESCRIPTOR_LOG()
        << LogPrefix(__func__)
        << " warning: LumoSocketLowPort::WakeUpL2SocketEvt, callback function not available";
  }
  VLOG(1) << LogPrefix(__func__) << " end :fd = " << fd << " evt=" << event;
}

void LumoSocketLowPort::WakeUpL2Socket() {
  base::MessageLoop* const current = base::MessageLoop::current();
  const auto& records = ThreadLocalGet().fd_addr_map_;
  const auto lowest = std::ranges::find_if(
      records, [&](const auto& entry) { return get_runtime_loop(entry.first) == current; });
  if (lowest == records.end()) return;
  VLOG(2) << "LumoSocketLowPort::WakeUpL2Socket, fd=" << lowest->first
          << ", current_loop=" << current;
  WakeUpL2SocketEvt(lowest->first, EPOLL_EVT_OUT);
}

void LumoSocketLowPort::DoReport(StatisticItem item) {
  LOG(INFO) << "LumoSocketLowPort::DoReport, type=" << item;
  if (item == kLayerOneSlave) {
    PerLink<uint64_t> bytes;
    std::ranges::transform(slave_send_bytes_, bytes.begin(),
                           [](std::atomic<uint64_t>& count) { return count.exchange(0); });
    SendValues(item, std::span(bytes));
  } else if (item == kLayerTwoThreadThroughput) {
    const std::vector<uint64_t> bytes = thread_send_bytes_.Take();
    SendValues(item, std::span(bytes));
  } else {
    CHECK(0 && "Statistic type mismatch");
  }
}
