#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>

#include "common/appSocket/buffer/lumo_socket_buffer_pool.h"

namespace base {
class MessageLoop;
}

struct FdRingBuffer;
class LumoSocketBuffer;
class TeskL2SocketDriver;

// The send path of buffered sockets: copies a send into the descriptor's ring on the caller's
// thread, and drains the ring into the stream on `loop`, the stream's protocol thread. Owned by the
// socket manager; it must outlive the tasks that it posts.
//
// A descriptor has one sender at a time, and sends to one stream until CloseFdBuffer. A descriptor
// below 1 or beyond the descriptor table has no ring.
class LumoSocketBufferScheduler {
 public:
  LumoSocketBufferScheduler();
  ~LumoSocketBufferScheduler();

  // The bytes taken, or -1 for a loop outside the pool or a bad descriptor. When not all are taken,
  // the driver's BlockSocketWrite is called before this returns and its SocketCanWrite follows.
  int AddSocketDataToBuffer(base::MessageLoop* loop, int fd, TeskL2SocketDriver* driver,
                            uint64_t connection_id, uint32_t stream_id, int socket_type,
                            const iovec* iov, int iov_count);
  // The stream takes data again.
  void dataSendCanWrite(base::MessageLoop* loop, int fd);
  // Drops what is unsent and calls nobody. Any thread may call it, also from inside a drain.
  bool CloseFdBuffer(base::MessageLoop* loop, int fd);

  bool IsFdBufferEmpty(base::MessageLoop* loop, int fd);
  int GetAvaliableWriteBufferSize(base::MessageLoop* loop, int fd);
  // -1 for a loop outside the pool.
  int GetConsumedWriteBufferSize(base::MessageLoop* loop, int fd);
  int GetThreadBufferIndexByMessageLoop(base::MessageLoop* loop) const;
  LumoSocketBufferPool* GetSocketBufferPool() { return &buffer_pool; }

  // The drain, on the protocol thread. It holds no lock while it calls the driver.

  void StartSendBufferedData(int buffer_index, int fd);
  // The bytes written or dropped.
  int SendFdRingBuffer(int fd, FdRingBuffer* entry);
  int SendNode(int fd, LumoSocketBufferNode* const* nodes, int count);
  // `entries` has a pointer for every descriptor number.
  void SendThreadTringBuffers(FdRingBuffer** entries);

 private:
  class Drain;

  void PostDrain(base::MessageLoop* loop, int buffer_index, int fd);

  LumoSocketBufferPool buffer_pool;
  const std::unique_ptr<LumoSocketBuffer> socket_buffer;
};
