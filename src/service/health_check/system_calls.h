#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cstddef>

// System calls that end the process with status 1 on a failure that no peer can cause.
namespace health_check {

void Socketpair(int family, int type, int protocol, int fds[2]);
int Epoll_create(int size);
// -1 when interrupted.
int Epoll_wait(int epoll_fd, epoll_event* events, int max_events, int timeout);
// False when the kernel has no room for another watch.
[[nodiscard]] bool Epoll_ctl(int epoll_fd, int operation, int fd, epoll_event* event);
// -1 when this connection cannot be taken; later ones may be.
int Accept(int fd, sockaddr* address, socklen_t* length);
void Close(int fd);
void Write(int fd, const void* data, size_t length);

// A non-blocking listening socket. A null host means every local address; `address_length` may be
// null. The environment variable LISTENQ sets the backlog.
int Tcp_listen(const char* host, const char* service, socklen_t* address_length);

// Writes the message and the text of errno to standard error, and ends the process.
[[noreturn, gnu::format(printf, 1, 2)]] void err_sys(const char* format, ...);

}  // namespace health_check
