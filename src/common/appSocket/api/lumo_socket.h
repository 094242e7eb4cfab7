#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

#include "common/appSocket/api/lumo_socket_types.h"

// Sockets over layer-2 connections, for C++ code inside a device or app-server process. The calls
// follow their POSIX namesakes and may come from any thread. The descriptors are not the kernel's.
//
// An address is a host id in IPv4 form. Wherever one is returned it takes 16 bytes, whatever length
// the caller passed in.

extern "C" {

// An unknown domain gives -1 and leaves errno alone; every other failure is EMFILE.
int LumoSocket(int domain, int type, int protocol);
// The same at a descriptor of the caller's choice.
int LumoCreateSocket(int fd, int domain, int type, int protocol);
// EBADF unless the address is a host id of this process.
int LumoBind(int fd, const sockaddr* address, socklen_t length);
// Needs a bound socket. Nothing comes back from the peer, so it succeeds without a listener too,
// and so do the stream socket's sends while its stream has room. A read then waits until a listener
// takes the connection, which happens at once when one appears on that port, or for ever: set
// SO_RCVTIMEO to notice (the read then fails with EAGAIN). What it sends before it closes, with or
// without a listener, is kept for the listener's accept as long as the peer's connection lasts.
// Should the peer refuse the connection (it holds too many that wait, or too many of this host's,
// or more bytes than its connection may keep waiting), the socket fails as on a reset. One closed
// by then is not told, and what it sent is lost although its sends and its close succeeded: an
// application that must know that its message arrived waits for the peer's answer before closing.
int LumoConnect(int fd, const sockaddr* address, socklen_t length);
int LumoListen(int fd, int backlog);
int LumoAccept(int fd, sockaddr* address, socklen_t* length);
// Buffered data is still sent: a blocking socket waits for that, a non-blocking one keeps its
// descriptor until then. Should the peer take none of it for 10 s, the stream is reset and the rest
// dropped; so it is too when some of it has still not arrived 10 s after the last of it went to the
// stream. Either way the call returns 0, and the peer's read ends as it does after a close.
int LumoClose(int fd);

// On a datagram socket each call sends whole datagrams of at most 32,759 bytes. A refused datagram
// send gives -1 with ENETUNREACH, in errno and in SO_ERROR, whatever its cause: a datagram above
// the largest, a bad or short address, no local address, no address on a socket not connected, no
// connection to the host, or the remote's stream closing. Only a descriptor without a socket
// (EBADF) and a send that would block or timed out (EAGAIN) say otherwise. So ENETUNREACH does not
// by itself mean that the peer is gone; the next datagram may well go.
int LumoSend(int fd, const void* data, size_t length, int flags);
int LumoSendTo(int fd, const void* data, size_t length, unsigned flags, sockaddr* to,
               socklen_t to_length);
int LumoSendMsg(int fd, const msghdr* message, int flags);
int LumoWrite(int fd, const void* data, size_t length);
ssize_t LumoWritev(int fd, const iovec* vector, int count);

int LumoReceive(int fd, void* buffer, size_t length, int flags);
int LumoRecvFrom(int fd, void* buffer, size_t length, unsigned flags, sockaddr* from,
                 socklen_t* from_length);
int LumoReceiveFromWithProxyTarget(int fd, void* buffer, size_t length, unsigned flags,
                                   sockaddr* from, socklen_t* from_length, sockaddr* proxy_target,
                                   socklen_t* proxy_target_length);
int LumoRecvMsg(int fd, msghdr* message, int flags);
int LumoRead(int fd, void* buffer, size_t length);
ssize_t LumoReadv(int fd, const iovec* vector, int count);

// F_GETFL and F_SETFL. Other commands do nothing and return 0. Both this and LumoIoctl fail with
// ECONNRESET once the socket is closing: the peer has closed its stream, its connection timed out,
// or LumoClose was called. What arrived before the peer's close can still be read all the same,
// and a receive returns 0 only after it; an event-driven server that takes ECONNRESET here for a
// lost connection and closes the socket drops that data. Socket options still work.
int LumoFcntl(int fd, int command, long argument);
// FIONBIO, which takes the int itself and not a pointer. Other requests do nothing and return 0.
int LumoIoctl(int fd, int request, ...);
// SO_RCVTIMEO and SO_SNDTIMEO, and SO_ERROR for reading, at any level.
int LumoSetSockOpt(int fd, int level, int option, void* value, socklen_t length);
int LumoGetSockOpt(int fd, int level, int option, void* value, socklen_t* length);

// For a bound socket of kLumoProxyDomain. The second needs a length of at least 16.
int LumoProxyServerSet(int fd, sockaddr* server, socklen_t length);
int LumoProxyServerGet(int fd, sockaddr* server, socklen_t* length);

// 0 for a socket without a stream.
int LumoGetSocketStreamID(int fd);
void LumoRegisterSocketEvtCallback(int fd, const SocketEvtCallback& callback);
void LumoCancelSocketEvtCallback(int fd);

// Epoll over lumo descriptors, in the kernel's event layout. Only EPOLLIN, EPOLLOUT and EPOLLET
// are looked at, and results carry the descriptor in the fd member of the data; a modify looks
// for its socket there. A wait sleeps only after LumoEpollStartWait, and then until something
// is ready, LumoEpollWaitCancel is called or the time-out in milliseconds passes. The count
// argument is not written. LumoClose also closes an instance.
int LumoEpollCreate(int size);
int LumoEpollClose(int epfd);
// EEXIST for a second add, EBADF for a descriptor without a bound socket.
int LumoEpollCtl(int epfd, int operation, int fd, epoll_event* event);
int LumoEpollStartWait(int epfd);
int LumoEpollWait(int epfd, epoll_event* events, int max_events, int timeout_ms, int* count);
int LumoEpollWaitCancel(int epfd);

}  // extern "C"

// Does nothing and returns 0.
int LumoShutdown(int fd, int how);
// Each set may be null, and is otherwise replaced by its result; the exception set gets the
// descriptors that have no socket. Returns the size of the results, or -1 when the first
// descriptor of the read set, or else of the write set, has no bound socket. Without a time-out
// it waits for ever. `nfds` is not used.
int LumoSelect(int nfds, LumoFdSet* read_set, LumoFdSet* write_set, LumoFdSet* except_set,
               const timeval* timeout);
