#include "byPassL1/layer_one_direct_socket_driver.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/logging.h"
#include "base/safe_strerror.h"
#include "base/threading/thread.h"
#include "byPassL1/nat_hole_log.h"
#include "common/util/parameters.h"

namespace {

constexpr int kEpollSizeHint = 1024;
constexpr size_t kLoopStackBytes = 512 * 1024;
constexpr int kMaxEventsPerWait = 10;
constexpr uint32_t kPipeEvents = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET;
constexpr uint32_t kSocketEvents = EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLET;
constexpr int kWaitForever = -1;

std::string LastError() { return base::safe_strerror(errno); }

bool ToSockAddr(const net::IPEndPoint& endpoint, sockaddr_storage* address, uint32_t* length) {
  *length = sizeof *address;
  return endpoint.ToSockAddr(reinterpret_cast<sockaddr*>(address), length);
}

}  // namespace

DirectSocketDriverImplement::DirectSocketDriverImplement(LayerOneDirectSocketDriverVistor* vistor)
    : LayerOneDirectSocketDriver(vistor) {
  epoll_fd_ = epoll_create(kEpollSizeHint);
  CHECK(epoll_fd_ > 0);
  thread_ = std::make_unique<base::Thread>("L1ByPass");
  CHECK(thread_->StartWithOptions({base::MessageLoop::Type::kDefault, kLoopStackBytes}));
  CHECK(thread_->WaitUntilThreadStarted());
  running_ = true;
  if (pipe2(wake_pipe_.data(), O_CLOEXEC) != 0) {
    NAT_HOLE_INFO() << " error for create pipe";
    LOG(FATAL) << "cannot create the wake-up pipe: " << LastError();
  }
  epoll_event event{.events = kPipeEvents, .data = {.fd = wake_pipe_[0]}};
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_pipe_[0], &event) != 0) {
    NAT_HOLE_INFO() << " error for create pipe read event ";
    LOG(FATAL) << "cannot watch the wake-up pipe: " << LastError();
  }
  thread_->message_loop()->PostTask(FROM_HERE, [this] { DoReceiveLoop(); });
}

DirectSocketDriverImplement::~DirectSocketDriverImplement() {
  NAT_HOLE_LOG(g_OrvelNATHoleInfor, "~DirectSocketDriverImplement");
  Stop();
  close(epoll_fd_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
  NAT_HOLE_INFO() << " wait end";
}

void DirectSocketDriverImplement::Stop() {
  if (!thread_) return;
  running_ = false;
  const char byte = 1;
  CHECK(write(wake_pipe_[1], &byte, 1) == 1);
  exit_semaphore_.wait();
  thread_->Stop();
  thread_.reset();
}

void DirectSocketDriverImplement::DoReceiveLoop() {
  std::array<epoll_event, kMaxEventsPerWait> events;
  while (running_) {
    const int count = epoll_wait(epoll_fd_, events.data(), kMaxEventsPerWait, kWaitForever);
    for (int i = 0; i < count; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_pipe_[0]) {
        char byte;
        static_cast<void>(read(fd, &byte, 1));
        continue;
      }
      // Whatever the bits: a drain also consumes a pending error.
      vistor_->OnUdpDataIn(fd);
      vistor_->OnUdpDataCanSend(fd);
    }
  }
  NAT_HOLE_INFO() << " exit loop";
  exit_semaphore_.signal();
}

int DirectSocketDriverImplement::CreateUdpSocket(const net::IPEndPoint& self) {
  NAT_HOLE_INFO() << " begin";
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  sockaddr_storage address;
  uint32_t length = 0;
  CHECK(ToSockAddr(self, &address, &length));
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    NAT_HOLE_INFO() << "CreateUdpSocket bind fd " << fd << " failed,cause= " << LastError();
    if (fd >= 0) close(fd);
    return -1;
  }
  uint16_t port = self.port();
  if (port == 0) {
    sockaddr_in bound{};
    socklen_t bound_length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
      LOG(ERROR) << "Unable to get self address.  Error: " << LastError();
      close(fd);
      return -1;
    }
    port = ntohs(bound.sin_port);
  }
  NAT_HOLE_INFO() << " self=" << self.ToString() << " with new fd=" << fd
                  << " on local port=" << port;
  return fd;
}

void DirectSocketDriverImplement::WatchRWEvent(int fd) {
  epoll_event event{.events = kSocketEvents, .data = {.fd = fd}};
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    NAT_HOLE_INFO() << "Epoll set insertion error for fd " << fd << ": " << LastError();
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A socket whose registration failed is not in the set, and must be closed all the same.
void DirectSocketDriverImplement::CloseSocket(int fd) {
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr) != 0) {
    NAT_HOLE_INFO() << " epoll removal of fd " << fd << " failed: " << LastError();
  }
  close(fd);
  NAT_HOLE_INFO() << " fd=" << fd;
}

int DirectSocketDriverImplement::SendSocketData(int fd, const unsigned char* data, int len,
                                                const net::IPEndPoint& peer) {
  if (disabled_ue_net.get() >= 1) return -1;
  sockaddr_storage address;
  uint32_t length = 0;
  if (!ToSockAddr(peer, &address, &length)) return -1;
  const auto sent = static_cast<int>(
      sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&address), length));
  const int error = errno;
  NAT_HOLE_DEBUG() << " fd=" << fd << " send len=" << sent;
  errno = error;  // The caller may read it.
  return sent;
}
