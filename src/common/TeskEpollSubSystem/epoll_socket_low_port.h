#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/SharedOutInterface/tesk_low_socket_port_interface.h"
#include "common/TeskEpollSubSystem/udp_socket_owner.h"
#include "include/orvel/rw_lock.h"
#include "net/base/ip_endpoint.h"

class QuicEngineBase;

inline constexpr int LAYER_ONE_CONNECTION_SIMULATOR_FD_START = 100000;
inline constexpr int MAX_CLIENT_ENDPOINT_SIZE = 8;

// The port's record of one descriptor or one connection id.
struct Fd_Info {
  std::string ToString() const;

  int real_fd = 0;  // The socket that carries the datagrams.
  int udp_interface_index = 0;
  net::IPEndPoint self_address;
  int simu_fd = 0;  // The descriptor itself, or the one that receives the id's datagrams.
  uint64_t connection_id = 0;
  int connection_status = 0;
  SocketEventCallback callback = nullptr;
  void* argument = nullptr;
  // Set by bind_fd_ConnectionID. An id that was merely seen gets no record at all.
  bool bound = false;
  // An app server's real descriptor after close_socket: the socket stays, but nobody reads it.
  bool released = false;
};

// How a queued group is announced to the descriptor's consumer.
struct CallbackParam {
  SocketEventCallback callback = nullptr;
  int fd = 0;
  net::IPEndPoint self_address;
  int events = EPOLL_EVT_IN;
  void* argument = nullptr;
};

// A group on its way to the thread of its target descriptor.
struct RoutedGroup {
  uint64_t connection_id = 0;
  UdpPacketList datagrams;
  CallbackParam callback_param;
};

// The port's state on one thread, for one work mode. Only that thread touches it.
struct TLS_DATA_INFOR {
  // Real descriptors just closed here, whose late datagrams are dropped.
  std::unordered_set<int> pending_delete_queue;
  // The last peer address of each connection id.
  std::unordered_map<uint64_t, net::IPEndPoint> from_address_map;
  // The ids in from_address_map that were first read on a real descriptor and may be junk.
  std::vector<uint64_t> unconfirmed_ids;
  // The queued datagrams. An entry stays, empty or not, until its descriptor is closed.
  std::unordered_map<int, UdpPacketList> socket_data_map;
  // The groups routed here and not yet posted, by the index of their protocol thread.
  std::vector<std::vector<RoutedGroup>> outbox;
  size_t outbox_size = 0;
};

// The layer-1 packet port. All connections share one real UDP socket, and each gets a simulated
// descriptor whose protocol thread receives the datagrams of its connection id. The socket system
// owns the port, which lives until the process ends. Any thread may use it unless a method says
// otherwise.
class EpollSocketLowPort : public TeskLowSocketPortInterface, public UdpSocketOwner {
 public:
  EpollSocketLowPort() = default;
  EpollSocketLowPort(const EpollSocketLowPort&) = delete;
  EpollSocketLowPort& operator=(const EpollSocketLowPort&) = delete;
  virtual ~EpollSocketLowPort() = default;

  // Called once, before any other use.
  void setQuicEngine(const QuicEngineBase* engine) { quic_engine_ = engine; }

  // Always works on interface 0. While that has no real socket, the result is the new real
  // descriptor itself.
  int create_udp_socket(int udp_interface_index, UniqueFdDirection direction) override;
  // A simulated descriptor binds nothing; its port is a number that never reaches the wire.
  int bind_and_listen(int fd, const net::IPEndPoint& address, uint16_t& port) override;
  // Not for devices, where every datagram goes to the real descriptor.
  void bind_fd_ConnectionID(int fd, uint64_t connection_id, const net::IPEndPoint* pSelf) override;
  // Sends from the real socket's address. The priority and `self_address` play no part.
  int send_socket_data(int fd, TeskLowSocketPriority priority, const char* data, int length,
                       const net::IPEndPoint& self_address, const net::IPEndPoint& peer_address,
                       const base::Callback<void(int)>& callback) override;
  // The datagrams of one real socket leave with one system call, or with a few.
  bool sends_in_batches() const override { return true; }
  void send_socket_batch(std::span<PortDatagram> datagrams) override;
  void register_event_callback(int fd, void* argument, bool is_relay,
                               SocketEventCallback callback) override;
  // On the thread that owns `fd`. 0 when nothing is queued.
  int read_socket_data(int fd, char* buffer, int& length, net::IPEndPoint& peer_address) override;
  // -1 for an unknown descriptor. A listening real descriptor is special: a device closes it on
  // its own thread, an app server only unbinds its connection, and a gateway must not close it.
  int close_socket(int fd) override;
  base::MessageLoop* get_runtime_loop(int fd) override;

  // The loop of interface 0's real socket, or null while there is none.
  base::MessageLoop* get_socket_runtime_loop();

  // Opens the interface's real socket, which must be closed, under a new number that belongs to the
  // thread of `old_fd`. -1 when no such socket can be had.
  int CreateUdpSocketOnThread(int udp_interface_index, int old_fd);
  // The interface's real descriptor, or 0 while it has none.
  int real_fd(int udp_interface_index) const { return fd_.at(udp_interface_index); }

  // Forgets a connection id whose packet the server endpoint has rejected.
  void NotifyInvalidQuicPacket(uint64_t connection_id);

  const char* WorkModeName() const override;
  bool WorkInServerMode() const;
  bool WorkInAppServer() const;

  // Fatal unless the caller is on the thread of the interface's real socket, if there is one.
  bool CheckRunTime(int udp_interface_index);

  // Copies, because another thread may close the descriptor at any time.
  std::optional<Fd_Info> GetFdInforInAddrMap(int fd) const;
  std::optional<Fd_Info> GetFdInforFromConnectionIdMap(uint64_t connection_id) const;
  size_t descriptor_count() const;
  size_t connection_id_count() const;
  // The records of connection ids made so far: one for each id that a connection binds.
  uint64_t connection_id_records_made() const {
    return connection_id_records_made_.load(std::memory_order_relaxed);
  }

  // These work on the calling thread's own state.
  TLS_DATA_INFOR& GetCurrentSocketTlsInfor() const;
  void AddFdInPendingDeleteQueue(int fd);
  void RemoveFdFromPendingDeleteQueue(int fd);
  bool IsFdInPendingDelete(int fd) const;

  // UdpSocketOwner:
  void add_socket_data(AddDataParam param) override;
  void NotifyUdpCanWriteEvent(int fd, const net::IPEndPoint& address) override;
  IdRoute RouteOf(uint64_t connection_id) const override;

 private:
  friend class EpollSocketLowPortPeer;

  enum class SocketState {
    kUnbound,
    kListening,
    kLost,  // A failed bind has closed the system socket.
  };

  static constexpr uint16_t min_simulated_port_ = 30000;

  // Descriptors and bindings: epoll_socket_low_port.cc.
  int allocate_new_fd(UniqueFdDirection direction);
  int AllocateUnusedFd(UniqueFdDirection direction);
  static uint16_t allocate_new_port();
  int OpenRealSocket(int udp_interface_index, int old_fd);
  int BindRealSocket(int udp_interface_index, const net::IPEndPoint& address, uint16_t& port);
  void CloseRealSocket(int udp_interface_index, int fd);
  void ForgetDescriptor(const Fd_Info& info, bool keep_address_record);
  void RemoveSocketInforInTlsData(uint64_t connection_id, int fd);
  void SafeRemoveTlsData(uint64_t connection_id, int fd);

  static Fd_Info CreateNewFdInfor(int real_fd, int simu_fd, int udp_interface_index);
  void UpdateFdInforInAddrMap(int fd, const Fd_Info& info);
  void RemoveFdInforInAddrMap(int fd);
  // With `only_for_fd`, leaves a record that has passed to another descriptor.
  void RemoveFdInforInConnectionIdMap(uint64_t connection_id, std::optional<int> only_for_fd);

  // The data path: epoll_socket_low_port_data.cc.
  bool AcceptsGroup(const AddDataParam& param);
  // Nothing when the group is lost.
  std::optional<int> FindTargetDescriptor(const AddDataParam& param);
  void ForwardGroup(RoutedGroup group);
  void FlushOutbox();
  void DeliverGroup(RoutedGroup group);
  void add_data_2_tlsbuffer(int fd, UdpPacketList datagrams, const CallbackParam& callback_param);
  UdpPacketList* FindOrOpenQueue(int fd);
  void ForgetUnboundIds(int real_fd);
  std::unordered_map<int, UdpPacketList>& GetCurrentSocketDataMap() const;
  void CheckAndUpdataFromAddr(int fd, uint64_t connection_id, TLS_DATA_INFOR& thread_data,
                              const net::IPEndPoint& peer_address);
  bool IsRealDescriptor(int fd) const;

  void AddFdInBlockList(int udp_interface_index, int fd);
  void DeleteFdInBlockList(int udp_interface_index, int fd);
  std::unordered_set<int> DeleteBlockFdList(int udp_interface_index);
  void NotifyBlockSocketCanWrite(int udp_interface_index);
  void HandleSocketCanWrite(int fd);

  std::string LogPrefix() const;

  static inline std::atomic<int32_t> allocated_fd_{LAYER_ONE_CONNECTION_SIMULATOR_FD_START};
  static inline std::atomic<uint16_t> allocated_port_{0};

  template <typename T>
  using PerInterface = std::array<T, MAX_CLIENT_ENDPOINT_SIZE>;

  const QuicEngineBase* quic_engine_ = nullptr;

  // Lets only one of several first callers open the real socket.
  std::mutex open_lock_;
  PerInterface<std::atomic<int>> fd_{};
  PerInterface<std::atomic<SocketState>> socket_state_{};

  // Guards the next three. Every datagram takes it, so it has a cache line of its own.
  alignas(64) mutable kry::RWLock map_lock_;
  alignas(64) PerInterface<net::IPEndPoint> interface_address_;
  std::unordered_map<int, Fd_Info> fd_info_map_;
  std::unordered_map<uint64_t, Fd_Info> connection_id_map_;
  std::atomic<uint64_t> connection_id_records_made_{0};

  kry::RWLock blocked_lock_;
  PerInterface<std::unordered_set<int>> blocked_fd_set_;
};
