#include "common/appSocket/agent/blocking_transfer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <type_traits>

#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/socket_log.h"
#include "common/appSocket/agent/lumo_socket_agent.h"
#include "common/appSocket/datagram/lumo_datagram_socket.h"
#include "common/appSocket/socket/lumo_base_socket.h"
#include "common/appSocket/socket/socket_address.h"
#include "common/appSocket/socket/socket_errors.h"
#include "common/util/parameters.h"
#include "include/orvel/semaphore.h"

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

bool SendsHere(const LumoBaseSocket& socket) {
  return socket.IsTcpSocket() ? enabled_buffer_tcp_data() : enabled_buffer_udp_data();
}

bool ReceivesHere(const LumoBaseSocket& socket) {
  return socket.IsTcpSocket() ? enabled_fetch_tcp_data() : enabled_fetch_udp_data();
}

// The socket's own operations. A message send or receive carries its header.

int SocketSend(LumoBaseSocket& socket, const SendFuncParam& param) {
  if (!param.message) return socket.Send(param.data, param.length, param.flags);
  iovec rest{const_cast<char*>(param.data), param.length};
  msghdr message = *param.message;
  message.msg_iov = &rest;
  message.msg_iovlen = 1;
  return socket.SendMsg(&message, param.flags);
}

int SocketSendTo(LumoBaseSocket& socket, const SendFuncParam& param) {
  return socket.SendTo(param.data, param.length, param.flags, param.to, param.to_length);
}

int SocketReceive(LumoBaseSocket& socket, const RecvFuncParam& param) {
  if (param.message) return socket.RecvMsg(param.message, param.flags);
  return socket.Recv(param.buffer, param.length, param.flags);
}

// errno is cleared first, so that what is left in it is the try's own.
template <typename Param>
void RunTry(LumoBaseSocket& socket, Param& param, int (*operation)(LumoBaseSocket&, const Param&)) {
  errno = 0;
  param.result = operation(socket, param);
  param.worker_error = errno;
}

// On the stream's thread. The descriptor may have been closed, or given to another socket, since
// the try was posted.
template <typename Param>
void RunPostedTry(Param* param, int (*operation)(LumoBaseSocket&, const Param&),
                  const char* call_back, const char* missing) {
  const auto socket = Agent().GetSocketObj(param->fd);
  if (socket && socket.get() == param->socket) {
    RunTry(*socket, *param, operation);
  } else {
    SOCKET_LOG_LINE(true, "Error", param->fd, call_back) << missing;
    param->result = 0;
    param->worker_error = 0;
  }
  if (param->semaphore) param->semaphore->signal();
}

// Runs the call-back on the loop and waits for it; on the loop's own thread at once. A loop that
// has stopped runs nothing, and the try takes nothing.
template <typename Param>
int PostTry(const tracked_objects::Location& from_here, base::MessageLoop* loop,
            void (*call_back)(Param*), Param& param) {
  param.result = 0;
  param.worker_error = 0;
  if (loop == base::MessageLoop::current()) {
    call_back(&param);
  } else {
    kry::semaphore done;
    param.semaphore = &done;
    if (loop->PostTask(from_here, [&param, call_back] { call_back(&param); })) done.wait();
    param.semaphore = nullptr;
  }
  errno = param.worker_error;
  SOCKET_LOG_DEBUG(param.fd) << (std::is_same_v<Param, SendFuncParam> ? " send count:" : "count:")
                             << param.result;
  return param.result;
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

// Without a loop no stream can be reached, and the data can never be sent.
int SendOnLoop(const tracked_objects::Location& from_here, LumoBaseSocket& socket,
               SendFuncParam& param, void (*call_back)(SendFuncParam*)) {
  base::MessageLoop* loop = LoopForSend(socket, param);
  if (!loop) {
    param.result = -1;
    param.worker_error = 0;
    return -1;
  }
  return PostTry(from_here, loop, call_back, param);
}

// Below 0, or 0 on a closed stream, when the data can never be sent.
bool SentToClosedStream(const SendFuncParam& param) {
  return param.result < 0 || (param.result == 0 && param.worker_error == EPROTO);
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

void socket_send_call_back(SendFuncParam* param) {
  RunPostedTry(param, SocketSend, "socket_send_call_back", "Warning, socket is not available");
}

void socket_send_to_call_back(SendFuncParam* param) {
  RunPostedTry(param, SocketSendTo, "socket_send_to_call_back", "Warning, socket is not available");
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
  param.fd = fd;
  param.socket = socket.get();
  param.length = std::min(param.length, kMaxTransfer);
  int count = 0;
  do {
    const int taken = send(*socket, param);
    if (SentToClosedStream(param)) {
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

namespace {

// A receive that can reach no stream finds nothing.
int ReceiveOnLoop(const tracked_objects::Location& from_here, LumoBaseSocket& socket,
                  RecvFuncParam& param, void (*call_back)(RecvFuncParam*)) {
  base::MessageLoop* loop = socket.GetMessageLoop(LumoBaseSocket::kLoopForReceive, nullptr, 0);
  if (!loop) {
    param.result = 0;
    param.worker_error = 0;
    return 0;
  }
  return PostTry(from_here, loop, call_back, param);
}

}  // namespace

namespace {

// Runs one try on the caller's thread when it may, or else on the loop of the stream concerned.
// A posted try carries the location of the try function that made it.
template <typename Param>
int TryOnItsThread(const tracked_objects::Location& from_here, LumoBaseSocket& socket, Param& param,
                   void (*posted)(Param*), int (*operation)(LumoBaseSocket&, const Param&)) {
  if constexpr (std::is_same_v<Param, SendFuncParam>) {
    if (!SendsHere(socket)) return SendOnLoop(from_here, socket, param, posted);
  } else {
    if (!ReceivesHere(socket)) return ReceiveOnLoop(from_here, socket, param, posted);
  }
  RunTry(socket, param, operation);
  return param.result;
}

}  // namespace

int InnerSend(LumoBaseSocket& socket, SendFuncParam& param) {
  return TryOnItsThread(FROM_HERE, socket, param, socket_send_call_back, SocketSend);
}

int InnerSendTo(LumoBaseSocket& socket, SendFuncParam& param) {
  return TryOnItsThread(FROM_HERE, socket, param, socket_send_to_call_back, SocketSendTo);
}

// The record carries the caller's header, so the socket's SendMsg runs for it.
int InnerSendMsg(LumoBaseSocket& socket, SendFuncParam& param) {
  return TryOnItsThread(FROM_HERE, socket, param, socket_send_call_back, SocketSend);
}

int InnerReceive(LumoBaseSocket& socket, RecvFuncParam& param) {
  return TryOnItsThread(FROM_HERE, socket, param, socket_recv_call_back, SocketReceive);
}

int InnerRecvFrom(LumoBaseSocket& socket, RecvFuncParam& param) {
  return TryOnItsThread(FROM_HERE, socket, param, socket_recv_from_call_back, TypedInnerRecvFrom);
}

// The record carries the caller's header, so the socket's RecvMsg runs for it.
int InnerRecvMsg(LumoBaseSocket& socket, RecvFuncParam& param) {
  return TryOnItsThread(FROM_HERE, socket, param, socket_recv_call_back, SocketReceive);
}

int TypedInnerRecvFrom(LumoBaseSocket& socket, const RecvFuncParam& param) {
  if (socket.IsTcpSocket()) {
    return socket.RecvFrom(param.buffer, param.length, param.flags, param.from, param.from_length);
  }
  return static_cast<LumoDatagramSocket&>(socket).RecvFromWithProxy(
      param.buffer, param.length, param.flags, param.from, param.from_length, param.proxy_target,
      param.proxy_target_length);
}

void socket_recv_call_back(RecvFuncParam* param) {
  RunPostedTry(param, SocketReceive, "socket_recv_call_back", "Warning, socket is not available");
}

void socket_recv_from_call_back(RecvFuncParam* param) {
  RunPostedTry(param, TypedInnerRecvFrom, "socket_recv_from_call_back",
               "Warning, socket not available");
}

int DoReceive(ReceiveTry receive, int fd, RecvFuncParam param) {
  if (param.length == 0) return 0;
  const auto socket = Agent().GetSocketObj(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd) << "Warning, socket is not available";
    return FailWith(EBADF);
  }
  param.fd = fd;
  param.socket = socket.get();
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
      if (const int count = receive(*socket, param); count != 0) return count;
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
