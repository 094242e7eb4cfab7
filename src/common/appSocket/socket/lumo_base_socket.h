#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/callback.h"
#include "base/location.h"
#include "base/memory/weak_ptr.h"
#include "base/time/time.h"
#include "common/SharedOutInterface/work_mode.h"
#include "common/appSocket/api/lumo_socket_types.h"
#include "common/appSocket/poll/socket_poller.h"
#include "common/appSocket/socket/socket_base_object.h"
#include "common/appSocket/socket/stream_key.h"
#include "include/orvel/mutex.h"
#include "net/base/ip_endpoint.h"

namespace net {
class TeskQuicDataStream;
}

class LumoSocketManager;
class SocketEvtObserverInterface;
class TeskL2SocketDriver;
class lumoSocketNode;
struct AppSocketConnectInfo;

// One value at a time; they are single bits so that groups can be tested.
enum SOCKET_STATUS : uint32_t {
  SOCKET_UNATTACHED = 0,
  SOCKET_CREATED = 1,  // Also an incoming socket that waits to be accepted.
  SOCKET_CONNECTED = 2,
  SOCKET_LISTENING = 4,
  SOCKET_CLOSE_WAITING = 16,  // The stream has closed.
  SOCKET_CONN_TIMEOUT = 32,
  SOCKET_TIME_WAIT = 128,  // The application has closed it, and buffered data is still leaving.
};

// What stream and datagram sockets share: identity, state, options and readiness. Always held by
// shared_ptr: by the descriptor table or a listener's accept list, and by each running call. Any
// thread, unless a method says otherwise; docs/architecture.md has the threads and the lock order.
class LumoBaseSocket : public SocketBaseObject,
                       public std::enable_shared_from_this<LumoBaseSocket> {
 public:
  // The first argument of GetMessageLoop.
  static constexpr int kLoopForSend = 1;
  static constexpr int kLoopForReceive = 2;

  // The manager may be null until the socket is bound.
  LumoBaseSocket(LumoSocketManager* manager, int domain, int type, int protocol);
  ~LumoBaseSocket() override;

  // Data. None of these waits for room or data: 0 means that there is none now, and -1 comes with
  // the socket error set. With the matching buffer or fetch parameter off the agent calls them on
  // the loop that GetMessageLoop names, and not at all when it names none.

  virtual int Send(const void* data, size_t length, int flags) = 0;
  virtual int SendTo(const void* data, size_t length, unsigned flags, sockaddr* to,
                     socklen_t to_length) = 0;
  virtual int SendMsg(const msghdr* message, int flags) = 0;
  virtual int Recv(void* buffer, size_t length, int flags) = 0;
  virtual int RecvFrom(void* buffer, size_t length, unsigned flags, sockaddr* from,
                       socklen_t* from_length) = 0;
  virtual int RecvMsg(msghdr* message, int flags) = 0;
  virtual base::MessageLoop* GetMessageLoop(int purpose, const sockaddr* to, socklen_t to_length);
  // Above 0 when there is something to read; not a byte count.
  virtual int GetAvailableDataCount() = 0;
  // The same, or a listener's pending connections.
  int GetAvailableDataSize();
  virtual int GetAvaliableWriteBufferSize();
  // On the stream's loop.
  virtual void RecvDataToBuffer() = 0;

  // Connections. The base forms of Connect and of closing are the stream socket's.

  virtual int Connect(const sockaddr* address, socklen_t length);
  virtual int Listen(int backlog) = 0;
  // The descriptor of `*accepted`, which is in the descriptor table by then, or -1.
  virtual int Accept(std::shared_ptr<LumoBaseSocket>* accepted);
  virtual int CheckAcceptPendingSize() { return 0; }
  virtual int GetStreamId(const net::IPEndPoint& remote) = 0;
  virtual bool CanClose();
  // Called once, by the agent, while the descriptor still names the socket.
  virtual int CloseSocket();

  // Events from the manager, on the stream's loop. BlockSocketWrite comes on the sender's thread.

  virtual void dataSendCanWrite(uint64_t connection_id, uint32_t stream_id) = 0;
  virtual void BlockSocketWrite(uint64_t connection_id, uint32_t stream_id);
  virtual void SocketCanWrite(uint64_t connection_id, uint32_t stream_id);
  virtual void SocketBufferSendDone(uint64_t connection_id, uint32_t stream_id);
  virtual void OnClosedStream(uint64_t connection_id, uint32_t stream_id);
  virtual void ConnectionReset(uint64_t connection_id, uint32_t stream_id);
  virtual void OnConnectionTimeoutNotify(uint64_t connection_id, uint32_t stream_id);
  virtual void SocketIFUPNotify(uint64_t connection_id);

  // State.

  SOCKET_STATUS GetSocketStatus() const { return socket_status_; }
  void SetSocketStatus(SOCKET_STATUS status) { socket_status_ = status; }
  // In one step, so that a close on another thread is never undone. False when closing or in
  // time-wait.
  bool SetSocketStatusUnlessClosing(SOCKET_STATUS status);
  void SetSocketListening() { SetSocketStatusUnlessClosing(SOCKET_LISTENING); }
  void SetSocketTimeWait() { SetSocketStatusUnlessClosing(SOCKET_TIME_WAIT); }
  bool IsClosing() const { return socket_status_ & kClosingStates; }
  bool IsClosingOrTimeWait() const { return socket_status_ & (kClosingStates | SOCKET_TIME_WAIT); }
  virtual bool IsClosingOrTimeWaitWithEmptyRecvBuf() { return IsClosingOrTimeWait(); }
  bool IsListenSocket() const { return socket_status_ == SOCKET_LISTENING; }
  bool IsConnected() const;
  bool IsTcpSocket() const { return GetType() == SOCK_STREAM; }
  bool IsUdpSocket() const { return GetType() == SOCK_DGRAM; }
  bool IsOrvelProxySocket() const { return GetDomain() == kLumoProxyDomain; }
  bool IsNonblocking() const { return socket_opt_ & O_NONBLOCK; }
  bool IsBlocking() const { return !IsNonblocking(); }

  // The agent's steps of a close. The status cannot say whether the application has closed the
  // socket, because the stream may close before or after it does.

  void OnClosedByApplication();
  bool IsClosedByApplication() const { return closed_by_application_; }
  // For a close that waits for the send ring: the application reads no more, so what every stream
  // bound to the socket holds, and whatever comes on it, is dropped meanwhile and its window moves
  // on. That holds for a stream bound later too.
  void StopReading();
  // The same for what the socket itself has taken from its streams and holds unread. A stream
  // socket's fetched bytes were credited when it took them, and the last bytes of its one stream
  // go with the socket, whose close ends once that stream has; a datagram socket's last ones of a
  // closed stream keep their bytes out of the connection's window until they go.
  virtual void DropReceived() {}
  // Also for a close that waits for the send ring: once the peer has taken none of the unsent
  // bytes for kCloseWaitLimit, the socket's streams are reset, which ends the wait.
  void WatchClose();
  static constexpr base::TimeDelta kCloseWaitLimit = base::TimeDelta::FromSeconds(10);
  // The watch's check, which runs every kCloseCheckInterval on the socket's loop, and there only.
  void CheckCloseProgress();
  // On that loop: whether the watch has started and not yet ended.
  bool watching_close() const { return close_watch_loop_ != nullptr; }
  // Bytes that the application sent and that no stream has taken yet.
  virtual uint64_t UnsentBytes() const;
  // The clock of the watch; null restores the real one.
  static void SetCloseClockForTesting(base::TimeTicks (*now)());
  // True for the first caller only, who must then finish the close.
  bool ClaimClose() { return !close_claimed_.exchange(true); }
  // Sends the observers the closed event, and wakes every call that still waits on the socket.
  void NotifyClosed();

  // Identity.

  int GetSocketFd() const { return socket_fd_; }
  // Before the socket is shared.
  void SetSocketFd(int fd);
  int GetSocketDomain() const { return GetDomain(); }
  LumoSocketManager* GetSocketManager() const { return lumo_socket_manager_; }
  void SetSocketManager(LumoSocketManager* manager);
  void SetHostAddrFlag(bool translate) { host_addr_flag_ = translate; }

  net::IPEndPoint GetLocalAddress() const;
  void SetLocalAddress(const net::IPEndPoint& address);
  bool CheckLocalAddressInitialized() const { return local_addr_initialized_; }
  net::IPEndPoint GetRemoteAddress() const;
  void SetRemoteAddress(const net::IPEndPoint& address);
  std::optional<net::IPEndPoint> GetProxyServerAddr() const;
  void SetProxyServerAddr(const net::IPEndPoint& server);

  uint64_t GetQuicConnectionId() const { return quic_connection_id_; }
  uint32_t GetStreamId() const { return quic_stream_id_; }
  // Leaves the map key alone.
  void SetStream(uint64_t connection_id, uint32_t stream_id);
  StreamKey GetStreamMapKey() const;
  void SetStreamMapKey(StreamKey key);
  lumoSocketNode* GetLumoNode() const { return lumo_socket_node_; }
  void SetLumoNode(lumoSocketNode* node) { lumo_socket_node_ = node; }
  base::MessageLoop* GetMessageLoop() const { return runtime_thread_; }
  void SetMessageLoop(base::MessageLoop* loop) { runtime_thread_ = loop; }
  // On the stream's loop. Makes this socket the stream's delegate, held weakly, and the node's
  // driver its can-write listener. The socket keeps a weak pointer to each stream bound to it.
  void AttachToStream(net::TeskQuicDataStream* stream, lumoSocketNode* node);

  // Options and errors.

  uint32_t GetSocketOption() const { return socket_opt_; }
  // Adds the bits.
  void SetSocketOption(uint32_t bits) { socket_opt_ |= bits; }
  int Fcntl(int command, long argument);
  int Ioctl(int request, va_list arguments);
  int SetSockOpt(int level, int name, const void* value, socklen_t length);
  int GetSockOpt(int level, int name, void* value, socklen_t* length);
  // Sets both SO_ERROR and the calling thread's errno.
  void SetSocketErrorInfor(int error);
  // Counts of 0 or less are ignored.
  void AddTxBytesCount(int count);
  void AddRxBytesCount(int count);

  // Readiness.

  // Tells the poller and the observers. A closing socket drops the event unless it is forced.
  void SocketEvtNotify(int event, int flag, bool force);
  // The same unforced, and then the event callback. The closed event goes to the callback only.
  void SocketEvtNotify(int event, int flag, const net::IPEndPoint& peer);
  // On the stream's loop. Fetches, but leaves the readable event to the caller or the fetch.
  void UpdateSocketCanReadEvt(int count);
  void UpdateSocketCanWriteEvt(bool writable);
  void NotifyAllSocketEvtObserver(int event, int flag);
  // Both return 0. An observer that comes after the close hears of it at once. Once the second has
  // returned, the observer hears nothing more.
  int AddSocketEvtObserver(const std::shared_ptr<SocketEvtObserverInterface>& observer);
  int RemoveSocketEvtObserver(const SocketEvtObserverInterface* observer);
  uint32_t GetPollerStatus() const { return socket_poller_.GetReadWritestatus(); }
  int doPoller(SockePollerSyncObject* waiter, uint32_t events);
  int RemovePoller(SockePollerSyncObject* waiter);
  int CancelPoller(base::MessageLoop* loop);
  void RegisterSocketEvtCallback(const SocketEvtCallback& callback);
  void CancelSocketEvtCallback();

 protected:
  // Work for a protocol thread. It may capture `this`: the socket is alive while it runs, and it is
  // skipped unless the descriptor table holds the socket by then. The socket must have a manager.
  void PostToLoop(const tracked_objects::Location& from_here, base::MessageLoop* loop,
                  base::Closure work, base::TimeDelta delay = {});
  // False when the work was skipped. On the loop itself it always runs, at once.
  bool RunOnLoopAndWait(const tracked_objects::Location& from_here, base::MessageLoop* loop,
                        base::Closure work);
  // For a protocol thread that may have ended the wait for buffered data. Posts the agent's
  // CloseAfterBufferEmpty if the application has closed this socket without blocking.
  void PostDeferredClose();

  // The node that carries traffic from `local` to `remote`, after host translation; null for none.
  lumoSocketNode* FindNode(const net::IPEndPoint& local, const net::IPEndPoint& remote) const;
  // Whether a peer that arrived through `node` may speak as `remote`: a send to `remote` without a
  // stream of its own would leave through that node.
  bool RoutesThrough(const net::IPEndPoint& remote, const lumoSocketNode& node) const;
  // Whether a connect record that arrived through `node` names only endpoints that its peer may
  // speak for: its source, and a proxy target that a host of the overlay answers for.
  bool MaySpeakFor(const AppSocketConnectInfo& record, const lumoSocketNode& node) const;
  bool GetHostIp(const net::IPEndPoint& remote, net::IPEndPoint& host) const;
  // These three run on the node's loop. The first gives null when no stream can be opened.
  net::TeskQuicDataStream* CreateSocketStream(lumoSocketNode* node);
  // False when the record could not be written.
  bool SendConnectRequestInfo(lumoSocketNode* node, const net::IPEndPoint& remote,
                              const net::IPEndPoint& local, StreamKey stream);
  void CloseAndDeleteStream(TeskL2SocketDriver* driver, uint32_t stream_id);
  // Null without a node.
  TeskL2SocketDriver* GetDriver() const;
  // Gives up a stream socket's send ring for good. True when that dropped data.
  bool CloseSendBuffer();

  // Guards the poller, the observers and a listener's accept list.
  kry::Mutex socket_lock_;
  kry::Mutex recv_lock_;
  kry::Mutex send_lock_;
  bool send_buffer_closed_ = false;  // Under send_lock_.

  std::atomic<bool> host_addr_flag_ = false;  // A remote address is a host id, to be translated.
  std::atomic<bool> connection_reset_ = false;
  // A stream socket's stream has closed or been reset, and its id may name another by now.
  std::atomic<bool> stream_released_ = false;
  std::atomic<int> available_data_count_ = 0;
  std::atomic<uint32_t> unreceived_buffer_size_ = 0;
  std::atomic<uint32_t> unsend_buffer_size_ = 0;  // What was dropped when the stream closed.
  std::atomic<uint32_t> tx_cnt_ = 0;
  std::atomic<uint32_t> rx_cnt_ = 0;

 private:
  static constexpr uint32_t kClosingStates = SOCKET_CLOSE_WAITING | SOCKET_CONN_TIMEOUT;

  struct Observer {
    const SocketEvtObserverInterface* identity;
    std::weak_ptr<SocketEvtObserverInterface> handle;
  };

  // A stream that has been bound to the socket, and the loop on which it may be touched.
  struct BoundStream {
    base::MessageLoop* loop;
    base::WeakPtr<net::TeskQuicDataStream> stream;
  };

  static constexpr base::TimeDelta kCloseCheckInterval = base::TimeDelta::FromSeconds(1);

  std::vector<BoundStream> BoundStreams() const;
  // On the stream's loop; the work runs only while the stream is alive and still this socket's.
  void PostToBoundStream(const BoundStream& bound, void (*work)(net::TeskQuicDataStream& stream));
  void ScheduleCloseCheck();
  void ResetBoundStreams();

  bool ConnectOnLoop(lumoSocketNode* node, const net::IPEndPoint& remote);
  // FindNode without its log line.
  lumoSocketNode* RouteFor(const net::IPEndPoint& local, const net::IPEndPoint& remote) const;
  bool IsOverlayHost(uint32_t host_id) const;
  timeval* TimeoutOption(int name);
  // The caller holds socket_lock_.
  void NotifyObserversLocked(int event, int flag);
  void ReplaceEvtCallback(SocketEvtCallback callback);
  bool IsInDescriptorTable() const;

  int socket_fd_ = 0;
  std::atomic<LumoSocketManager*> lumo_socket_manager_ = nullptr;
  std::atomic<TESK_SOCKET_WORK_MODE> work_mode_ = UE_CLIENT_MODE;
  std::atomic<SOCKET_STATUS> socket_status_ = SOCKET_UNATTACHED;
  std::atomic<bool> closed_by_application_ = false;
  std::atomic<bool> close_claimed_ = false;
  std::atomic<bool> connect_claimed_ = false;
  std::atomic<uint32_t> socket_opt_ = 0;
  std::atomic<int> socket_err_ = 0;
  std::atomic<bool> local_addr_initialized_ = false;
  std::atomic<uint64_t> quic_connection_id_ = 0;
  std::atomic<uint32_t> quic_stream_id_ = 0;
  std::atomic<lumoSocketNode*> lumo_socket_node_ = nullptr;
  std::atomic<base::MessageLoop*> runtime_thread_ = nullptr;

  // Guards the values below, which are too wide to be atomic. Nothing is called under it.
  mutable kry::Mutex settings_lock_;
  net::IPEndPoint self_;
  net::IPEndPoint remote_addr_;
  std::optional<net::IPEndPoint> proxy_server_addr_;
  StreamKey connection_stream_key_;
  timeval recv_timeout_{};
  timeval send_timeout_{};
  SocketEvtCallback evt_callback_;

  SocketPoller socket_poller_{socket_lock_};
  std::vector<Observer> socket_evt_observers_;
  bool close_notified_ = false;

  // Guards the list, which loses the streams of a loop that have gone when that loop binds another.
  mutable kry::Mutex bound_streams_lock_;
  std::vector<BoundStream> bound_streams_;
  // What the process was charged as the peer opened this stream socket's stream.
  std::shared_ptr<const void> open_charge_;

  // The watch of a waiting close, on its loop only, but for the flag that starts it once.
  std::atomic<bool> close_watch_started_ = false;
  base::MessageLoop* close_watch_loop_ = nullptr;
  uint64_t close_watch_unsent_ = 0;
  base::TimeTicks close_watch_progress_at_;
};
