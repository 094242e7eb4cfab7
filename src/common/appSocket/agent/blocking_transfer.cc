#include "common/appSocket/agent/blocking_transfer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>

#include "common/SharedOutInterface/socket_log.h"
#include "common/appSocket/agent/lumo_socket_agent.h"
#include "common/appSocket/agent/run_and_wait.h"
#include "common/appSocket/datagram/lumo_datagram_socket.h"
#include "common/appSocket/socket/lumo_base_socket.h"
#include "common/appSocket/socket/socket_address.h"
#include "common/appSocket/socket/socket_errors.h"
#include "common/util/parameters.h"

namespace {

// Counts are ints.
constexpr size_t kMaxTransfer = INT_MAX;

LumoSocketAgent& Agent() { return *LumoSocketAgent::GetInstance(); }

int FailOn(LumoBaseSocket& socket, int error) {
  socket.SetSocketErrorInfor(error);
  return -1;
}

bool MayBlock(int flags, const LumoBaseSocket& socket) {
  return !(flags & MSG_DONTWAIT) && socket.IsBlocking();
}

std::optional<timeval> TimeoutOf(LumoBaseSocket& socket, int option) {
  timeval timeout{};
  socklen_t length = sizeof(timeout);
  socket.GetSockOpt(SOL_SOCKET, option, &timeout, &length);
  if (timeout.tv_sec <= 0 && timeout.tv_usec <= 0) return std::nullopt;
  return timeout;
}

std::ostream& operator<<(std::ostream& stream, const timeval& time) {
  return stream << "tv_sec=" << time.tv_sec << ", tv_usec=" << time.tv_usec;
}

int SelectOnce(int fd, int event, const std::optional<timeval>& timeout) {
  LumoFdSet set{fd};
  return Agent().Select(fd + 1, event == kSocketEvtReadable ? &set : nullptr,
                        event == kSocketEvtWritable ? &set : nullptr, nullptr,
                        timeout ? &*timeout : nullptr);
}

// A select also ends with 0 when another thread has used up the event, which is no time-out.
int SelectOne(int fd, int event, std::optional<timeval> timeout) {
  using std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kShortestWait(1);
  constexpr long kMicrosecondsPerSecond = 1'000'000;
  while (true) {
    const steady_clock::time_point start = steady_clock::now();
    const int ready = SelectOnce(fd, event, timeout);
    if (ready != 0 || !timeout) return ready;
    const long waited = (steady_clock::now() - start) / std::chrono::microseconds(1);
    const timeval elapsed{waited / kMicrosecondsPerSecond, waited % kMicrosecondsPerSecond};
    timersub(&*timeout, &elapsed, &*timeout);
    if (timeout->tv_sec < 0) return 0;
    if (timeout->tv_sec == 0 && std::chrono::microseconds(timeout->tv_usec) < kShortestWait) {
      return 0;
    }
  }
}

// Gives 0 when the socket was closed before the loop came to the try.
template <typename Try>
int TryOnLoop(const tracked_objects::Location& from_here, base::MessageLoop* loop,
              LumoBaseSocket& socket, Try attempt) {
  const int fd = socket.GetSocketFd();
  int count = 0;
  RunAndWait(from_here, loop, [&] {
    if (Agent().GetSocketObj(fd).get() == &socket) {
      count = attempt();
    } else {
      SOCKET_LOG_LINE(true, "Error", fd, from_here.function_name())
          << "Warning, socket is not available";
    }
  });
  SOCKET_LOG_DEBUG(fd) << "count:" << count;
  return count;
}

// Sending.

base::MessageLoop* LoopForSend(LumoBaseSocket& socket, const SendFuncParam& param) {
  if (socket.IsTcpSocket() || (param.to && param.to_length > 0)) {
    return socket.GetMessageLoop(LumoBaseSocket::kLoopForSend, param.to, param.to_length);
  }
  sockaddr remote{};
  socklen_t length = 0;
  if (!WriteSocketAddress(socket.GetRemoteAddress(), &remote, &length)) return nullptr;
  return socket.GetMessageLoop(LumoBaseSocket::kLoopForSend, &remote, length);
}

// Below 0 when the data can never be sent.
int TrySend(SendTry send, LumoBaseSocket& socket, const SendFuncParam& param) {
  const auto attempt = [&] {
    errno = 0;
    const int count = send(socket, param);
    return count == 0 && errno == EPROTO ? -1 : count;
  };
  const bool buffered =
      socket.IsTcpSocket() ? enabled_buffer_tcp_data() : enabled_buffer_udp_data();
  if (buffered) return attempt();
  base::MessageLoop* loop = LoopForSend(socket, param);
  return loop ? TryOnLoop(FROM_HERE, loop, socket, attempt) : -1;
}

// False, with errno set, when the send must end.
bool AwaitWritable(LumoBaseSocket& socket) {
  const int fd = socket.GetSocketFd();
  const std::optional<timeval> timeout = TimeoutOf(socket, SO_SNDTIMEO);
  if (timeout) SOCKET_LOG_DEBUG(fd) << "set send timeout, " << *timeout;
  if (!socket.IsClosingOrTimeWait() && SelectOne(fd, kSocketEvtWritable, timeout) == 0 && timeout) {
    SOCKET_LOG_ERROR(fd) << "reach send timeout, " << *timeout;
    errno = EAGAIN;
    return false;
  }
  if (!socket.IsClosingOrTimeWait()) return true;
  socket.SetSocketErrorInfor(EPIPE);
  SOCKET_LOG_ERROR(fd) << "wait and found socket is waiting close return -1, errno=" << errno;
  return false;
}

// Receiving.

bool NeedWait(int flags, const LumoBaseSocket& socket) {
  return MayBlock(flags, socket) && !socket.IsClosingOrTimeWait();
}

int TryReceive(ReceiveTry receive, LumoBaseSocket& socket, const RecvFuncParam& param) {
  const auto attempt = [&] { return receive(socket, param); };
  if (socket.IsTcpSocket() ? enabled_fetch_tcp_data() : enabled_fetch_udp_data()) return attempt();
  base::MessageLoop* loop = socket.GetMessageLoop(LumoBaseSocket::kLoopForReceive, nullptr, 0);
  return loop ? TryOnLoop(FROM_HERE, loop, socket, attempt) : 0;
}

// 1 when readable, 0 when not, and -1 with errno set when the receive must end.
int AwaitReadable(LumoBaseSocket& socket, bool wait) {
  const int fd = socket.GetSocketFd();
  const std::optional<timeval> timeout = wait ? TimeoutOf(socket, SO_RCVTIMEO) : timeval{};
  const bool timed = wait && timeout;
  if (timed) SOCKET_LOG_DEBUG(fd) << "set receive timeout, " << *timeout;
  const int ready = SelectOne(fd, kSocketEvtReadable, timeout);
  if (ready < 0) {
    SOCKET_LOG_ERROR(fd) << "return -1, errno=" << EBADF;
    return FailWith(EBADF);
  }
  if (ready == 0 && timed) {
    SOCKET_LOG_ERROR(fd) << "reach receive timeout, " << *timeout
                         << ", return -1, errno=" << EAGAIN;
    return FailWith(EAGAIN);
  }
  return ready;
}

}  // namespace

int InnerSend(LumoBaseSocket& socket, const SendFuncParam& param) {
  return socket.Send(param.data, param.length, param.flags);
}

int InnerSendTo(LumoBaseSocket& socket, const SendFuncParam& param) {
  return socket.SendTo(param.data, param.length, param.flags, param.to, param.to_length);
}

int InnerSendMsg(LumoBaseSocket& socket, const SendFuncParam& param) {
  iovec rest{const_cast<char*>(param.data), param.length};
  msghdr message = *param.message;
  message.msg_iov = &rest;
  message.msg_iovlen = 1;
  return socket.SendMsg(&message, param.flags);
}

int DoSend(SendTry send, int fd, SendFuncParam param) {
  if (param.length == 0) return 0;
  const auto socket = Agent().GetSocketObj(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd) << "socket is not available, return -1, errno=" << EBADF;
    return FailWith(EBADF);
  }
  if (!socket->IsConnected()) {
    SOCKET_LOG_ERROR(fd) << "warning, socket is not connected, return -1,  errno=" << ENOTCONN;
    return FailOn(*socket, ENOTCONN);
  }
  if (socket->IsClosingOrTimeWait()) {
    socket->SetSocketErrorInfor(EPIPE);
    SOCKET_LOG_ERROR(fd) << " wait and found socket is waiting close return -1,  errno=" << errno;
    return -1;
  }

  const bool blocking = MayBlock(param.flags, *socket);
  param.length = std::min(param.length, kMaxTransfer);
  int count = 0;
  do {
    const int taken = TrySend(send, *socket, param);
    if (taken < 0) {
      socket->SetSocketErrorInfor(EPIPE);
      SOCKET_LOG_ERROR(fd) << "write data to closed stream, return, errno=" << errno;
      return -1;
    }
    count += taken;
    param.data += taken;
    param.length -= taken;
  } while (blocking && param.length > 0 && AwaitWritable(*socket));

  if (count > 0) {
    SOCKET_LOG_DEBUG(fd) << "flags=" << param.flags << " return count= " << count;
    return count;
  }
  if (blocking) return -1;
  SOCKET_LOG_DEBUG(fd) << "EAGAIN return ...";
  return FailOn(*socket, EAGAIN);
}

int InnerReceive(LumoBaseSocket& socket, const RecvFuncParam& param) {
  return socket.Recv(param.buffer, param.length, param.flags);
}

int InnerRecvFrom(LumoBaseSocket& socket, const RecvFuncParam& param) {
  if (socket.IsTcpSocket()) {
    return socket.RecvFrom(param.buffer, param.length, param.flags, param.from, param.from_length);
  }
  return static_cast<LumoDatagramSocket&>(socket).RecvFromWithProxy(
      param.buffer, param.length, param.flags, param.from, param.from_length, param.proxy_target,
      param.proxy_target_length);
}

int InnerRecvMsg(LumoBaseSocket& socket, const RecvFuncParam& param) {
  return socket.RecvMsg(param.message, param.flags);
}

int DoReceive(ReceiveTry receive, int fd, RecvFuncParam param) {
  if (param.length == 0) return 0;
  const auto socket = Agent().GetSocketObj(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd) << "Warning, socket is not available";
    return FailWith(EBADF);
  }
  param.length = std::min(param.length, kMaxTransfer);

  for (;;) {
    SOCKET_LOG_DEBUG(fd) << "flags=" << param.flags;
    if (!socket->IsConnected()) {
      SOCKET_LOG_ERROR(fd) << "return -1, errno=" << ENOTCONN;
      return FailOn(*socket, ENOTCONN);
    }
    const bool wait = NeedWait(param.flags, *socket);
    const bool closing = socket->IsClosingOrTimeWait();
    const int ready = AwaitReadable(*socket, wait);
    if (ready < 0) return -1;
    // A socket shows that it is closing a moment before it turns readable.
    if (ready > 0 || (closing && !socket->IsClosingOrTimeWaitWithEmptyRecvBuf())) {
      if (const int count = TryReceive(receive, *socket, param); count != 0) return count;
    }
    if (socket->IsClosingOrTimeWaitWithEmptyRecvBuf()) {
      SOCKET_LOG_DEBUG(fd) << "flags=" << param.flags << " return count= " << 0;
      return 0;
    }
    // A close that came after the try, with the last bytes, also takes another round.
    if (wait) continue;
    SOCKET_LOG_DEBUG(fd) << "EAGAIN return ...";
    return FailOn(*socket, EAGAIN);
  }
}
