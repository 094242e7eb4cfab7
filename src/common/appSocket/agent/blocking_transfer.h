#pragma once

#include <sys/socket.h>

#include <cstddef>

class LumoBaseSocket;

namespace kry {
class semaphore;
}

// The loops that make POSIX sends and receives out of tries that never wait. They run on the
// application's thread, and so do the tries unless a buffer or fetch parameter is off.

// What is left of one send call. The pointers are the caller's. A try fills in the last fields.
struct SendFuncParam {
  int result = 0;
  kry::semaphore* semaphore = nullptr;  // Set while the try runs as a posted task.
  int fd = 0;
  const char* data = nullptr;
  size_t length = 0;
  int flags = 0;
  sockaddr* to = nullptr;  // Null for the connected peer.
  socklen_t to_length = 0;
  int worker_error = 0;             // errno after the socket's send.
  const msghdr* message = nullptr;  // Gives a message send its control data.
  // What the descriptor named when the call began, so that a posted try spares its next socket.
  const LumoBaseSocket* socket = nullptr;
};

// One receive call. The pointers are the caller's; for a message, `length` is its total.
struct RecvFuncParam {
  int result = 0;
  kry::semaphore* semaphore = nullptr;
  int fd = 0;
  void* buffer = nullptr;
  size_t length = 0;
  int flags = 0;
  sockaddr* from = nullptr;
  socklen_t* from_length = nullptr;
  sockaddr* proxy_target = nullptr;
  socklen_t* proxy_target_length = nullptr;
  msghdr* message = nullptr;
  int worker_error = 0;
  const LumoBaseSocket* socket = nullptr;
};

// One try each: the count that the socket took or gave, with `worker_error` set. It runs here while
// the socket type's buffer or fetch parameter is on, and otherwise on the thread of the stream
// concerned. A send that can reach no stream gives -1, a receive 0.
using SendTry = int (*)(LumoBaseSocket& socket, SendFuncParam& param);
int InnerSend(LumoBaseSocket& socket, SendFuncParam& param);
int InnerSendTo(LumoBaseSocket& socket, SendFuncParam& param);
int InnerSendMsg(LumoBaseSocket& socket, SendFuncParam& param);

using ReceiveTry = int (*)(LumoBaseSocket& socket, RecvFuncParam& param);
int InnerReceive(LumoBaseSocket& socket, RecvFuncParam& param);
int InnerRecvFrom(LumoBaseSocket& socket, RecvFuncParam& param);
int InnerRecvMsg(LumoBaseSocket& socket, RecvFuncParam& param);
// The receive-from of the socket's own type: a datagram also gives its proxy target.
int TypedInnerRecvFrom(LumoBaseSocket& socket, const RecvFuncParam& param);

// The tries as tasks on a stream's thread. Each looks the descriptor up again, runs the socket's
// operation unless the socket has gone (result 0), and signals the record's semaphore.
void socket_send_call_back(SendFuncParam* param);
void socket_send_to_call_back(SendFuncParam* param);
void socket_recv_call_back(RecvFuncParam* param);
void socket_recv_from_call_back(RecvFuncParam* param);

// The bytes taken, or -1. A blocking send returns fewer than all only after a time-out or a close.
int DoSend(SendTry send, int fd, SendFuncParam param);
// The bytes received, 0 at the end of the stream, or -1.
int DoReceive(ReceiveTry receive, int fd, RecvFuncParam param);
