/*
 * Wraps socket and epoll calls so that a failure the caller could not act on ends the process,
 * while one it can act on comes back as -1 or false. The fatal ones go through err_sys, which
 * prints errno, or err_quit, which does not. Tcp_listen builds on the rest: it resolves the host,
 * has BindTo try the addresses in turn and passes the first bound socket to Listen.
 */
#include "service/health_check/system_calls.h"

#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/safe_strerror.h"
#include "base/strings/stringprintf.h"
#include "common/util/process_exit.h"

namespace health_check {
namespace {

constexpr int kBacklog = 5;
// The waiting connection keeps the listening socket readable, so retrying at once would spin.
constexpr std::chrono::milliseconds kExhaustedPause{20};

[[gnu::format(printf, 2, 0)]] void err_doit(bool with_error_text, const char* format,
                                            va_list arguments) {
  // Saved first, because formatting and the flush below can change errno.
  const int error = errno;
  std::string message;
  base::StringAppendV(&message, format, arguments);
  if (with_error_text) message += ": " + base::safe_strerror(error);
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
}

[[noreturn, gnu::format(printf, 1, 2)]] void err_quit(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  err_doit(false, format, arguments);
  va_end(arguments);
  ExitProcess(EXIT_FAILURE);
}

void Setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  if (setsockopt(fd, level, name, value, length) < 0) err_sys("setsockopt error");
}

void Listen(int fd, int backlog) {
  // With LISTENQ=128 the backlog is 128 instead of the caller's 5; atoi gives 0 for a text that
  // does not start with a number.
  if (const char* text = std::getenv("LISTENQ")) backlog = std::atoi(text);
  if (listen(fd, backlog) < 0) err_sys("listen error");
}

int BindTo(const addrinfo& address) {
  // Non-blocking, because a connection can vanish between the wake-up of epoll and the accept,
  // which would then hang the listener thread.
  const int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        address.ai_protocol);
  if (fd < 0) return -1;
  const int on = 1;
  // Lets a restarted process bind while connections of the old one are still in TIME_WAIT.
  Setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, address.ai_addr, address.ai_addrlen) == 0) return fd;
  Close(fd);
  return -1;
}

}  // namespace

void err_sys(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  err_doit(true, format, arguments);
  va_end(arguments);
  ExitProcess(EXIT_FAILURE);
}

void Socketpair(int family, int type, int protocol, int fds[2]) {
  if (socketpair(family, type, protocol, fds) < 0) err_sys("socketpair error");
}

int Epoll_create(int size) {
  const int fd = epoll_create(size);
  if (fd < 0) err_sys("epoll_create error");
  return fd;
}

int Epoll_wait(int epoll_fd, epoll_event* events, int max_events, int timeout) {
  const int count = epoll_wait(epoll_fd, events, max_events, timeout);
  if (count < 0 && errno != EINTR) err_sys("epoll_wait error");
  return count;
}

bool Epoll_ctl(int epoll_fd, int operation, int fd, epoll_event* event) {
  if (epoll_ctl(epoll_fd, operation, fd, event) == 0) return true;
  if (errno != ENOSPC && errno != ENOMEM) err_sys("epoll_ctl error");
  return false;
}

int Accept(int fd, sockaddr* address, socklen_t* length) {
  // Linux does not pass the listener's O_NONBLOCK on to the connection, so it is a blocking one
  // and a handler must ask for MSG_DONTWAIT itself, as TcpPeekHandler does.
  const int connection = accept4(fd, address, length, SOCK_CLOEXEC);
  if (connection >= 0) return connection;
  switch (errno) {
    case EBADF:
    case EFAULT:
    case EINVAL:
    case ENOTSOCK:
      err_sys("accept error");
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      // The caller's thread pauses here, so it makes at most 50 attempts a second while the
      // shortage lasts.
      std::this_thread::sleep_for(kExhaustedPause);
      return -1;
    default:  // Linux reports the new connection's own network errors here.
      return -1;
  }
}

void Close(int fd) {
  if (close(fd) < 0) err_sys("close error");
}

void Write(int fd, const void* data, size_t length) {
  // A short write counts as a failure too, which suits the datagram socket pair of TcpServer,
  // where a message goes out whole or not at all.
  if (write(fd, data, length) != static_cast<ssize_t>(length)) err_sys("write error");
}

int Tcp_listen(const char* host, const char* service, socklen_t* address_length) {
  const char* const host_name = host ? host : "(null)";
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* first = nullptr;
  if (const int code = getaddrinfo(host, service, &hints, &first)) {
    err_quit("tcp_listen error for %s, %s: %s", host_name, service, gai_strerror(code));
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(first, freeaddrinfo);

  // The first address that can be bound is used and the later ones are left alone. If none can,
  // err_sys prints errno as the last attempt left it.
  for (const addrinfo* address = first; address; address = address->ai_next) {
    const int fd = BindTo(*address);
    if (fd < 0) continue;
    Listen(fd, kBacklog);
    if (address_length) *address_length = address->ai_addrlen;
    return fd;
  }
  err_sys("tcp_listen error for %s, %s", host_name, service);
}

}  // namespace health_check
