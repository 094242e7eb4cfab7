#pragma once

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>

// Lumo sockets for a program written against the kernel's socket calls and select. Each lumo
// socket made here is paired with a pipe, whose read end is the descriptor that the program
// holds; the bridge's select wakes when the socket is ready, next to the program's own
// descriptors. Option, control and close calls on a descriptor that is not paired go to the
// kernel. Call init_lumo_port once before anything else; any thread after that.

void init_lumo_port();

// The program's descriptor, or -1 with errno set. EMFILE also when the pipe's read end would not
// fit an fd_set.
int LumoSocket_port(int domain, int type, int protocol);
int LumoBind_port(int fd, const sockaddr* address, socklen_t length);
int LumoConnect_port(int fd, const sockaddr* address, socklen_t length);
int LumoListen_port(int fd, int backlog);
int LumoAccept_port(int fd, sockaddr* address, socklen_t* length);
// Sends all of it, in chunks of at most 1000 bytes. On a failure it returns what it had sent, or
// -1 when that is nothing.
ssize_t LumoSend_port(int fd, const void* data, size_t length, int flags);
int LumoReceive_port(int fd, void* buffer, size_t length, int flags);
int LumoSendTo_port(int fd, void* data, size_t length, unsigned flags, sockaddr* to,
                    socklen_t to_length);
int LumoRecvFrom_port(int fd, void* buffer, size_t length, unsigned flags, sockaddr* from,
                      socklen_t* from_length);
int LumoClose_port(int fd);
// One int argument. On a paired descriptor only F_SETFL has an effect, and F_GETFL gives 0.
int LumoFcntl_port(int fd, int command, ...);
// On a paired descriptor these do nothing; the first returns 1, the second 0.
int LumoGetSockOpt_port(int fd, int level, int option, void* value, socklen_t* length);
int LumoSetSockOpt_port(int fd, int level, int option, const void* value, socklen_t length);
// The kernel's select over the read and exception sets, woken also by paired sockets that become
// readable or writable. A paired descriptor stays in the read set only while its socket has data
// or its peer has closed. Every descriptor below `nfds` is reported writable, uncounted.
int LumoSelect_port(int nfds, fd_set* read_set, fd_set* write_set, fd_set* except_set,
                    timeval* timeout);

// The kernel's send and recv, logged.
ssize_t stdSend_port(int fd, const void* data, size_t length, int flags);
ssize_t stdReceive_port(int fd, void* buffer, size_t length, int flags);
