#include <climits>
#include <optional>
#include <span>
#include <string>

#include "common/SharedOutInterface/socket_log.h"
#include "common/appSocket/agent/blocking_transfer.h"
#include "common/appSocket/agent/lumo_socket_agent.h"
#include "common/appSocket/socket/socket_errors.h"

namespace {

std::span<const iovec> BuffersOf(const msghdr& message) {
  return {message.msg_iov, message.msg_iovlen};
}

// Nothing when an int cannot count the buffers or their bytes.
std::optional<size_t> TotalLength(const msghdr& message) {
  if (message.msg_iovlen > INT_MAX) return std::nullopt;
  size_t total = 0;
  for (const iovec& buffer : BuffersOf(message)) {
    if (buffer.iov_len > INT_MAX - total) return std::nullopt;
    total += buffer.iov_len;
  }
  return total;
}

std::string Join(std::span<const iovec> buffers, size_t total) {
  std::string joined;
  joined.reserve(total);
  for (const iovec& buffer : buffers) {
    joined.append(static_cast<const char*>(buffer.iov_base), buffer.iov_len);
  }
  return joined;
}

}  // namespace

int LumoSocketAgent::Send(int fd, const void* data, size_t length, int flags) {
  const int count = DoSend(
      InnerSend, fd, {.data = static_cast<const char*>(data), .length = length, .flags = flags});
  SOCKET_LOG_DEBUG(fd) << "flags=" << flags << ", buf len=" << length << ", send len=" << count;
  return count;
}

int LumoSocketAgent::SendTo(int fd, const void* data, size_t length, unsigned flags, sockaddr* to,
                            socklen_t to_length) {
  return DoSend(InnerSendTo, fd,
                {.data = static_cast<const char*>(data),
                 .length = length,
                 .flags = static_cast<int>(flags),
                 .to = to,
                 .to_length = to_length});
}

int LumoSocketAgent::SendMsg(int fd, const msghdr* message, int flags) {
  SOCKET_LOG_DEBUG(fd) << "start";
  const std::optional<size_t> total = TotalLength(*message);
  if (!total) return FailWith(EINVAL);
  SendFuncParam param{.length = *total,
                      .flags = flags,
                      .to = static_cast<sockaddr*>(message->msg_name),
                      .to_length = message->msg_namelen,
                      .message = message};
  // A datagram socket would send each buffer as a datagram of its own.
  std::string joined;
  if (message->msg_iovlen == 1) {
    param.data = static_cast<const char*>(message->msg_iov->iov_base);
  } else {
    SOCKET_LOG_DEBUG(fd) << "merge iov buffer, msg_iovlen=" << message->msg_iovlen
                         << ", total_buffer_len=" << *total;
    joined = Join(BuffersOf(*message), *total);
    param.data = joined.data();
  }
  const int count = DoSend(InnerSendMsg, fd, param);
  SOCKET_LOG_DEBUG(fd) << "end, send_count=" << count;
  return count;
}

int LumoSocketAgent::Receive(int fd, void* buffer, size_t length, int flags) {
  const int count =
      DoReceive(InnerReceive, fd, {.buffer = buffer, .length = length, .flags = flags});
  SOCKET_LOG_DEBUG(fd) << "recv_count=" << count << ", buf_len=" << length << ", flags=" << flags
                       << ", errno=" << errno;
  return count;
}

int LumoSocketAgent::RecvFrom(int fd, void* buffer, size_t length, unsigned flags, sockaddr* from,
                              socklen_t* from_length, sockaddr* proxy_target,
                              socklen_t* proxy_target_length) {
  const int count = DoReceive(InnerRecvFrom, fd,
                              {.buffer = buffer,
                               .length = length,
                               .flags = static_cast<int>(flags),
                               .from = from,
                               .from_length = from_length,
                               .proxy_target = proxy_target,
                               .proxy_target_length = proxy_target_length});
  SOCKET_LOG_DEBUG(fd) << "recv_count=" << count << ", flags=" << flags;
  return count;
}

int LumoSocketAgent::RecvMsg(int fd, msghdr* message, int flags) {
  const std::optional<size_t> total = TotalLength(*message);
  if (!total) return FailWith(EINVAL);
  const int count =
      DoReceive(InnerRecvMsg, fd, {.length = *total, .flags = flags, .message = message});
  SOCKET_LOG_DEBUG(fd) << "end, recv_count=" << count;
  return count;
}
