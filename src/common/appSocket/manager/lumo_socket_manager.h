#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/callback.h"
#include "common/SharedOutInterface/app_socket_connect_info.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_manager_if.h"
#include "common/appSocket/agent/descriptor_pool.h"
#include "common/appSocket/socket/stream_key.h"
#include "common/appSocket/socket/withheld_credit.h"
#include "include/orvel/mutex.h"
#include "net/base/ip_endpoint.h"
#include "net/quic/connection/judged_frames.h"

namespace base {
class MessageLoop;
}
namespace kry {
class semaphore;
}

class LumoBaseSocket;
class LumoSocketBufferPool;
class LumoSocketBufferScheduler;
class LumoSocketSelectHelper;
class LumoStreamSocket;
class lumoSocketBase;
struct SELECT_PARAM;

// Joins sockets to the streams of layer-2 connections and to local ports, and hands each stream
// event to its socket. Its tables hold descriptors, never sockets. Owned by the socket system of a
// device or app server, for good. Any thread, except for the events of LumoSocketManagerIf.
class LumoSocketManager : public LumoSocketManagerIf {
 public:
  // Becomes the socket manager of the layer-2 `registry`, which must have no node yet.
  LumoSocketManager(std::string port_name, lumoSocketBase* registry);
  LumoSocketManager(const LumoSocketManager&) = delete;
  LumoSocketManager& operator=(const LumoSocketManager&) = delete;
  virtual ~LumoSocketManager();

  const std::string& port_name() const { return port_name_; }
  lumoSocketBase* GetLumoSocketBase() const { return lumo_socket_base_; }
  // Never null.
  LumoSocketBufferScheduler* GetSocketBufferScheduler() const { return buffer_scheduler_.get(); }
  LumoSocketBufferPool* GetSocketBufferPool() const { return buffer_pool_; }

  // Sockets.

  // The descriptor of a new socket in the descriptor table, or -1.
  int CreateSocket(int domain, int type, int protocol);
  // For a descriptor that the caller holds. The socket is not in the table.
  std::shared_ptr<LumoBaseSocket> CreateSocket(int fd, int domain, int type, int protocol);
  // A descriptor for a socket that the peer of a connection causes to be made: an accepted stream
  // socket or a datagram remote. The peers share a part of the pool.
  PeerDescriptor TakePeerDescriptor(uint64_t connection_id);
  size_t PeerDescriptorCount(uint64_t connection_id) const;
  // Whose even part of the peers' share a connection's sockets count against.
  uint64_t PeerOf(uint64_t connection_id) const;
  // The stream socket for an incoming connection, at a descriptor from TakePeerDescriptor; empty
  // when there is none. Whoever drops it without entering it in the table gives `fd` back.
  std::shared_ptr<LumoBaseSocket> CloneSocket(const LumoBaseSocket* listener, int fd);
  // A datagram socket that binds a port takes at once what waits for it.
  int Bind(const std::shared_ptr<LumoBaseSocket>& socket, const sockaddr* address,
           socklen_t length);
  // The listener takes at once the connects that wait for its port.
  void AddListenSocketMap(uint16_t port, int fd);
  void RemoveSocket(const std::shared_ptr<LumoBaseSocket>& socket);
  void RemoveSocketByPort(int fd, uint16_t port);

  // Empty when there is none.
  std::shared_ptr<LumoBaseSocket> GetSocketInfor(int fd) const;
  std::shared_ptr<LumoBaseSocket> GetSocketInforByPort(uint16_t port) const;
  std::shared_ptr<LumoBaseSocket> GetLumoBaseSocket(uint64_t connection_id,
                                                    uint32_t stream_id) const;

  // The self address of the node that leads to each host. Once there is one, the sockets bound
  // from then on read every remote address as a host id.
  void AddHostIp(uint32_t host_id, const net::IPEndPoint& address);
  bool GetHostIp(uint32_t host_id, net::IPEndPoint& address) const;
  bool has_host_table() const { return host_addr_flag_; }

  // Connect records refused because they named a source that their connection cannot speak for.
  uint64_t refused_claims() const { return refused_claims_; }

  // Streams.

  // Also drops the stream's connect record.
  void AddConnectionSocketInfoMap(int fd, uint64_t connection_id, uint32_t stream_id);
  // Leaves another descriptor's entry alone.
  void RemoveConnectionSocketInfoMap(int fd, uint64_t connection_id, uint32_t stream_id);
  // Enters a connecting socket under its stream map key. Always 0.
  int OnSocketConnect(int fd);
  // The record of a stream that no socket has taken yet, or empty.
  std::shared_ptr<AppSocketConnectInfo> GetSocketConnectionCtrlInfor(uint64_t connection_id,
                                                                     uint32_t stream_id) const;
  void RemoveSocketConnectionCtrlInfor(uint64_t connection_id, uint32_t stream_id);
  // Each layer-2 connection keeps at most system:connect_record_limit records that wait, and as
  // many whose socket waits to be accepted. What is beyond is dropped and counted here.
  size_t ConnectRecordCount(uint64_t connection_id) const;
  uint64_t dropped_connect_records() const { return dropped_connect_records_.load(); }
  // Why a connect record is not served.
  enum class Refusal {
    kUnreachable,  // It names a stream that the peer cannot have opened.
    kNoRoom,       // Among the peer's open streams.
    kTooManyWaiting,
    kTooManyQueued,
    kBeyondShare,  // Of the descriptors that peers share.
    kClaim,        // It names an endpoint that its connection cannot speak for.
    kNotAdmitted,  // By the datagram socket on its port.
  };
  // The one way a record is refused, before its stream has arrived or after: drops the record,
  // counts it and logs it at a limited rate. Unless the stream is one that the peer cannot have
  // opened, it is reset by id through the session, so that the peer's socket fails instead of
  // waiting for an answer that never comes. On the protocol thread of `node`.
  void RefuseConnectRecord(lumoSocketNode* node, const AppSocketConnectInfo& record, Refusal why);

  // LumoSocketManagerIf:
  bool AddSocketConnectionCtrlInfor(lumoSocketNode* node,
                                    std::shared_ptr<AppSocketConnectInfo> record) override;
  void OnSocketDataAvailable(lumoSocketNode* node, uint32_t stream_id) override;
  void onDataIn(lumoSocketNode* node, net::TeskQuicDataStream* stream, int available,
                void* delegate_data) override;
  void dataSendCanWrite(uint64_t connection_id, uint32_t stream_id) override;
  void OnClosedStream(uint64_t connection_id, uint32_t stream_id) override;
  void OnConnectionTimeoutNotify(uint64_t connection_id, uint32_t stream_id) override;
  void ConnectionReset(uint64_t connection_id, uint32_t stream_id) override;
  void ClearConnectionCtrlInforWithoutStream(uint64_t connection_id) override;
  void BlockSocketWrite(uint64_t connection_id, uint32_t stream_id) override;
  void SocketCanWrite(uint64_t connection_id, uint32_t stream_id, int fd) override;
  void SocketBufferSendDone(uint64_t connection_id, uint32_t stream_id) override;

  // Tells every bound datagram socket.
  void SocketIFUPNotify(uint64_t connection_id);

  // Runs `work`, which signals `done` itself, if the descriptor still has a socket, and otherwise
  // only signals. `done` may be null.
  void SocketCallback(int fd, const base::Closure& work, kry::semaphore* done);

  int DoSelect(int nfds, SELECT_PARAM* param);
  int DoSelectCancel(int fd, base::MessageLoop* loop);

 private:
  using PortTable = std::unordered_map<uint16_t, int>;

  std::shared_ptr<LumoBaseSocket> CreateSocketObject(int domain, int type, int protocol);
  std::shared_ptr<LumoBaseSocket> innerCreateSocket(int fd, int domain, int type, int protocol);
  void SetSocketInfo(LumoBaseSocket& socket);
  // The caller holds port_lock_. 0 when every port is taken.
  uint16_t GetFreeLocalPort();
  int BindPort(LumoBaseSocket& socket, const sockaddr* address, socklen_t length);

  void handleDataInWithSocket(LumoBaseSocket& socket, lumoSocketNode* node,
                              net::TeskQuicDataStream* stream, int available);
  void handleDataInWithoutSocket(lumoSocketNode* node, StreamKey key, int available,
                                 std::shared_ptr<AppSocketConnectInfo> record);
  // A stream whose bytes no socket reads yet: they stay in it, but leave the connection's window
  // to the other streams.
  static void LeaveWaiting(lumoSocketNode* node, uint32_t stream_id, net::SocketWait wait);
  // Offers each record that waits for `port` again, on its connection's thread.
  void OfferWaitingFor(uint16_t port);
  // On the thread of the connection that has the id when the task runs.
  void PostOfferWaiting(StreamKey key);
  void OfferWaiting(StreamKey key);
  // For a stream that ends while its socket waits to be accepted: a socket that has received
  // something keeps it, and the end, until the application accepts it. True when it does.
  bool KeepUnaccepted(StreamKey key);
  // The same for a connect that waits for a listener: its record keeps the bytes and the end, for
  // a listener that appears. True when it does.
  bool KeepWaiting(StreamKey key);
  // The same for a stream that ends before its record comes: what it received waits for the
  // record. True when it does.
  bool KeepBeforeRecord(StreamKey key);
  struct EndedStream;
  // A copy of what the ended stream `key` left, charged as a socket would hold it; null when it
  // was reset for a cause or left nothing.
  std::unique_ptr<EndedStream> CopyEnded(StreamKey key) const;
  // Takes the record that comes for a stream kept by KeepBeforeRecord. True when it did.
  bool TakeRecordOfEnded(lumoSocketNode* node, std::shared_ptr<AppSocketConnectInfo>& record);
  std::unique_ptr<EndedStream> TakeEnded(StreamKey key);
  bool IsQueued(StreamKey key) const;
  // Resets the socket that has the stream of a new record.
  void EvictOwner(lumoSocketNode* node, const AppSocketConnectInfo& record);
  void OfferToListener(lumoSocketNode* node, const AppSocketConnectInfo& record, int available);
  // Stores the record unless its connection has too many waiting already. A record that a
  // listener can take at once is let in, since it will not wait.
  bool StoreConnectRecord(std::shared_ptr<AppSocketConnectInfo> record, bool servable);
  // False when the connection has too many sockets waiting to be accepted; the record is dropped.
  bool MayQueueFor(lumoSocketNode* node, const AppSocketConnectInfo& record);
  // `ended`: its socket has taken a stream that had ended, with all that it left.
  void MarkQueued(StreamKey key, bool ended);
  // Drops the record if it waits while too many others do. True when it did.
  bool TrimWaiting(StreamKey key);
  bool HasListener(uint16_t port) const;
  // Whether a socket on the record's port would take its stream: a listener, or a bound datagram
  // socket.
  bool HasTaker(const AppSocketConnectInfo& record) const;
  void OfferToDatagramSocket(lumoSocketNode* node, const AppSocketConnectInfo& record,
                             int available);
  std::shared_ptr<LumoStreamSocket> CheckInComingListenStream(
      const AppSocketConnectInfo& record) const;
  // True when a socket was taken off an accept list.
  bool DeleteUnacceptedSocket(StreamKey key);
  // The socket that the stream itself names. On the stream's loop.
  std::shared_ptr<LumoBaseSocket> FindDelegate(StreamKey key) const;

  const std::string port_name_;
  lumoSocketBase* const lumo_socket_base_;

  mutable kry::Mutex host_lock_;
  std::unordered_map<uint32_t, net::IPEndPoint> host_table_;
  std::atomic<bool> host_addr_flag_ = false;
  std::atomic<uint64_t> refused_claims_ = 0;

  mutable kry::Mutex stream_table_lock_;
  std::unordered_map<StreamKey, int> stream_table_;
  PortTable listen_table_;

  // What a connect that waits for a listener received before its stream ended, charged to its
  // connection's bound on what its streams hold until a socket takes it or it is dropped.
  struct EndedStream {
    EndedStream() = default;
    EndedStream(const EndedStream&) = delete;
    EndedStream& operator=(const EndedStream&) = delete;
    ~EndedStream() { charge.ReleaseHeld(); }

    std::string bytes;
    WithheldCredit charge;
  };
  // Streams that ended before their records, each connection's within the bound on its records.
  std::map<StreamKey, std::unique_ptr<EndedStream>> ended_before_record_;
  struct ConnectRecord {
    std::shared_ptr<AppSocketConnectInfo> info;
    bool queued = false;  // Its socket waits in an accept list.
    bool kept = false;    // And has kept what it received after its stream ended.
    std::unique_ptr<EndedStream> ended = nullptr;  // Its stream ended before a listener took it.
  };
  struct RecordCounts {
    size_t waiting = 0;
    size_t queued = 0;
  };
  using ConnectRecords = std::map<StreamKey, ConnectRecord>;
  // The caller holds connect_record_lock_.
  ConnectRecords::iterator EraseConnectRecord(ConnectRecords::iterator record);

  mutable kry::Mutex connect_record_lock_;
  ConnectRecords connect_records_;
  std::unordered_map<uint64_t, RecordCounts> connect_record_counts_;
  std::atomic<uint64_t> dropped_connect_records_ = 0;

  mutable kry::Mutex port_lock_;
  PortTable host_port_infor_map_;
  uint16_t last_local_port_ = 1;

  const std::unique_ptr<LumoSocketBufferScheduler> buffer_scheduler_;
  LumoSocketBufferPool* const buffer_pool_;
  const std::unique_ptr<LumoSocketSelectHelper> select_helper_;
};
