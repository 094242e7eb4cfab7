#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "byPassL1/layer_one_direct_connect_interface.h"
#include "common/SharedOutInterface/tesk_low_socket_port_interface.h"
#include "common/TeskQuicSubSytem/lumosocket/l2_packet_port_if.h"
#include "common/TeskQuicSubSytem/lumosocket/port/slave_data_links.h"
#include "common/TeskQuicSubSytem/lumosocket/port/thread_byte_counters.h"
#include "include/orvel/rw_lock.h"
#include "net/base/ip_endpoint.h"
#include "service/statistic/reporter.h"

class QuicEngine;
class lumoSocketBase;
class lumoSocketNode;
struct SocketLowPortTlsCtrl;

// A layer-2 packet that waits for its layer-1 link.
struct TeskDataBuf {
  int data_len() const { return static_cast<int>(data_buf_.size()); }

  int fd_ = 0;
  std::vector<char> data_buf_;
  int slave_idx_ = 0;
  TeskLowSocketPriority priority_ = kPriorityStreamData;
};

// The layer-2 packet port. To its engine it looks like UDP sockets, but the descriptors and ports
// are only numbers, and the packets travel inside the streams of layer-1 connections or through the
// layer-one bypass. The socket system owns it, and it outlives the protocol threads.
//
// Every protocol thread has its own copy of the descriptor tables. A change is made on the calling
// thread at once and reaches the others as a task. Any thread may use the port unless a method says
// otherwise; on a gateway it has no engine and only sends reports.
class LumoSocketLowPort : public TeskLowSocketPortInterface,
                          public IReporter,
                          public LayerOneByPassVisitorInterface,
                          public L2PacketPortIf {
 public:
  using Visitor = LayerOneDirectConnectVisitorInterface;

  static constexpr uint16_t kPeerPort = 8888;  // Of every received packet.

  LumoSocketLowPort();
  LumoSocketLowPort(const LumoSocketLowPort&) = delete;
  LumoSocketLowPort& operator=(const LumoSocketLowPort&) = delete;
  ~LumoSocketLowPort() override;

  // The port needs no process-wide preparation.
  static void init() {}
  // Each is called once, before any other use. The registry is that of layer 1.
  void setLumoSocketBase(lumoSocketBase* registry);
  void setQuicEngine(QuicEngine* engine) { quic_engine_ = engine; }

  const char* WorkModeName() const;
  // True on devices and app servers.
  bool CheckWorkMode() const;

  // Descriptors: lumo_socket_low_port.cc.

  // A number that is never used again, on a thread that carries no layer-1 link.
  int create_udp_socket(int udp_interface_index, UniqueFdDirection direction) override;
  // An app server's first descriptor, which needs the master link, gets the packets of unknown
  // connections.
  int bind_and_listen(int fd, const net::IPEndPoint& address, uint16_t& port) override;
  void bind_fd_ConnectionID(int fd, uint64_t connection_id,
                            const net::IPEndPoint* self_address) override;
  void register_event_callback(int fd, void* argument, bool is_relay,
                               SocketEventCallback callback) override;
  int close_socket(int fd) override;
  base::MessageLoop* get_runtime_loop(int fd) override;

  static uint16_t allocate_new_port();
  base::MessageLoop* GetL1LoopByFd(const char* /*label*/, int fd) { return get_runtime_loop(fd); }
  static int GetThreadIdByFd(int fd) { return fd % MAX_SYSTEM_THREAD_NUM; }
  // Fatal unless the caller is on the descriptor's thread.
  void CheckRunOnLayerOneThread(int fd);

  // As the calling thread knows it; 0 for a descriptor that is closed or not bound.
  uint64_t GetConnectionIdByfd(int fd) const;
  SocketLowPortTlsCtrl& ThreadLocalGet() const;
  // 0 outside the thread pool.
  int ThreadLocalGetCurrentThreadIdx() const;

  // IReporter:
  void DoReport(StatisticItem item) override;

  // Layer-1 links: lumo_socket_low_port_links.cc.

  // Makes a layer-1 node the master link and gives it its frame channels, so this comes before its
  // connection opens any stream. A second, different node is refused.
  void CreateUdpDevice(uint64_t node_id);
  void DisabledUdpDevice(uint64_t node_id);
  uint64_t master_node_id() const { return master_node_id_; }

  // Threads that it moves to a link that is not enabled yet are blocked until it is.
  void SetSlaveDataLinkConfig(const SlaveWorkModeConfig& config);
  // Index 0 is ignored: that link is enabled by CreateUdpDevice.
  void EnableLayerOneSlaveNode(uint64_t node_id, base::MessageLoop* loop, int slave_index);
  void RemoveLayerOneSlaveNode(uint64_t node_id);
  // Null while the link has no thread.
  base::MessageLoop* GetSlaveL1LoopOnL2Thread(const char* caller, int slave_index) const;

  void OnEventUp(int slave_index);
  // Sends are refused from now on; what is queued stays.
  void OnEventDown(int slave_index);
  // L2PacketPortIf:
  void ProtocolNotifyLayerOneCanWrite(int slave_index) override;

  // Packets: lumo_socket_low_port_data.cc.

  // On the descriptor's thread. The addresses and the callback only reach the bypass.
  int send_socket_data(int fd, TeskLowSocketPriority priority, const char* data, int length,
                       const net::IPEndPoint& self_address, const net::IPEndPoint& peer_address,
                       const base::Callback<void(int)>& callback) override;
  // On the descriptor's thread. The peer's address is the low half of the connection id.
  int read_socket_data(int fd, char* buffer, int& length, net::IPEndPoint& peer_address) override;
  // L2PacketPortIf:
  void parsedUdpIn(L2PacketList packets) override;
  // Drops the packets that wait on the calling thread for that connection's own descriptor.
  void ResetUdpDataQueue(uint64_t connection_id);

  // The layer-one bypass: lumo_socket_low_port_bypass.cc.

  // At start-up, before any connection exists. Without an engine the requests below do nothing.
  void EnabledLayerOneByPass(std::shared_ptr<LayerOneDirectConnectInterface> engine);
  void ResetLayerOneByPassSTUN();

  // On the connection's loop. Results reach the visitor there for as long as its descriptor is open
  // and bound to a connection id, so a visitor has its descriptor closed before it goes.
  void StartLayerOneNATNewHole(Visitor* visitor);
  void StartLayerOneNATNewHole(Visitor* visitor, int stun_index);
  // A delayed test lapses when the direct connection is stopped or the descriptor is closed.
  void StartNATHoleTest(Visitor* visitor, int delay_ms, int test_second,
                        const LayerOneDirectConnectCfg& self,
                        const LayerOneDirectConnectCfg& remote);
  void StartPrepareLayerOneDirectDataRx(Visitor* visitor);
  void StartPrepareLayerOneDirectDataTx(Visitor* visitor);
  void StopLayerOneDirectConnect(Visitor* visitor);

  // LayerOneByPassVisitorInterface:
  void OnNATNewHoleDone(int fd, Visitor* visitor, LayerOneDirectConnectCfg cfg) override;
  void OnHoleTestDone(int fd, Visitor* visitor, HoleTestResult result) override;
  void OnL2ByPassDataIn(int fd, L2PacketList packets) override;

 private:
  template <typename T>
  using PerLink = std::array<T, SlaveDataLinks::kLinkCount>;

  struct DrainTotals {
    int packets = 0;
    int64_t bytes = 0;
  };

  static constexpr int kMasterLink = 0;
  static constexpr uint16_t alloc_floor_ = 10000;
  static constexpr uint16_t kAllocationStart = 50000;

  // Descriptors.
  int allocate_new_fd();
  template <typename Change>
  void ApplyOnEveryThread(const Change& change);
  static void PostToOtherProtocolLoops(const base::Callback<void()>& task);
  void AddFdInfoInThread(int fd, const net::IPEndPoint& self_address);
  void AddFdInThread(uint64_t connection_id, int fd);
  void RegisterCbInThread(int fd, SocketEventCallback callback, void* argument);
  void RemoveAllMapInfor(int fd);
  void RmvFdInThread(uint64_t connection_id, int fd);
  void RmvFdInfoInThread(int fd);
  void WakeUpL2SocketEvt(int fd, int event);
  void WakeUpL2Socket();
  std::string LogPrefix(const char* operation) const;

  // Links.
  void SetLayerOneCanWrite(int slave_index);
  void SetLayerOneWriteBlock(int slave_index);
  void ResumeOnLinkLoop(int slave_index);
  void SendWakeUpBlockedReq(int slave_index);
  void LayerOneUnblockedHandle(int slave_index);
  void AddFdInBlockList(int slave_index, int fd);
  std::set<int> DeleteBlockFdList(int slave_index);
  void NotifyBlockSocketCanWrite(int slave_index);

  // Packets.
  int RefuseSend(int slave_index, int fd);
  void QueueForLink(TeskDataBuf packet);
  void send_buf_data(int slave_index);
  void WriteQueuedPackets(int slave_index, lumoSocketNode& node, DrainTotals& totals);
  bool WritePacket(const TeskDataBuf& packet, lumoSocketNode& node);
  std::optional<TeskDataBuf> TakeQueuedPacket(int slave_index);
  void PutBack(TeskDataBuf packet);
  bool HasQueuedPackets(int slave_index);
  void filterUdpPacketOnL1Thread();
  int FindReceiver(uint64_t connection_id) const;
  void AddUdpPakcetToThreadMap(uint64_t connection_id, int fd, L2PacketList packets);
  void TraceRead(int fd, udpPacket& packet, const net::IPEndPoint& peer_address) const;

  // The bypass.
  void DelayHoleTest(Visitor* visitor, int delay_ms, int test_second,
                     const LayerOneDirectConnectCfg& self, const LayerOneDirectConnectCfg& remote);
  void HandleNATNewHoleDone(int fd, Visitor* visitor, const LayerOneDirectConnectCfg& cfg);
  void HandleHoleTestDone(int fd, Visitor* visitor, const HoleTestResult& result);
  void RetireByPassEngine();

  // The last values handed out by any port of the process.
  static inline std::atomic<uint64_t> allocated_fd_ = kAllocationStart;
  static inline std::atomic<uint16_t> allocated_port_ = kAllocationStart;

  lumoSocketBase* lumo_socket_base_ = nullptr;
  std::atomic<uint64_t> master_node_id_ = 0;
  SlaveDataLinks slave_data_links_{this};
  std::atomic<int> listen_fd_ = 0;
  QuicEngine* quic_engine_ = nullptr;

  std::shared_ptr<LayerOneDirectConnectInterface> layer_one_bypass_;
  const net::IPEndPoint bypass_local_address_{net::IPAddressNumber{0, 0, 0, 0}, 0};

  std::atomic<int64_t> send_packet_size_ = 0;  // Bytes in all send queues.
  PerLink<std::deque<TeskDataBuf>> send_data_queues_;
  PerLink<std::mutex> send_queue_mutexes_;
  PerLink<std::set<int>> block_fd_list_;
  kry::RWLock block_fd_lock_;

  // Since the last report.
  PerLink<std::atomic<uint64_t>> slave_send_bytes_{};
  ThreadByteCounters thread_send_bytes_;
};
