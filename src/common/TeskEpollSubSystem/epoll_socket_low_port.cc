// The descriptors, bindings and per-thread state of EpollSocketLowPort.
//
// A forged first packet makes the gateway open and close a descriptor, so those lines are
// rate-limited too.

#include "common/TeskEpollSubSystem/epoll_socket_low_port.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <sstream>

#include "base/bind.h"
#include "base/location.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/quic_engine_base.h"
#include "common/TeskEpollSubSystem/epoll_loop_thread_pool.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskEpollSubSystem/thread_name.h"
#include "common/orvel/system_util.h"
#include "common/util/log_categories.h"

namespace {

constexpr int32_t kHighestFdCounter = 0x1ffffffe;
constexpr size_t kQuietRejections = 100;

// One thread's state for all work modes.
class ThreadData {
 public:
  ~ThreadData() { OnThreadTermination(); }

  TLS_DATA_INFOR& ForMode(TESK_SOCKET_WORK_MODE mode) { return by_mode_[mode]; }

 private:
  static void socket_data_clean(TLS_DATA_INFOR& data) {
    VLOG(1) << "EpollSocketLowPort::socket_data_clean";
    data.socket_data_map.clear();
  }

  void OnThreadTermination() { std::ranges::for_each(by_mode_, socket_data_clean); }

  std::array<TLS_DATA_INFOR, WORK_MODE_MAX> by_mode_;
};

int DirectionBits(UniqueFdDirection direction) {
  if (direction == kDirectionDL) return kDownlinkFdBit;
  return direction == kDirectionUL ? kUplinkFdBit : 0;
}

// Opens sockets until one gets a number that belongs to the thread of `old_fd`. The others stay
// open meanwhile, so that each try yields a new number.
int OpenSocketOnThreadOf(int old_fd) {
  const base::MessageLoop* const target = QuicThreadPoolGetMessageLoop(old_fd);
  const size_t max_tries = 2 * kQuietRejections + 8 * QuicThreadPoolGetThreadCount();
  std::vector<int> rejected;
  int accepted = -1;
  while (accepted < 0 && rejected.size() < max_tries) {
    const int fd = qc_epoll_create_udp_socket();
    if (fd < 0) break;
    if (fd != 0 && fd != old_fd && QuicThreadPoolGetMessageLoop(fd) == target) {
      accepted = fd;
    } else {
      rejected.push_back(fd);
      LOG_IF(INFO, rejected.size() > kQuietRejections)
          << "EpollSocketLowPort::CreateUdpSocketOnThread try count over flow ";
    }
  }
  std::ranges::for_each(rejected, CloseSystemSocket);
  return accepted;
}

template <typename Map>
std::optional<Fd_Info> CopyOf(const Map& records, typename Map::key_type key) {
  const auto found = records.find(key);
  if (found == records.end()) return std::nullopt;
  return found->second;
}

}  // namespace

std::string Fd_Info::ToString() const {
  std::ostringstream text;
  text << " FDINFO: connection_id = 0x" << std::hex << connection_id << std::dec
       << " real_fd: " << real_fd << " simu_fd: " << simu_fd
       << " connection_status: " << connection_status;
  return text.str();
}

const char* EpollSocketLowPort::WorkModeName() const { return quic_engine_->WorkModeName(); }

bool EpollSocketLowPort::WorkInServerMode() const {
  return quic_engine_->WorkMode() != UE_CLIENT_MODE;
}

bool EpollSocketLowPort::WorkInAppServer() const {
  return quic_engine_->WorkMode() == APP_CLIENT_MODE;
}

std::string EpollSocketLowPort::LogPrefix() const {
  return std::string("[") + WorkModeName() + ":L" + std::to_string(quic_engine_->getLayer()) +
         ":EPollLowPort] ";
}

base::MessageLoop* EpollSocketLowPort::get_runtime_loop(int fd) {
  return QuicThreadPoolGetMessageLoop(fd);
}

base::MessageLoop* EpollSocketLowPort::get_socket_runtime_loop() {
  const int fd = fd_[0];
  return fd != 0 ? get_runtime_loop(fd) : nullptr;
}

bool EpollSocketLowPort::CheckRunTime(int udp_interface_index) {
  const int fd = real_fd(udp_interface_index);
  if (fd == 0 || base::MessageLoop::current() == get_runtime_loop(fd)) return true;
  LOG(INFO) << LogPrefix() << "CheckRunTime real_fd: " << fd
            << " current threadName: " << CurrentThreadName() << " it should run on "
            << get_runtime_loop(fd)->thread_name();
  CHECK(0 && "EpollSocketLowPort check running thread error ");
  return false;
}

int EpollSocketLowPort::allocate_new_fd(UniqueFdDirection direction) {
  int32_t counter = ++allocated_fd_;
  const int fd = counter | DirectionBits(direction);
  if (counter > kHighestFdCounter) {
    // Of several threads that pass the limit together, only the last one resets the counter.
    allocated_fd_.compare_exchange_strong(counter, LAYER_ONE_CONNECTION_SIMULATOR_FD_START);
    LOG(WARNING) << LogPrefix()
                 << "allocate_new_fd allocate TOO many fd!!! Reset fd to "
                    "LAYER_ONE_CONNECTION_SIMULATOR_FD_START";
  }
  VLOG(3) << "EpollSocketLowPort::allocate_new_fd: fd= " << fd << " dirction=" << int{direction};
  return fd;
}

// After the counter has wrapped, a number may still belong to a long-lived connection.
int EpollSocketLowPort::AllocateUnusedFd(UniqueFdDirection direction) {
  int fd = allocate_new_fd(direction);
  while (GetFdInforInAddrMap(fd)) fd = allocate_new_fd(direction);
  return fd;
}

uint16_t EpollSocketLowPort::allocate_new_port() {
  uint16_t last = allocated_port_;
  uint16_t port = 0;
  do {
    port = std::max(static_cast<uint16_t>(last + 1), min_simulated_port_);
  } while (!allocated_port_.compare_exchange_weak(last, port));
  VLOG(3) << "EpollSocketLowPort::allocate_new_port: allocated_port_=" << port;
  return port;
}

int EpollSocketLowPort::CreateUdpSocketOnThread(int udp_interface_index, int old_fd) {
  std::lock_guard lock(open_lock_);
  return OpenRealSocket(udp_interface_index, old_fd);
}

int EpollSocketLowPort::OpenRealSocket(int udp_interface_index, int old_fd) {
  if (real_fd(udp_interface_index) >= 1) {
    CHECK(0 && "EpollSocketLowPort::CreateUdpSocketOnThread with old fd open status");
  }
  const int fd = OpenSocketOnThreadOf(old_fd);
  if (fd < 0) {
    LOG(ERROR) << LogPrefix() << "CreateUdpSocketOnThread found no socket for the thread of fd "
               << old_fd;
    return -1;
  }
  socket_state_[udp_interface_index] = SocketState::kUnbound;
  fd_[udp_interface_index] = fd;
  LOG(INFO) << LogPrefix() << "CreateUdpSocketOnThread old_fd: " << old_fd
            << " udp_interface_index: " << udp_interface_index << " fd: [" << old_fd << " -> " << fd
            << "]";
  UpdateFdInforInAddrMap(fd, CreateNewFdInfor(fd, fd, udp_interface_index));
  return fd;
}

int EpollSocketLowPort::create_udp_socket(int /*udp_interface_index*/,
                                          UniqueFdDirection direction) {
  constexpr int kInterface = 0;
  std::lock_guard lock(open_lock_);
  const int real = fd_[kInterface];
  int newfd = AllocateUnusedFd(direction);
  if (real == 0) {
    // The simulated number only picks the real socket's thread.
    newfd = OpenRealSocket(kInterface, newfd);
    if (newfd < 0) return -1;
  } else {
    // The real socket's thread is busy routing every datagram.
    if (QuicThreadPoolGetIndexByFd(newfd) == QuicThreadPoolGetIndexByFd(real)) {
      newfd = AllocateUnusedFd(direction);
    }
    UpdateFdInforInAddrMap(newfd, CreateNewFdInfor(real, newfd, kInterface));
  }
  LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
      << LogPrefix() << " create_udp_socket() new_fd: " << newfd
      << " udp_interface_index: " << kInterface;
  CHECK(newfd);
  return newfd;
}

int EpollSocketLowPort::bind_and_listen(int fd, const net::IPEndPoint& address, uint16_t& port) {
  const std::optional<Fd_Info> fd_info = GetFdInforInAddrMap(fd);
  CHECK(fd_info);
  const int index = fd_info->udp_interface_index;
  if (fd != fd_[index]) {
    port = address.port() != 0 ? address.port() : allocate_new_port();
  } else if (BindRealSocket(index, address, port) != 0) {
    return -1;
  }
  kry::WriterLock lock(map_lock_);
  if (const auto found = fd_info_map_.find(fd); found != fd_info_map_.end()) {
    found->second.self_address = interface_address_[index];
  }
  return 0;
}

int EpollSocketLowPort::BindRealSocket(int udp_interface_index, const net::IPEndPoint& address,
                                       uint16_t& port) {
  const int fd = fd_[udp_interface_index];
  std::atomic<SocketState>& state = socket_state_[udp_interface_index];
  int error = 0;
  if (state != SocketState::kUnbound) {
    // Another bind would close a working socket, or take a number that is no longer ours.
    error = state == SocketState::kLost ? EBADF : EINVAL;
  } else if (qc_epoll_bind_and_listen(fd, address, port, this) != 0) {
    error = errno;
    if (error != ENETDOWN) state = SocketState::kLost;
  } else {
    state = SocketState::kListening;
    kry::WriterLock lock(map_lock_);
    interface_address_[udp_interface_index] = net::IPEndPoint(address.address(), port);
    return 0;
  }
  LOG(ERROR) << LogPrefix() << "bind_and_listen fd: " << fd;
  errno = error;
  return -1;
}

void EpollSocketLowPort::bind_fd_ConnectionID(int fd, uint64_t connection_id,
                                              const net::IPEndPoint* pSelf) {
  CHECK(pSelf);
  CHECK(WorkInServerMode());
  kry::WriterLock lock(map_lock_);
  const auto found = fd_info_map_.find(fd);
  if (found == fd_info_map_.end()) {
    LOG(ERROR) << LogPrefix() << "bind_fd_ConnectionID simu_fd: " << fd << " connection_id = 0x"
               << std::hex << connection_id << " self IP: " << pSelf->ToString()
               << " Invalid fd!!!";
    CHECK(0 && "EpollSocketLowPort::bind_fd_ConnectionID, fd error");
  }
  Fd_Info& descriptor = found->second;
  descriptor.connection_id = connection_id;
  descriptor.bound = true;
  const auto [record, made] = connection_id_map_.try_emplace(connection_id, descriptor);
  if (made) connection_id_records_made_.fetch_add(1, std::memory_order_relaxed);
  Fd_Info& route = record->second;
  route.simu_fd = fd;
  route.bound = true;
}

void EpollSocketLowPort::register_event_callback(int fd, void* argument, bool is_relay,
                                                 SocketEventCallback callback) {
  int index = 0;
  {
    kry::WriterLock lock(map_lock_);
    const auto found = fd_info_map_.find(fd);
    if (found == fd_info_map_.end()) {
      LOG(INFO) << LogPrefix() << "register_event_callback Invalid fd!!! fd: " << fd;
      return;
    }
    found->second.callback = callback;
    found->second.argument = argument;
    index = found->second.udp_interface_index;
  }
  // The real socket's callback also announces the datagrams of the simulated descriptors.
  if (fd == fd_[index]) epoll_register_event_callback(index, fd, argument, is_relay, callback);
}

int EpollSocketLowPort::close_socket(int fd) {
  const std::optional<Fd_Info> info = GetFdInforInAddrMap(fd);
  if (!info) {
    LOG(ERROR) << LogPrefix() << "close_socket Invalid fd!!! fd: " << fd;
    return -1;
  }
  const int index = info->udp_interface_index;
  LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
      << LogPrefix() << "close_socket fd: " << fd << "fd in set: " << fd_[index]
      << " current thread: " << CurrentThreadName();
  const bool is_real = fd == fd_[index];
  const bool listening = is_real && socket_state_[index] == SocketState::kListening;
  // An app server's other connections go on using the socket.
  const bool keep_socket = listening && WorkInAppServer();
  if (listening && !keep_socket) {
    CheckRunTime(index);
    CHECK(!WorkInServerMode());
  }
  ForgetDescriptor(*info, keep_socket);
  if (is_real && !keep_socket) CloseRealSocket(index, fd);
  return 0;
}

void EpollSocketLowPort::ForgetDescriptor(const Fd_Info& info, bool keep_address_record) {
  const int fd = info.simu_fd;
  DeleteFdInBlockList(info.udp_interface_index, fd);
  if (keep_address_record) {
    Fd_Info released = CreateNewFdInfor(fd, fd, info.udp_interface_index);
    released.self_address = info.self_address;
    released.released = true;
    UpdateFdInforInAddrMap(fd, released);
  } else {
    RemoveFdInforInAddrMap(fd);
  }
  RemoveFdInforInConnectionIdMap(info.connection_id, fd);
  // Last, so that a group which arrives after its queue is gone finds the descriptor closed.
  RemoveSocketInforInTlsData(info.connection_id, fd);
}

void EpollSocketLowPort::CloseRealSocket(int udp_interface_index, int fd) {
  LOG(INFO) << "EpollSocketLowPort::close_socket warning:close system listen fd " << fd;
  const SocketState state = socket_state_[udp_interface_index];
  fd_[udp_interface_index] = 0;
  if (state == SocketState::kUnbound) CloseSystemSocket(fd);
  if (state != SocketState::kListening) return;

  AddFdInPendingDeleteQueue(fd);
  if (qc_epoll_close_socket(fd) < 0) {
    LOG(ERROR) << LogPrefix() << "close_socket Failed to close fd: " << fd
               << "fd in set: " << fd_[udp_interface_index]
               << " current thread: " << CurrentThreadName();
  }
  // The groups that are already queued on this loop run first, and are dropped.
  base::MessageLoop::current()->PostTask(
      FROM_HERE,
      base::Bind(&EpollSocketLowPort::RemoveFdFromPendingDeleteQueue, base::Unretained(this), fd));
}

void EpollSocketLowPort::RemoveSocketInforInTlsData(uint64_t connection_id, int fd) {
  LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
      << LogPrefix() << "RemoveSocketInforInTlsData fd: " << fd << " connection_id = 0x" << std::hex
      << connection_id << " current thread " << CurrentThreadName();
  base::MessageLoop* const owner = get_runtime_loop(fd);
  if (owner == base::MessageLoop::current()) return SafeRemoveTlsData(connection_id, fd);
  owner->PostTask(FROM_HERE, base::Bind(&EpollSocketLowPort::SafeRemoveTlsData,
                                        base::Unretained(this), connection_id, fd));
}

void EpollSocketLowPort::SafeRemoveTlsData(uint64_t connection_id, int fd) {
  TLS_DATA_INFOR& thread_data = GetCurrentSocketTlsInfor();
  thread_data.socket_data_map.erase(fd);
  thread_data.from_address_map.erase(connection_id);
}

void EpollSocketLowPort::NotifyInvalidQuicPacket(uint64_t connection_id) {
  RemoveFdInforInConnectionIdMap(connection_id, std::nullopt);
}

TLS_DATA_INFOR& EpollSocketLowPort::GetCurrentSocketTlsInfor() const {
  thread_local ThreadData thread_data;
  CHECK(quic_engine_->WorkMode() < WORK_MODE_MAX);
  return thread_data.ForMode(quic_engine_->WorkMode());
}

void EpollSocketLowPort::AddFdInPendingDeleteQueue(int fd) {
  GetCurrentSocketTlsInfor().pending_delete_queue.insert(fd);
  LOG_CATEGORY(epoll_port_log, "%sAddFdInPendingDeleteQueue fd: %d", LogPrefix().c_str(), fd);
}

void EpollSocketLowPort::RemoveFdFromPendingDeleteQueue(int fd) {
  GetCurrentSocketTlsInfor().pending_delete_queue.erase(fd);
  LOG_CATEGORY(epoll_port_log, "%sRemoveFdFromPendingDeleteQueue fd: %d", LogPrefix().c_str(), fd);
}

bool EpollSocketLowPort::IsFdInPendingDelete(int fd) const {
  return GetCurrentSocketTlsInfor().pending_delete_queue.contains(fd);
}

Fd_Info EpollSocketLowPort::CreateNewFdInfor(int real_fd, int simu_fd, int udp_interface_index) {
  Fd_Info info;
  info.real_fd = real_fd;
  info.simu_fd = simu_fd;
  info.udp_interface_index = udp_interface_index;
  return info;
}

void EpollSocketLowPort::UpdateFdInforInAddrMap(int fd, const Fd_Info& info) {
  kry::WriterLock lock(map_lock_);
  fd_info_map_.insert_or_assign(fd, info);
}

void EpollSocketLowPort::RemoveFdInforInAddrMap(int fd) {
  kry::WriterLock lock(map_lock_);
  fd_info_map_.erase(fd);
}

void EpollSocketLowPort::RemoveFdInforInConnectionIdMap(uint64_t connection_id,
                                                        std::optional<int> only_for_fd) {
  bool removed = false;
  {
    kry::WriterLock lock(map_lock_);
    const auto found = connection_id_map_.find(connection_id);
    removed = found != connection_id_map_.end() &&
              (!only_for_fd || found->second.simu_fd == *only_for_fd);
    if (removed) connection_id_map_.erase(found);
  }
  if (removed) {
    LOG_CATEGORY(epoll_port_log, "%sRemoveFdInforInConnectionIdMap  connection_id = 0x%" PRIx64,
                 LogPrefix().c_str(), connection_id);
  } else {
    LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
        << LogPrefix() << "RemoveFdInforInConnectionIdMap  connection_id = 0x" << std::hex
        << connection_id << " not found ";
  }
}

std::optional<Fd_Info> EpollSocketLowPort::GetFdInforInAddrMap(int fd) const {
  kry::ReaderLock lock(map_lock_);
  return CopyOf(fd_info_map_, fd);
}

std::optional<Fd_Info> EpollSocketLowPort::GetFdInforFromConnectionIdMap(
    uint64_t connection_id) const {
  kry::ReaderLock lock(map_lock_);
  return CopyOf(connection_id_map_, connection_id);
}

size_t EpollSocketLowPort::descriptor_count() const {
  kry::ReaderLock lock(map_lock_);
  return fd_info_map_.size();
}

size_t EpollSocketLowPort::connection_id_count() const {
  kry::ReaderLock lock(map_lock_);
  return connection_id_map_.size();
}
