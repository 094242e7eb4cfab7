#include "common/TeskEpollSubSystem/epoll_loop_thread_pool.h"

#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/threading/thread.h"
#include "common/TeskEpollSubSystem/epoll_loop.h"
#include "common/TeskEpollSubSystem/quic_socket_utils.h"
#include "common/orvel/system_util.h"
#include "common/util/parameters.h"
#include "common/util/process_exit.h"
#include "net/base/net_util.h"

namespace net {
namespace {

constexpr size_t kProtocolStackSize = 256 * 1024;
constexpr size_t kServiceStackSize = 128 * 1024;
constexpr uint64_t kSocketBufferSize = 2 * 1024 * 1024;

std::unique_ptr<base::Thread> StartThread(const std::string& name, size_t stack_size) {
  auto thread = std::make_unique<base::Thread>(name);
  base::Thread::Options options;
  options.stack_size = stack_size;
  // Too many threads for the system's limits is a setting's matter, not the program's.
  if (!thread->StartWithOptions(options)) {
    LOG(ERROR) << "cannot start the thread " << name
               << ": the system allows no more threads (fewer protocol threads may do)";
    ExitProcess(1);
  }
  return thread;
}

// Closes a socket that could not be set up, and leaves the reason in errno for the caller's line.
int Abandon(int fd, int error) {
  CloseSystemSocket(fd);
  errno = error;
  return -1;
}

int Abandon(int fd, int error, const std::string& complaint) {
  LOG(ERROR) << complaint << std::strerror(error);
  return Abandon(fd, error);
}

}  // namespace

EpollLoopThreadPool* EpollLoopThreadPool::GetInstance() {
  // Never destroyed: its threads run until the process ends.
  static EpollLoopThreadPool* const instance = new EpollLoopThreadPool;
  return instance;
}

EpollLoopThreadPool::EpollLoopThreadPool() = default;
EpollLoopThreadPool::~EpollLoopThreadPool() = default;

void EpollLoopThreadPool::setMaxThreadNum(int uplink, int downlink, int total) {
  CHECK(!epoll_loop_) << "The protocol threads are already running";
  const int64_t general = int64_t{total} - uplink - downlink;
  if (general < 1) {
    LOG(ERROR) << "At least one general protocol thread is needed, but " << general
               << " are configured";
    ExitProcess(1);
  }
  const int max_bit = std::bit_width(static_cast<uint32_t>(total));
  thread_num_bit_mask_ = static_cast<uint32_t>((uint64_t{1} << max_bit) - 1);
  LOG(INFO) << "EpollLoopThreadPool::setMaxThreadNum: total_thread_num=" << total
            << " max_bit= " << max_bit << " thread_num_bit_mask_=" << thread_num_bit_mask_;

  epoll_loop_ = std::make_unique<EpollLoop>();
  epoll_loop_->Initialize();

  StartProtocolThreads("ul_protocol", uplink);
  StartProtocolThreads("dl_protocol", downlink);
  StartProtocolThreads("protocol", static_cast<int>(general));
  service_thread_ = StartThread("thread_service_", kServiceStackSize);
  service_loop_ = service_thread_->message_loop();

  thread_num_max_ = static_cast<int>(msg_pool_.size());
  downlink_thread_num_ = std::max(downlink, 0);
  uplink_thread_num_ = std::max(uplink, 0);
  StartReceiveThread();
}

void EpollLoopThreadPool::StartProtocolThreads(const std::string& base_name, int count) {
  for (int i = 0; i < count; ++i) {
    protocol_threads_.push_back(
        StartThread(base_name + "_" + std::to_string(i), kProtocolStackSize));
    msg_pool_.push_back(protocol_threads_.back()->message_loop());
  }
}

void EpollLoopThreadPool::StartReceiveThread() {
  receive_thread_ = std::make_unique<base::Thread>("epoll_receive_thread");
  const bool started = receive_thread_->Start();
  LOG(INFO) << "Start pServerThread: " << started;
  CHECK(started);
  receive_thread_->message_loop()->PostTask(FROM_HERE, base::Bind(&EpollLoop::startLoop));
}

int EpollLoopThreadPool::getMessageLoopIndex(int fd) const {
  if (fd >= kUplinkFdBit) {
    if (uplink_thread_num_ > 0) return fd % uplink_thread_num_;
  } else if (fd >= kDownlinkFdBit) {
    if (downlink_thread_num_ > 0) return uplink_thread_num_ + fd % downlink_thread_num_;
  }
  const int first_general = uplink_thread_num_ + downlink_thread_num_;
  const unsigned general_count = thread_num_max_ - first_general;
  CHECK(general_count > 0) << "The protocol threads have not been started";
  return first_general + static_cast<int>(static_cast<unsigned>(fd) % general_count);
}

base::MessageLoop* EpollLoopThreadPool::getMessageLoop(int fd) const {
  if (fd == 0) return service_loop_;
  const int index = getMessageLoopIndex(fd);
  const int thread_num_max = thread_num_max_;
  CHECK(index < thread_num_max);
  VLOG(5) << "EpollLoopThreadPool::getMessageLoop: mapped_sys_fd=" << fd
          << " thread_num_bit_mask_=" << thread_num_bit_mask_ << " index=" << index
          << " thread name=" << msg_pool_[index]->thread_name();
  return msg_pool_[index];
}

int EpollLoopThreadPool::getMessageLoopIndex(base::MessageLoop* loop) const {
  for (int i = 0; i < thread_num_max_; ++i) {
    CHECK(msg_pool_[i]);
    if (msg_pool_[i] == loop) return i;
  }
  return -1;
}

int EpollLoopThreadPool::GetRealSystemSocket(int mapped_fd) const {
  VLOG(3) << "EpollLoopThreadPool::GetRealSystemSocket, mapped_sys_fd=" << mapped_fd;
  return mapped_fd;
}

int EpollLoopThreadPool::GetMappedSystemSocket(int real_fd) const {
  VLOG(3) << "EpollLoopThreadPool::GetMappedSystemSocket, real_sys_fd=" << real_fd;
  return real_fd;
}

void EpollLoopThreadPool::ClearSystemSocketMapping(int mapped_fd) const {
  LOG(INFO) << "EpollLoopThreadPool::ClearSystemSocketMapping, mapped_sys_fd=" << mapped_fd;
}

int EpollLoopThreadPool::create_fd() {
  const int fd = CreateSystemUdpSocket();
  LOG(INFO) << "EpollLoopThreadPool::create_fd, real_sys_fd = " << fd
            << ", mapped_sys_fd =" << GetMappedSystemSocket(fd);
  return fd;
}

int EpollLoopThreadPool::close_fd(int fd) {
  LOG(INFO) << "EpollLoopThreadPool::close_fd, real_sys_fd = " << GetRealSystemSocket(fd)
            << ", mapped_sys_fd =" << fd;
  const int result = epoll_loop_->close_fd(fd);
  ClearSystemSocketMapping(fd);
  return result;
}

int EpollLoopThreadPool::bind_and_Listen(int fd, const IPEndPoint& address, uint16_t& port,
                                         UdpSocketOwner* owner) {
  VLOG(10) << "EpollLoopThreadPool::bind_and_Listen fd=" << fd << " address=" << address.ToString()
           << " port=" << port << " owner=" << owner;
  if (disabled_ue_net.get() >= 1) {
    errno = ENETDOWN;
    return -1;
  }
  if (bind_and_listen_socket(fd, address, port) == -1) return -1;
  epoll_loop_->AddFdInLoop(fd, FD_TYPE_UDP, IPEndPoint(address.address(), port), owner);
  return 0;
}

int EpollLoopThreadPool::bind_and_listen_socket(int fd, const IPEndPoint& addr, uint16_t& port) {
  port = addr.port();
  if (fd < 0) {
    LOG(ERROR) << "CreateSocket() failed: " << std::strerror(errno);
    return -1;
  }
  if (QuicSocketUtils::SetGetAddressInfo(fd, ConvertAddressFamily(addr.GetFamily())) < 0) {
    const int error = errno;
    return Abandon(fd, error, "IP detection not supported");
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on));  // The socket works without it.
  const auto receive_buffer = static_cast<uint64_t>(std::max(param_udp_receive_buffer.get(), 0));
  if (!QuicSocketUtils::SetReceiveBufferSize(fd, receive_buffer) ||
      !QuicSocketUtils::SetSendBufferSize(fd, kSocketBufferSize)) {
    return Abandon(fd, errno);
  }

  sockaddr_storage raw_addr;
  socklen_t raw_addr_len = sizeof(raw_addr);
  // clang-format off
  CHECK(addr.ToSockAddr(reinterpret_cast<sockaddr *>(&raw_addr), &raw_addr_len));
  // clang-format on
  if (bind(fd, reinterpret_cast<const sockaddr*>(&raw_addr), raw_addr_len) < 0) {
    const int error = errno;
    return Abandon(fd, error, "Bind failed: port is " + std::to_string(port) + " error:");
  }
  VLOG(1) << "Listening on " << addr.ToString();
  if (port != 0) return fd;

  SockaddrStorage storage;
  IPEndPoint bound;
  if (getsockname(fd, storage.addr, &storage.addr_len) != 0 ||
      !bound.FromSockAddr(storage.addr, storage.addr_len)) {
    const int error = errno;
    return Abandon(fd, error, "Unable to get self address.  Error: ");
  }
  port = bound.port();
  VLOG(1) << "Kernel assigned port is " << port;
  return fd;
}

}  // namespace net
