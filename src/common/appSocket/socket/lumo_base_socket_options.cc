#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/SharedOutInterface/socket_log.h"
#include "common/appSocket/socket/lumo_base_socket.h"
#include "common/appSocket/socket/socket_errors.h"

namespace {

constexpr uint32_t kSettableFlags = O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME;

std::string DescribeTimeout(int name, const timeval& timeout) {
  return std::string(name == SO_RCVTIMEO ? "SO_RCVTIMEO" : "SO_SNDTIMEO") +
         ", tv_sec=" + std::to_string(timeout.tv_sec) +
         ", tv_usec=" + std::to_string(timeout.tv_usec);
}

std::string DescribeUnsupported(int level, int name, const void* value, socklen_t length) {
  const std::string text =
      "unsupport optname: level=" + std::to_string(level) + ", optname=" + std::to_string(name);
  int number = 0;
  if (!value || length < sizeof(number)) return text;
  std::memcpy(&number, value, sizeof(number));
  return text + ", optval(int)=" + std::to_string(number);
}

}  // namespace

int LumoBaseSocket::Fcntl(int command, long argument) {
  if (command == F_GETFL) return static_cast<int>(socket_opt_);
  if (command == F_SETFL) {
    socket_opt_ = (argument & kSettableFlags) | (socket_opt_ & ~kSettableFlags);
  } else {
    SOCKET_LOG_ERROR(socket_fd_) << "unsupport command: commond=" << command
                                 << ", arg=" << argument;
  }
  SOCKET_LOG_INFO(socket_fd_) << "set socket to " << (IsNonblocking() ? "Nonblocking" : "Blocking");
  return 0;
}

int LumoBaseSocket::Ioctl(int request, va_list arguments) {
  if (request != FIONBIO) {
    SOCKET_LOG_ERROR(socket_fd_) << " , unsupport command: request=" << request;
    return 0;
  }
  const int nonblocking = va_arg(arguments, int);
  if (nonblocking) {
    socket_opt_ |= O_NONBLOCK;
  } else {
    socket_opt_ &= ~O_NONBLOCK;
  }
  SOCKET_LOG_INFO(socket_fd_) << "request = FIONBIO(" << request << "), arg=" << nonblocking
                              << ", socket_opt_=" << socket_opt_;
  return 0;
}

timeval* LumoBaseSocket::TimeoutOption(int name) {
  if (name == SO_RCVTIMEO) return &recv_timeout_;
  return name == SO_SNDTIMEO ? &send_timeout_ : nullptr;
}

int LumoBaseSocket::SetSockOpt(int level, int name, const void* value, socklen_t length) {
  timeval* option = TimeoutOption(name);
  if (!option) {
    SOCKET_LOG_ERROR(socket_fd_) << DescribeUnsupported(level, name, value, length);
    return FailWith(ENOPROTOOPT);
  }
  timeval timeout;
  if (length < sizeof(timeout)) return FailWith(EINVAL);
  std::memcpy(&timeout, value, sizeof(timeout));
  SOCKET_LOG_INFO(socket_fd_) << DescribeTimeout(name, timeout);
  kry::StackLock lock(settings_lock_);
  *option = timeout;
  return 0;
}

int LumoBaseSocket::GetSockOpt(int level, int name, void* value, socklen_t* length) {
  if (name == SO_ERROR) {
    const int error = socket_err_.exchange(0);
    std::memcpy(value, &error, sizeof(error));
    SOCKET_LOG_DEBUG(socket_fd_) << "SO_ERROR, return socket_err_=" << error << ", errno=" << errno;
    return 0;
  }
  const timeval* option = TimeoutOption(name);
  if (!option) {
    SOCKET_LOG_ERROR(socket_fd_) << DescribeUnsupported(level, name, value, length ? *length : 0);
    return FailWith(ENOPROTOOPT);
  }
  const timeval timeout = [&] {
    kry::StackLock lock(settings_lock_);
    return *option;
  }();
  *length = sizeof(timeout);
  std::memcpy(value, &timeout, sizeof(timeout));
  SOCKET_LOG_DEBUG(socket_fd_) << DescribeTimeout(name, timeout);
  return 0;
}

void LumoBaseSocket::SetSocketErrorInfor(int error) {
  if (error == EPIPE && IsUdpSocket()) error = ENETUNREACH;
  socket_err_ = error;
  errno = error;
}

void LumoBaseSocket::AddTxBytesCount(int count) {
  if (count <= 0) return;
  const uint32_t total = tx_cnt_ += count;
  if (!g_LogSocketTRX) return;
  SOCKET_LOG_INFO(socket_fd_) << "socket bytes statics: smid=" << GetStreamId()
                              << " tx_cnt=" << count << " total tx_cnt=" << total;
}

void LumoBaseSocket::AddRxBytesCount(int count) {
  if (count <= 0) return;
  const uint32_t total = rx_cnt_ += count;
  if (!g_LogSocketTRX) return;
  SOCKET_LOG_INFO(socket_fd_) << "socket bytes statics: smid=" << GetStreamId()
                              << " rx_cnt = " << count << " total rx_cnt=" << total;
}
