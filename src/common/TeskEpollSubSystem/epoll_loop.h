#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "common/TeskEpollSubSystem/datagram_batch.h"
#include "common/TeskEpollSubSystem/epoll_server.h"
#include "common/TeskEpollSubSystem/udp_socket_owner.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_frame.h"
#include "include/orvel/rw_lock.h"
#include "service/statistic/reporter.h"

namespace base {
template <typename Signature>
class Callback;
}

namespace net {

struct OutgoingPacket;

// The receiver of all socket events. On the receive thread it reads the UDP sockets and posts their
// datagrams, grouped by connection id, to the protocol threads, and passes the relay socket's
// events to the service thread. Owned by the thread pool and never destroyed. Any thread may change
// the descriptor table and send.
class EpollLoop : public EpollCallbackInterface, public IReporter {
 public:
  EpollLoop();
  EpollLoop(const EpollLoop&) = delete;
  EpollLoop& operator=(const EpollLoop&) = delete;

  void Initialize();
  // The body of the receive thread.
  [[noreturn]] static void startLoop();
  void WaitForEvents();
  void WakeUp();

  // Replaces any record of the descriptor. Returns `fd`; 0 is not stored.
  int AddFdInLoop(int fd, EpollFdType type, const IPEndPoint& address, UdpSocketOwner* port);
  // These start and stop the events of a descriptor, which must have been added.
  bool register_callback(int index, int fd, void* argument, SocketEventCallback callback);
  bool unregister_callback(int fd);
  bool RemoveFdInLoop(int fd);
  // Removes, unregisters and closes the descriptor. -1 when it is not in the table.
  int close_fd(int fd);
  std::optional<epoll_fd_info> GetEpollFdInfor(int fd) const;

  // The length, or -1. `self_address` must be the address that the socket was added with. A failed
  // send leaves the blocked flag to the caller, which sets it after noting who waits.
  int send_socket_data(const char* mode_name, int fd, const char* data, int length,
                       const IPEndPoint& self_address, const IPEndPoint& peer_address,
                       const base::Callback<void(int)>& completion);
  // The same for several datagrams of one socket, with as few system calls as the kernel allows.
  // A packet whose result is not a whole write was refused, as send_socket_data would refuse it.
  void send_socket_batch(const char* mode_name, int fd, const IPEndPoint& self_address,
                         std::span<OutgoingPacket> packets);

  // One flag for all sockets. The next writable event clears it and notifies that socket's port.
  bool IsUdpSendBlocked() const { return udp_send_blocked_; }
  void SetUdpSendBlocked();
  // True when the flag was set.
  bool ClearUdpSendBlocked() { return udp_send_blocked_.exchange(false); }

  // Finds the first layer-2 frame in a datagram; nothing while packets are protected.
  static std::optional<L2FrameTrace> DumpL2DataPacketInfor(std::string_view datagram);

  void OnEvent(int fd, EpollEvent* event) override;
  void DoReport(StatisticItem item) override;

 private:
  // The groups of one receive pass, in the order in which their ids first appeared.
  struct Upd_Packet_List {
    struct Group {
      uint64_t connection_id = 0;
      std::optional<int> direct_target;  // Decided by the first datagram of the pass.
      UdpPacketList datagrams;
      StrangerShare strangers;
    };

    bool full() const { return count == groups.size(); }

    std::array<Group, 8> groups;
    size_t count = 0;
  };

  struct alignas(64) Throughput {
    void Add(uint64_t byte_count);

    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> datagrams{0};
  };

  // The table and sending: epoll_loop.cc.
  // The bytes written, or nothing when the send is refused.
  std::optional<int> TryWrite(int fd, const char* data, int length, const IPEndPoint& self_address,
                              const IPEndPoint& peer_address);
  // False, with nothing written, when the send is refused.
  bool TryWriteBatch(int fd, const IPEndPoint& self_address, std::span<OutgoingPacket> packets);
  // Logs what the diagnostic switch asks for about a sent datagram.
  static void DumpSentDatagram(const char* mode_name, std::string_view datagram);
  void WatchUdpWritability(bool watch);

  // Events: epoll_loop_events.cc.
  void ProcessTcpEpollEvt(const epoll_fd_info& info, uint32_t events);
  // False when it stopped before the socket was empty.
  bool ProcessUdpDataInEvent(const epoll_fd_info& info);
  size_t ReadBatch(const epoll_fd_info& info);
  // Whether the datagram is worth an item: long enough, and with room in the backlog.
  bool HasRoomFor(size_t index) const;
  std::unique_ptr<UdpPacketItem> ReadNewDataPacket(size_t index);
  static void FindAndPutNewDataInList(Upd_Packet_List& pass, uint64_t connection_id,
                                      std::optional<int> direct_target,
                                      std::unique_ptr<UdpPacketItem> item, StrangerShare share);
  void DispatchEvtWithConnectionIdList(const epoll_fd_info& info, Upd_Packet_List& pass);
  void ProcessUdpDataOutEvent(const epoll_fd_info& info);
  void BroadcastUdpDataOutEvent(const epoll_fd_info& info);
  void ProcessUdpErrEvent(const epoll_fd_info& info);

  static inline EpollServer* epoll_server_ = nullptr;

  // Guards the table. Reads and sends hold it across their system call, so that no other thread
  // can close the socket and reuse its number under them.
  alignas(64) mutable kry::RWLock table_lock_;
  alignas(64) std::map<int, epoll_fd_info> table_;

  // Every sent datagram raises a writable event, and waking the receive thread for it would cost
  // about as much as the send. So UDP sockets are watched for writability only from a blocked send
  // until a long run of such events has found nothing blocked.
  std::mutex watch_lock_;  // Orders changes of the watch; taken before table_lock_.
  std::atomic<bool> watching_writability_{false};
  std::atomic<bool> udp_send_blocked_{false};

  Throughput sent_;
  Throughput received_;

  // Receive thread only.
  DatagramBatch batch_;
  uint32_t dispatch_counter_ = 0;
  int idle_writable_events_ = 0;
};

}  // namespace net
