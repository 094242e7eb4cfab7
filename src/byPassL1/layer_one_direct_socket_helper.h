#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/timer/timer.h"
#include "byPassL1/layer_one_direct_socket_driver.h"
#include "common/SharedOutInterface/layer_one_direct_connect_visitor_interface.h"
#include "include/orvel/rw_lock.h"
#include "net/base/ip_endpoint.h"

class OrvelLayerOneDirectConnection;

// One direct socket of a layer-2 connection. Shared by the helper's tables and whoever is using it
// at the moment; the socket closes when the last of them lets it go. The fields without a lock are
// set before the record enters the tables and never change afterwards.
struct DirectSocketInfor {
  DirectSocketInfor(uint32_t layer2_fd, uint32_t socket_fd, const net::IPEndPoint& self_address,
                    LayerOneDirectSocketDriver* driver);
  DirectSocketInfor(const DirectSocketInfor&) = delete;
  DirectSocketInfor& operator=(const DirectSocketInfor&) = delete;
  ~DirectSocketInfor();

  // Whether a datagram from `source` may be the peer's: from its public or its local address, on
  // any port, since a NAT may choose another.
  bool FromPeer(const net::IPEndPoint& source) const;

  const uint32_t layer2_fd;
  const uint32_t socket_fd;
  const net::IPEndPoint self_address;  // Port 0 when the kernel chose it.
  uint32_t test_second = 0;
  std::atomic<uint32_t> send_count{0};  // Probe bursts.
  std::atomic<uint32_t> rx_count{0};    // Datagrams from the peer, of every kind.
  std::atomic<bool> can_tx{false};
  std::atomic<bool> can_rx{false};
  std::atomic<uint32_t> echo_count{0};
  int self_nat_type = 0;
  int remote_nat_type = 0;
  std::string remote_ip_text;
  std::atomic<bool> remote_changed{false};
  net::IPEndPoint remote_address;  // Under the helper's lock; empty until learned.
  net::IPAddressNumber remote_ip;
  uint16_t remote_port_min = 0;
  uint16_t remote_port_max = 0;
  std::chrono::system_clock::time_point start_time;
  std::array<net::IPAddressNumber, 2> peer_addresses;
  // Only packets of this layer-2 connection go on, once `can_rx` is set.
  std::atomic<uint64_t> rx_connection_id{0};

 private:
  LayerOneDirectSocketDriver* const driver_;
};

// Gives each layer-2 connection that tries the bypass a UDP socket of its own, tests the hole to
// the peer, learns the peer's end point from its first datagram and then carries the connection's
// packets. Owned by the bypass engine. The tables are shared by the callers' threads, the driver's
// thread "L1ByPass" and the monitor on the loop of MODULE_RELAY_CTRL; the lock is never held while
// the engine is called.
class LayerOneDirectSocketHelper final : public LayerOneDirectSocketDriverVistor {
 public:
  static constexpr uint32_t kMaxEchoes = 10;
  static constexpr int kMonitorIntervalMs = 200;
  // Shorter datagrams cannot be layer-2 packets.
  static constexpr int kMinLayerTwoPacket = 11;

  explicit LayerOneDirectSocketHelper(OrvelLayerOneDirectConnection* owner);
  LayerOneDirectSocketHelper(const LayerOneDirectSocketHelper&) = delete;
  LayerOneDirectSocketHelper& operator=(const LayerOneDirectSocketHelper&) = delete;
  ~LayerOneDirectSocketHelper();

  // The outcome comes through the owner's OnHoleTestDone: later from the monitor, or at once when
  // no socket can be opened. An earlier socket of the descriptor is closed first.
  void StartHoleTest(int layer2_fd, int test_second, const LayerOneDirectConnectCfg& self,
                     const LayerOneDirectConnectCfg& remote);
  void EnableSocketRx(int layer2_fd, uint64_t connection_id);
  void EnableSocketTx(int layer2_fd, uint64_t connection_id);
  bool CanRxData(int layer2_fd) const;
  // Only once sending is on and the hole test has learned the peer's end point.
  bool CanTxData(int layer2_fd) const;
  // To `peer`, or without one to the end point learned by the hole test. A send that the socket
  // refuses counts as sent: -1 would block the layer-2 writer with nothing to wake it. -1 without
  // a record.
  int SendSocketData(int layer2_fd, const char* data, int len, const net::IPEndPoint* peer);
  // Closes the socket; a test that runs reports nothing.
  void StopSocket(int layer2_fd);
  void OnHoleTestDataReceived(int layer2_fd, const net::IPEndPoint& source);

  // LayerOneDirectSocketDriverVistor, on "L1ByPass". `fd` is a direct socket.
  void OnUdpDataIn(int fd) override;
  void OnUdpDataCanSend(int fd) override;

  std::shared_ptr<DirectSocketInfor> GetSocketInfoByLayer2fd(int layer2_fd) const;
  std::shared_ptr<DirectSocketInfor> GetSocketInfoBySockfd(int fd) const;

 private:
  using Record = std::shared_ptr<DirectSocketInfor>;

  std::shared_ptr<DirectSocketInfor> NewTestRecord(int layer2_fd, int fd,
                                                   const net::IPEndPoint& bound, int test_second,
                                                   const LayerOneDirectConnectCfg& self,
                                                   const LayerOneDirectConnectCfg& remote);
  void SendBurst(const DirectSocketInfor& record, bool from_monitor);
  void HandleUdpDataIn(int fd, const Record& record);
  void StartHoleTestingMonitorTimer();
  void HoleTestingMonitorTimerExpired();
  void StopMonitorTimer();

  OrvelLayerOneDirectConnection* const owner_;
  const int monitor_interval_ms_ = kMonitorIntervalMs;
  mutable kry::RWLock map_lock_;
  // Declared before the tables, so that it is destroyed after them: a record closes its socket.
  std::unique_ptr<DirectSocketDriverImplement> driver_;
  // On the monitor's loop only.
  std::unique_ptr<base::RepeatingTimer<LayerOneDirectSocketHelper>> monitor_timer_;
  std::map<int, Record> sockets_by_layer2_fd_;
  std::map<int, Record> sockets_by_fd_;
  std::map<int, Record> testing_sockets_;
  bool monitor_running_ = false;  // Under the lock: a monitor runs or is about to start.
};
