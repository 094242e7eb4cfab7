#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/appSocket/socket/lumo_base_socket.h"

class DatagramFrame;
class UdpConnectionInfo;
struct AppSocketConnectInfo;

// A socket that exchanges datagrams with any number of remotes, each over a stream of its own.
// Either end opens that stream with its first send. The streams may be on different protocol
// threads; ownership and threads are otherwise those of LumoBaseSocket.
class LumoDatagramSocket : public LumoBaseSocket {
 public:
  LumoDatagramSocket(LumoSocketManager* manager, int domain, int type, int protocol);
  ~LumoDatagramSocket() override;

  // Also reports where the remote wants a proxy to send the datagram. Any output may be null.
  int RecvFromWithProxy(void* buffer, size_t length, unsigned flags, sockaddr* from,
                        socklen_t* from_length, sockaddr* proxy, socklen_t* proxy_length);

  // From the manager, on the node's loop. The first takes a stream that a peer has opened, or
  // closes it when its source endpoint is in use by another connection.
  void AddConnectionInfoForUDP(net::TeskQuicDataStream* stream, lumoSocketNode* node,
                               const AppSocketConnectInfo& info);
  void OnUdpDataIn(lumoSocketNode* node, uint64_t connection_id, uint32_t stream_id,
                   int available_count);

  // LumoBaseSocket:
  using LumoBaseSocket::GetMessageLoop;
  using LumoBaseSocket::GetStreamId;
  int Send(const void* data, size_t length, int flags) override;
  int SendTo(const void* data, size_t length, unsigned flags, sockaddr* to,
             socklen_t to_length) override;
  // Each entry of the message is a datagram of its own.
  int SendMsg(const msghdr* message, int flags) override;
  // Discards a datagram that is not from the connected remote, and then returns 0.
  int Recv(void* buffer, size_t length, int flags) override;
  int RecvFrom(void* buffer, size_t length, unsigned flags, sockaddr* from,
               socklen_t* from_length) override;
  int RecvMsg(msghdr* message, int flags) override;
  // A send without a destination goes to the connected remote.
  base::MessageLoop* GetMessageLoop(int purpose, const sockaddr* to, socklen_t to_length) override;
  int GetAvailableDataCount() override;
  int GetAvaliableWriteBufferSize() override;
  void RecvDataToBuffer() override {}
  int Connect(const sockaddr* address, socklen_t length) override;
  int Listen(int backlog) override;
  // The remote must have a stream.
  int GetStreamId(const net::IPEndPoint& remote) override;
  bool CanClose() override;
  // Over the open remotes' send rings.
  uint64_t UnsentBytes() const override;
  void DropReceived() override;
  int CloseSocket() override;
  void dataSendCanWrite(uint64_t connection_id, uint32_t stream_id) override;
  void BlockSocketWrite(uint64_t connection_id, uint32_t stream_id) override;
  void SocketCanWrite(uint64_t connection_id, uint32_t stream_id) override;
  void SocketBufferSendDone(uint64_t connection_id, uint32_t stream_id) override;
  void OnClosedStream(uint64_t connection_id, uint32_t stream_id) override;
  void ConnectionReset(uint64_t connection_id, uint32_t stream_id) override;
  void OnConnectionTimeoutNotify(uint64_t connection_id, uint32_t stream_id) override;
  void SocketIFUPNotify(uint64_t connection_id) override;

  // Remotes whose streams have closed and whose datagrams have all been taken.
  size_t kept_closed_remotes();
  // What the remote's held datagrams are charged with; 0 for a remote that the socket has not.
  uint32_t buffered_bytes(const net::IPEndPoint& remote);

 private:
  using Record = std::shared_ptr<UdpConnectionInfo>;
  struct ReceiveRequest;

  // A frame that its stream took only in part. Only the stream's loop touches it.
  struct HeldFrame {
    std::string bytes;
    size_t sent = 0;
  };

  // Sets the socket error, and returns -1.
  int Fail(int error);

  // Sending.

  bool ConnectedAddress(sockaddr* address);
  Record BindNewStream(const net::IPEndPoint& local, const net::IPEndPoint& remote);
  // These two run on the node's loop.
  Record FindOrOpenStream(lumoSocketNode* node, const net::IPEndPoint& local,
                          const net::IPEndPoint& remote);
  net::TeskQuicDataStream* SendUdpConnectionReq(lumoSocketNode* node, const net::IPEndPoint& local,
                                                const net::IPEndPoint& remote);
  int UdpSend(const void* data, size_t length, const Record& record);
  // These two return the size of the frame once it is sure to leave, else 0 or -1.
  int BufferFrame(const DatagramFrame& frame, UdpConnectionInfo& record);
  int WriteFrame(const DatagramFrame& frame, UdpConnectionInfo& record);
  int FailOnClosedStream(const UdpConnectionInfo& record);

  // Write readiness.

  // True once the whole frame has been written.
  bool WriteRest(HeldFrame& frame, UdpConnectionInfo& record);
  // False when the stream has closed meanwhile.
  bool HoldFrame(HeldFrame frame, const UdpConnectionInfo& record);
  // True, with the writable event cleared, when the record has a held frame.
  bool BlockBehindHeldFrame(const UdpConnectionInfo& record);
  std::shared_ptr<HeldFrame> FirstHeldFrame(const UdpConnectionInfo& record);
  bool FinishHeldFrame(HeldFrame& frame, UdpConnectionInfo& record);
  void DeleteBlockingPacket(StreamKey key);
  void NotifyWritable(StreamKey key, bool writable);
  std::optional<int> SendRingRoom();
  std::optional<int> StreamRoom();

  // Fetching, on the record's loop. Only the first may be called elsewhere.

  void PostFetch(const Record& record);
  void RetryFetchLater(const Record& record);
  // True when it moved a datagram. The last ones, of a stream that has closed, pass every limit.
  bool RecvUdpDataToBuffer(const Record& record, bool last = false);
  bool AdmitOrSuspend(const Record& record, int length);
  bool FetchAdmitted(const Record& record, TeskL2SocketDriver& driver, int length, bool last);
  // False when the connection's bound refused the stream.
  bool FetchLastDatagrams(const Record& record);

  // Receiving. From the second on, the caller holds recv_lock_ and `record` heads the queue.

  int Receive(ReceiveRequest request);
  int ReceiveFromRecord(const Record& record, const ReceiveRequest& request);
  int ReadUdpData(const Record& record, const ReceiveRequest& request);
  int PeekUdpData(const Record& record, const ReceiveRequest& request);
  int InnerRecvFrom(const Record& record, const ReceiveRequest& request);
  int RetrieveAddrInfoFromConnInfo(const UdpConnectionInfo& record, const ReceiveRequest& request);
  const net::IPEndPoint& ReportedSource(const UdpConnectionInfo& record,
                                        const ReceiveRequest& request) const;

  // The receive queue. These take udp_conn_lock_.

  Record FirstQueued();
  // False when the record has been removed meanwhile.
  bool PopQueued(const Record& record);
  void RecvBufferStateNotify(const net::IPEndPoint& remote);

  // The records. These take udp_conn_lock_.

  Record GetConnInfoByAddr(const net::IPEndPoint& remote);
  Record GetConnInfoByStreamId(uint64_t connection_id, uint32_t stream_id);
  // Returns what the maps held.
  std::vector<Record> ClearAllConnectionRecords();

  // For these the caller holds udp_conn_lock_. It passes an open record that was taken out to
  // Retire, after it has let go of the lock.

  bool ValidateParameters(net::TeskQuicDataStream* stream, lumoSocketNode* node,
                          const AppSocketConnectInfo& info);
  bool MayAdmit(const AppSocketConnectInfo& info) const;
  [[nodiscard]] std::vector<Record> AddConnInfo(const Record& record);
  Record DeleteConnInfoByAddr(const net::IPEndPoint& remote);
  Record DeleteConnInfoByStreamId(StreamKey key);
  void Unlink(const UdpConnectionInfo& record);
  bool IsLinked(const UdpConnectionInfo& record) const;
  void Enqueue(const Record& record);
  void RefreshReadable(const net::IPEndPoint& remote);
  void DeletePendingPacket(const UdpConnectionInfo& record);
  void ClearBlockingList();

  base::MessageLoop* GetProtocolRunTime(const net::IPEndPoint& host,
                                        const net::IPEndPoint& remote) const;
  base::MessageLoop* LoopForSend(const sockaddr* to, socklen_t to_length);
  base::MessageLoop* LoopForReceive();
  base::MessageLoop* LoopWithoutRecord(const net::IPEndPoint& remote) const;

  // Closed remotes. Once a closed record has nothing left to read, only its remote is kept, so that
  // a send to it still fails, up to `system:closed_remote_limit` of them, the oldest forgotten
  // first. A send to a forgotten remote is one to a remote never seen.

  // A remote whose stream the peer refused, for room say, is not kept: a later send tries again.
  void ForgetIfDrained(const Record& record, bool refused = false);
  // Whether the peer refused the record's stream rather than closed it. On the stream's loop, while
  // the stream is still bound.
  static bool RefusedByPeer(const UdpConnectionInfo& record);
  base::MessageLoop* ClosedRemoteLoop(const net::IPEndPoint& remote);
  // The caller holds udp_conn_lock_ for these.
  void KeepClosedRemote(const UdpConnectionInfo& record);
  void ForgetClosedRemote(const std::string& remote);

  // Closing.

  // The record, if it was open until now. It stays in the maps, and what it holds can be read.
  Record SetStreamCloseState(StreamKey key);
  // False when the record was closed already.
  bool StopSending(UdpConnectionInfo& record);
  void Retire(const Record& record);
  void OnSendRingGone();

  // Held while a stream is looked for and opened, on protocol threads only.
  kry::Mutex bind_stream_lock_;

  // Guards the containers. A record is in both maps or in neither.
  mutable kry::Mutex udp_conn_lock_;
  std::unordered_map<std::string, Record> udp_remote_stream_map_;
  std::unordered_map<StreamKey, Record> udp_stream_remote_map_;
  std::unordered_map<StreamKey, std::list<std::shared_ptr<HeldFrame>>> udp_blocking_list_map_;
  // The receive queue, oldest first: an entry for each fetched datagram, and one for each stream
  // that waits to be read directly. The socket is readable while it has entries.
  std::list<Record> udp_data_stream_id_list_;
  struct ClosedRemote {
    std::string remote;
    base::MessageLoop* loop;
  };
  std::list<ClosedRemote> closed_remotes_;  // Oldest first.
  std::unordered_map<std::string, std::list<ClosedRemote>::iterator> closed_remote_index_;
};
