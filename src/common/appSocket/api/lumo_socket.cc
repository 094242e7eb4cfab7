#include "common/appSocket/api/lumo_socket.h"

#include <cstdarg>

#include "common/appSocket/agent/lumo_socket_agent.h"

namespace {

LumoSocketAgent& Agent() { return *LumoSocketAgent::GetInstance(); }

bool IsKnownDomain(int domain) {
  return LumoSocketAgent::IsLumoSocket(domain) || domain == kLumoEpollDomain;
}

msghdr MessageOf(const iovec* vector, int count) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(vector);
  message.msg_iovlen = count;
  return message;
}

}  // namespace

int LumoSocket(int domain, int type, int protocol) {
  return IsKnownDomain(domain) ? Agent().Socket(domain, type, protocol) : -1;
}

int LumoCreateSocket(int fd, int domain, int type, int protocol) {
  return IsKnownDomain(domain) ? Agent().Socket(fd, domain, type, protocol) : -1;
}

int LumoBind(int fd, const sockaddr* address, socklen_t length) {
  return Agent().Bind(fd, address, length);
}

int LumoConnect(int fd, const sockaddr* address, socklen_t length) {
  return Agent().Connect(fd, address, length);
}

int LumoListen(int fd, int backlog) { return Agent().Listen(fd, backlog); }

int LumoAccept(int fd, sockaddr* address, socklen_t* length) {
  return Agent().Accept(fd, address, length);
}

int LumoClose(int fd) { return Agent().Close(fd); }

int LumoShutdown(int fd, int how) { return Agent().Shutdown(fd, how); }

int LumoSend(int fd, const void* data, size_t length, int flags) {
  return Agent().Send(fd, data, length, flags);
}

int LumoSendTo(int fd, const void* data, size_t length, unsigned flags, sockaddr* to,
               socklen_t to_length) {
  return Agent().SendTo(fd, data, length, flags, to, to_length);
}

int LumoSendMsg(int fd, const msghdr* message, int flags) {
  return Agent().SendMsg(fd, message, flags);
}

int LumoWrite(int fd, const void* data, size_t length) { return LumoSend(fd, data, length, 0); }

ssize_t LumoWritev(int fd, const iovec* vector, int count) {
  const msghdr message = MessageOf(vector, count);
  return LumoSendMsg(fd, &message, 0);
}

int LumoReceive(int fd, void* buffer, size_t length, int flags) {
  return Agent().Receive(fd, buffer, length, flags);
}

int LumoRecvFrom(int fd, void* buffer, size_t length, unsigned flags, sockaddr* from,
                 socklen_t* from_length) {
  return Agent().RecvFrom(fd, buffer, length, flags, from, from_length);
}

int LumoReceiveFromWithProxyTarget(int fd, void* buffer, size_t length, unsigned flags,
                                   sockaddr* from, socklen_t* from_length, sockaddr* proxy_target,
                                   socklen_t* proxy_target_length) {
  return Agent().RecvFrom(fd, buffer, length, flags, from, from_length, proxy_target,
                          proxy_target_length);
}

int LumoRecvMsg(int fd, msghdr* message, int flags) { return Agent().RecvMsg(fd, message, flags); }

int LumoRead(int fd, void* buffer, size_t length) { return LumoReceive(fd, buffer, length, 0); }

ssize_t LumoReadv(int fd, const iovec* vector, int count) {
  msghdr message = MessageOf(vector, count);
  return LumoRecvMsg(fd, &message, 0);
}

int LumoFcntl(int fd, int command, long argument) {
  return Agent().LumoFcntl(fd, command, static_cast<int>(argument));
}

int LumoIoctl(int fd, int request, ...) {
  va_list arguments;
  va_start(arguments, request);
  const int result = Agent().LumoIoctl(fd, request, arguments);
  va_end(arguments);
  return result;
}

int LumoSetSockOpt(int fd, int level, int option, void* value, socklen_t length) {
  return Agent().SetSockOpt(fd, level, option, value, length);
}

int LumoGetSockOpt(int fd, int level, int option, void* value, socklen_t* length) {
  return Agent().GetSockOpt(fd, level, option, value, length);
}

int LumoProxyServerSet(int fd, sockaddr* server, socklen_t length) {
  return Agent().SetSocketProxyServer(fd, server, length);
}

int LumoProxyServerGet(int fd, sockaddr* server, socklen_t* length) {
  return Agent().GetSocketProxyServer(fd, server, length);
}

int LumoGetSocketStreamID(int fd) { return Agent().GetSocketStreamID(fd); }

void LumoRegisterSocketEvtCallback(int fd, const SocketEvtCallback& callback) {
  Agent().RegisterSocketEvtCallback(fd, callback);
}

void LumoCancelSocketEvtCallback(int fd) { Agent().CancelSocketEvtCallback(fd); }

int LumoEpollCreate(int size) { return Agent().EpollCreate(size); }

int LumoEpollClose(int epfd) { return Agent().EpollClose(epfd); }

int LumoEpollCtl(int epfd, int operation, int fd, epoll_event* event) {
  return Agent().EpollCtl(epfd, operation, fd, event);
}

int LumoEpollStartWait(int epfd) { return Agent().EpollStartWait(epfd); }

int LumoEpollWait(int epfd, epoll_event* events, int max_events, int timeout_ms, int* count) {
  return Agent().EpollWait(epfd, events, max_events, timeout_ms, count);
}

int LumoEpollWaitCancel(int epfd) { return Agent().EpollWaitCancel(epfd); }

int LumoSelect(int nfds, LumoFdSet* read_set, LumoFdSet* write_set, LumoFdSet* except_set,
               const timeval* timeout) {
  return Agent().Select(nfds, read_set, write_set, except_set, timeout);
}
