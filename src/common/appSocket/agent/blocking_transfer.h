#pragma once

#include <sys/socket.h>

#include <cstddef>

class LumoBaseSocket;

// The loops that make POSIX sends and receives out of tries that never wait. They run on the
// application's thread, and so do the tries unless a buffer or fetch parameter is off.

// What is left of one send call. The pointers are the caller's.
struct SendFuncParam {
  const char* data = nullptr;
  size_t length = 0;
  int flags = 0;
  sockaddr* to = nullptr;  // Null for the connected peer.
  socklen_t to_length = 0;
  const msghdr* message = nullptr;  // Gives a message send its control data.
};

// One receive call. The pointers are the caller's; for a message, `length` is its total.
struct RecvFuncParam {
  void* buffer = nullptr;
  size_t length = 0;
  int flags = 0;
  sockaddr* from = nullptr;
  socklen_t* from_length = nullptr;
  sockaddr* proxy_target = nullptr;
  socklen_t* proxy_target_length = nullptr;
  msghdr* message = nullptr;
};

using SendTry = int (*)(LumoBaseSocket& socket, const SendFuncParam& param);
int InnerSend(LumoBaseSocket& socket, const SendFuncParam& param);
int InnerSendTo(LumoBaseSocket& socket, const SendFuncParam& param);
int InnerSendMsg(LumoBaseSocket& socket, const SendFuncParam& param);

using ReceiveTry = int (*)(LumoBaseSocket& socket, const RecvFuncParam& param);
int InnerReceive(LumoBaseSocket& socket, const RecvFuncParam& param);
int InnerRecvFrom(LumoBaseSocket& socket, const RecvFuncParam& param);
int InnerRecvMsg(LumoBaseSocket& socket, const RecvFuncParam& param);

// The bytes taken, or -1. A blocking send returns fewer than all only after a time-out or a close.
int DoSend(SendTry send, int fd, SendFuncParam param);
// The bytes received, 0 at the end of the stream, or -1.
int DoReceive(ReceiveTry receive, int fd, RecvFuncParam param);
