#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/appSocket/socket/lumo_base_socket.h"
#include "common/appSocket/socket/withheld_credit.h"
#include "include/orvel/concurrent_queue.h"
#include "include/orvel/tf_ring_buffer.h"

struct AppSocketConnectInfo;
class LumoSocketBufferPool;
struct iov_node;

// A byte-stream socket over one stream of a layer-2 connection, or a listener for such streams.
// Owner and threads are the base class's.
//
// By default a send is copied into the scheduler's ring and a read comes from the socket's own
// ring, which the protocol thread fills. With system:buffer_tcp or system:fetch_tcp off they use
// the stream directly, on its loop; whatever is still in a ring then goes first.
class LumoStreamSocket : public LumoBaseSocket {
 public:
  static constexpr int kFetchSize = 1500;

  LumoStreamSocket(LumoSocketManager* manager, int domain, int type, int protocol);
  ~LumoStreamSocket() override;

  // LumoBaseSocket:
  int Send(const void* data, size_t length, int flags) override;
  int SendTo(const void* data, size_t length, unsigned flags, sockaddr* to,
             socklen_t to_length) override;
  int SendMsg(const msghdr* message, int flags) override;
  void dataSendCanWrite(uint64_t connection_id, uint32_t stream_id) override;

  int Recv(void* buffer, size_t length, int flags) override;
  int RecvFrom(void* buffer, size_t length, unsigned flags, sockaddr* from,
               socklen_t* from_length) override;
  int RecvMsg(msghdr* message, int flags) override;
  void RecvDataToBuffer() override;
  // The nodes in the ring; without fetching, 1 when there is anything to read.
  int GetAvailableDataCount() override;
  bool IsClosingOrTimeWaitWithEmptyRecvBuf() override;
  void OnClosedStream(uint64_t connection_id, uint32_t stream_id) override;

  int Listen(int backlog) override;
  int Accept(std::shared_ptr<LumoBaseSocket>* accepted) override;
  int CheckAcceptPendingSize() override { return static_cast<int>(accept_list_.Size()); }
  int CloseSocket() override;
  using LumoBaseSocket::GetStreamId;
  int GetStreamId(const net::IPEndPoint& /*remote*/) override { return GetStreamId(); }

  // The bytes that wait in the stream. Never waits for the protocol thread.
  int GetAvailableDriverDataCount() const;

  // For the manager, on the stream's loop.

  // Queues a socket for the stream. Its data stays in the stream until the socket is accepted.
  // A stream that ended while it waited for a listener comes as the bytes that it left, with their
  // charge, and the socket then holds them and the end. False when none was queued.
  bool PrepareInComingStreamOnListen(lumoSocketNode* node, const AppSocketConnectInfo& record,
                                     uint64_t connection_id, uint32_t stream_id, int available,
                                     const std::string* ended_bytes = nullptr,
                                     WithheldCredit* ended_charge = nullptr);
  bool CheckPendingListDuplic(StreamKey key);
  // For a stream that has closed. False when no socket was waiting for it.
  bool DeletePendingListItem(StreamKey key);

 private:
  using Handle = std::shared_ptr<LumoStreamSocket>;

  // Null unless the stream is open and still this socket's. On its loop.
  net::TeskQuicDataStream* OwnStream() const;
  bool OnOwnLoop() const;

  // Sending.

  int SendBuffered(TeskL2SocketDriver* driver, const iovec& data);
  int SendDirect(TeskL2SocketDriver* driver, const iovec& data);

  // Receiving, on the reader's thread. The first takes recv_lock_ for the others.

  int Receive(std::span<const iovec> buffers, int flags);
  int PeekSocketData(std::span<const iovec> buffers) const;
  int ReadSocketData(char* buffer, int length);
  void RecvBufferEmptyStateNotify();
  void ResumeFetch();

  // Receiving, on the stream's loop.

  int InnerRecv(std::span<const iovec> buffers, int flags);
  bool AdmitFetch();
  void RetryFetchLater();
  int FetchNode();
  void PushNode(std::unique_ptr<iov_node> node, int length);
  void RecvBufferStateNotify();
  void FinishStreamClose();
  void TakeLastBytes(net::TeskQuicDataStream& stream);
  // Once the last bytes are read or dropped.
  void ForgetLastBytes();
  LumoSocketBufferPool& pool() const;

  // Listening.

  Handle TakePendingSocket();
  bool AcceptNewSocket(const Handle& socket);
  void UpdateAcceptEvt(bool pushed);

  // Of an incoming socket.

  bool AdoptStream(lumoSocketNode* node, StreamKey key);
  void AdoptEndedStream(lumoSocketNode* node, StreamKey key, const std::string& bytes,
                        WithheldCredit& charge);
  void CatchUpAfterAccept();
  static void DropUnaccepted(const Handle& socket);
  void ReturnDescriptor();

  // The protocol thread pushes; the reader, under recv_lock_, pops.
  TFRingBuffer<iov_node*> tcp_recv_ring_buff_;
  // The node of the closed stream's last bytes, the last of the ring, until it is read; it is
  // charged beyond its bytes with this much, and keeps its bytes' credit back.
  std::atomic<iov_node*> last_bytes_ = nullptr;
  uint64_t last_bytes_overhead_ = 0;
  WithheldCredit withheld_;
  // The pool refused the last fetch, and the next read asks for another.
  std::atomic<bool> recv_fetch_paused_ = false;
  // Makes looking at the ring or the accept list, and publishing the readable event, one step.
  kry::Mutex recv_evt_lock_;
  kry::Mutex listen_lock_;
  kry::concurrent::Queue<Handle> accept_list_{socket_lock_};

  // These belong to the stream's loop.
  bool fetch_retry_posted_ = false;
  bool direct_send_blocked_ = false;
  // A read can close the stream. The close is finished after the read, to keep the bytes in order.
  bool reading_ = false;
  bool close_pending_ = false;
  net::TeskQuicDataStream* closed_stream_ = nullptr;  // Valid until the current task ends.
};
