#include "byPassL1/layer_one_direct_socket_helper.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/eintr.h"
#include "base/log_escape.h"
#include "base/log_rate_limiter.h"
#include "base/message_loop/message_loop.h"
#include "base/safe_strerror.h"
#include "base/strings/stringprintf.h"
#include "byPassL1/nat_hole_log.h"
#include "byPassL1/orvel_layer_one_direct_connection.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_frame.h"
#include "common/util/module_threads.h"
#include "include/orvel/semaphore.h"

namespace {

constexpr uint16_t kPortRangeOfChangingNat = 20;
constexpr int kMaxPort = 65535;

bool ChangesPortPerDestination(int nat_type) { return nat_type == 3 || nat_type == 4; }

base::MessageLoop* MonitorLoop() { return tesk_main_loop_get(MODULE_RELAY_CTRL); }

// What a stranger sent, fit for a log line: up to its first zero byte, escaped.
std::string PrintableText(const char* data, size_t length) {
  return base::EscapeForLog(std::string_view(data, std::find(data, data + length, '\0')));
}

}  // namespace

DirectSocketInfor::DirectSocketInfor(uint32_t layer2_fd, uint32_t socket_fd,
                                     const net::IPEndPoint& self_address,
                                     LayerOneDirectSocketDriver* driver)
    : layer2_fd(layer2_fd), socket_fd(socket_fd), self_address(self_address), driver_(driver) {}

DirectSocketInfor::~DirectSocketInfor() { driver_->CloseSocket(static_cast<int>(socket_fd)); }

bool DirectSocketInfor::FromPeer(const net::IPEndPoint& source) const {
  return std::ranges::find(peer_addresses, source.address()) != peer_addresses.end();
}

LayerOneDirectSocketHelper::LayerOneDirectSocketHelper(OrvelLayerOneDirectConnection* owner)
    : owner_(owner), driver_(std::make_unique<DirectSocketDriverImplement>(this)) {}

// The driver's loop ends first, so that no drain runs while the owner is going; the records then
// close their sockets through the driver, which stays until the end.
LayerOneDirectSocketHelper::~LayerOneDirectSocketHelper() {
  StopMonitorTimer();
  driver_->Stop();
  std::map<int, Record> by_layer2_fd, by_fd, testing;
  {
    kry::WriterLock lock(map_lock_);
    by_layer2_fd.swap(sockets_by_layer2_fd_);
    by_fd.swap(sockets_by_fd_);
    testing.swap(testing_sockets_);
  }
  by_layer2_fd.clear();
  by_fd.clear();
  testing.clear();
  driver_.reset();
}

// The timer belongs to the monitor's loop, where it is discarded too.
void LayerOneDirectSocketHelper::StopMonitorTimer() {
  base::MessageLoop* const loop = MonitorLoop();
  if (!loop || loop == base::MessageLoop::current()) {
    monitor_timer_.reset();
    return;
  }
  kry::semaphore stopped;
  loop->PostTask(FROM_HERE, [this, &stopped] {
    monitor_timer_.reset();
    stopped.signal();
  });
  stopped.wait();
}

std::shared_ptr<DirectSocketInfor> LayerOneDirectSocketHelper::GetSocketInfoByLayer2fd(
    int layer2_fd) const {
  kry::ReaderLock lock(map_lock_);
  const auto found = sockets_by_layer2_fd_.find(layer2_fd);
  return found == sockets_by_layer2_fd_.end() ? nullptr : found->second;
}

std::shared_ptr<DirectSocketInfor> LayerOneDirectSocketHelper::GetSocketInfoBySockfd(int fd) const {
  kry::ReaderLock lock(map_lock_);
  const auto found = sockets_by_fd_.find(fd);
  return found == sockets_by_fd_.end() ? nullptr : found->second;
}

void LayerOneDirectSocketHelper::StartHoleTest(int layer2_fd, int test_second,
                                               const LayerOneDirectConnectCfg& self,
                                               const LayerOneDirectConnectCfg& remote) {
  NAT_HOLE_INFO() << " test_second=" << test_second << " self=" << self.self_real_address.ToString()
                  << " local self=" << self.self_local_address.ToString()
                  << " remote=" << remote.self_real_address.ToString();
  // Each request would otherwise leave another socket open.
  if (GetSocketInfoByLayer2fd(layer2_fd)) StopSocket(layer2_fd);

  const net::IPEndPoint bound = ChangesPortPerDestination(self.nat_type)
                                    ? net::IPEndPoint(self.self_local_address.address(), 0)
                                    : self.self_local_address;
  const int fd = driver_->CreateUdpSocket(bound);
  NAT_HOLE_INFO() << "self=" << bound.ToString() << "  real udp socket=" << fd;
  if (fd < 0) {
    NAT_HOLE_INFO() << " self hole address=" << self.self_real_address.ToString()
                    << " remote=" << remote.self_real_address.ToString()
                    << " failed with create udp socket pair";
    owner_->OnHoleTestDone(layer2_fd, HoleTestResult{});
    return;
  }

  // Complete before anyone can see it: a probe may come back at once.
  const Record record = NewTestRecord(layer2_fd, fd, bound, test_second, self, remote);
  SendBurst(*record, /*from_monitor=*/false);
  ++record->send_count;

  bool start_monitor = false;
  {
    kry::WriterLock lock(map_lock_);
    sockets_by_layer2_fd_[layer2_fd] = record;
    sockets_by_fd_[fd] = record;
    testing_sockets_[layer2_fd] = record;
    driver_->WatchRWEvent(fd);
    start_monitor = !std::exchange(monitor_running_, true);
  }
  if (start_monitor) {
    base::MessageLoop* const loop = MonitorLoop();
    CHECK(loop && "the hole test needs the module threads");
    loop->PostTask(FROM_HERE, [this] { StartHoleTestingMonitorTimer(); });
  }
}

std::shared_ptr<DirectSocketInfor> LayerOneDirectSocketHelper::NewTestRecord(
    int layer2_fd, int fd, const net::IPEndPoint& bound, int test_second,
    const LayerOneDirectConnectCfg& self, const LayerOneDirectConnectCfg& remote) {
  auto record = std::make_shared<DirectSocketInfor>(
      static_cast<uint32_t>(layer2_fd), static_cast<uint32_t>(fd), bound, driver_.get());
  record->start_time = std::chrono::system_clock::now();
  record->test_second = static_cast<uint32_t>(std::max(test_second, 0));
  record->self_nat_type = self.nat_type;
  record->remote_nat_type = remote.nat_type;
  record->peer_addresses = {remote.self_real_address.address(),
                            remote.self_local_address.address()};

  net::IPEndPoint target = remote.self_real_address;
  uint16_t last_port = target.port();
  if (ChangesPortPerDestination(remote.nat_type)) {
    last_port = static_cast<uint16_t>(std::min(target.port() + kPortRangeOfChangingNat, kMaxPort));
    NAT_HOLE_INFO() << " set remote port range change from " << target.port() << " to "
                    << last_port;
  }
  // Behind one public address the peers reach each other only by their local ones.
  if (target.ToStringWithoutPort() == self.self_real_address.ToStringWithoutPort()) {
    NAT_HOLE_INFO() << " self ip and remote real ip are same ip ";
    target = remote.self_local_address;
    last_port = target.port();
  }
  record->remote_ip_text = target.ToStringWithoutPort();
  record->remote_ip = target.address();
  record->remote_port_min = target.port();
  record->remote_port_max = last_port;
  return record;
}

void LayerOneDirectSocketHelper::SendBurst(const DirectSocketInfor& record, bool from_monitor) {
  const std::string from =
      base::StringPrintf(" ,send from %s:%d", record.self_address.ToStringWithoutPort().c_str(),
                         record.self_address.port());
  for (int port = record.remote_port_min; port <= record.remote_port_max; ++port) {
    const net::IPEndPoint target(record.remote_ip, static_cast<uint16_t>(port));
    // The zero byte goes with the text.
    const std::string probe = base::StringPrintf("port=%d", port) + from;
    driver_->SendSocketData(static_cast<int>(record.socket_fd),
                            reinterpret_cast<const unsigned char*>(probe.c_str()),
                            static_cast<int>(probe.size() + 1), target);
    if (from_monitor) {
      NAT_HOLE_DEBUG() << " send hole test data to " << target.ToString();
    } else {
      NAT_HOLE_INFO() << " send hole test data to " << target.ToString();
    }
  }
}

void LayerOneDirectSocketHelper::StartHoleTestingMonitorTimer() {
  if (!monitor_timer_)
    monitor_timer_ = std::make_unique<base::RepeatingTimer<LayerOneDirectSocketHelper>>();
  monitor_timer_->Start(FROM_HERE, base::TimeDelta::FromMilliseconds(monitor_interval_ms_), this,
                        &LayerOneDirectSocketHelper::HoleTestingMonitorTimerExpired);
}

// Finished tests leave the table, and the monitor decides whether to stop, under one lock, so that
// a test started meanwhile is neither lost nor left without a monitor.
void LayerOneDirectSocketHelper::HoleTestingMonitorTimerExpired() {
  NAT_HOLE_DEBUG();
  const auto now = std::chrono::system_clock::now();
  std::vector<std::pair<int, HoleTestResult>> finished;
  std::vector<Record> silent;
  bool stop = false;
  {
    kry::WriterLock lock(map_lock_);
    for (auto it = testing_sockets_.begin(); it != testing_sockets_.end();) {
      const DirectSocketInfor& record = *it->second;
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - record.start_time).count();
      if (elapsed > int64_t{record.test_second} * 1000) {
        const HoleTestResult result{.success = record.rx_count > 0,
                                    .socket_fd = record.socket_fd,
                                    .send_count = record.send_count,
                                    .rx_count = record.rx_count};
        NAT_HOLE_INFO() << " layer2_fd=" << it->first
                        << " hole test timer expired ,total send packet count=" << result.send_count
                        << " rx cnt=" << result.rx_count << " success=" << result.success;
        finished.emplace_back(it->first, result);
        it = testing_sockets_.erase(it);
        continue;
      }
      if (record.rx_count == 0) silent.push_back(it->second);
      ++it;
    }
    if (testing_sockets_.empty()) {
      monitor_running_ = false;
      stop = true;
    }
  }
  for (const Record& record : silent) {
    SendBurst(*record, /*from_monitor=*/true);
    ++record->send_count;
  }
  for (const auto& [layer2_fd, result] : finished) owner_->OnHoleTestDone(layer2_fd, result);
  if (stop) monitor_timer_.reset();
}

void LayerOneDirectSocketHelper::EnableSocketRx(int layer2_fd, uint64_t connection_id) {
  NAT_HOLE_INFO() << " fd=" << layer2_fd;
  if (const Record record = GetSocketInfoByLayer2fd(layer2_fd)) {
    record->rx_connection_id = connection_id;
    record->can_rx = true;
  }
}

void LayerOneDirectSocketHelper::EnableSocketTx(int layer2_fd, uint64_t /*connection_id*/) {
  NAT_HOLE_INFO() << " fd=" << layer2_fd;
  const Record record = GetSocketInfoByLayer2fd(layer2_fd);
  if (!record) return;
  record->can_tx = true;
  if (!record->remote_changed) {
    NAT_HOLE_INFO() << " fd=" << layer2_fd
                    << " no remote address learned yet, packets stay on layer one";
  }
}

bool LayerOneDirectSocketHelper::CanRxData(int layer2_fd) const {
  const Record record = GetSocketInfoByLayer2fd(layer2_fd);
  return record && record->can_rx;
}

// Without an address learned from the peer every send would vanish, and nothing would bring the
// connection back, so it keeps sending the other way.
bool LayerOneDirectSocketHelper::CanTxData(int layer2_fd) const {
  const Record record = GetSocketInfoByLayer2fd(layer2_fd);
  return record && record->can_tx && record->remote_changed;
}

int LayerOneDirectSocketHelper::SendSocketData(int layer2_fd, const char* data, int len,
                                               const net::IPEndPoint* peer) {
  const Record record = GetSocketInfoByLayer2fd(layer2_fd);
  if (!record) return -1;
  net::IPEndPoint target;
  if (peer) {
    target = *peer;
  } else {
    kry::ReaderLock lock(map_lock_);
    target = record->remote_address;
  }
  int sent = driver_->SendSocketData(static_cast<int>(record->socket_fd),
                                     reinterpret_cast<const unsigned char*>(data), len, target);
  if (sent < 1) {
    LOG(INFO) << "NAT_HOLE "
              << "SendSocketData"
              << " fd=" << layer2_fd << " send data error ,cause=" << base::safe_strerror(errno);
    sent = len;
  }
  NAT_HOLE_DEBUG() << " fd=" << layer2_fd << " send len=" << sent;
  return sent;
}

// The record leaves every table at once, so that nobody finds it under a reused number; its socket
// closes with the last reference.
void LayerOneDirectSocketHelper::StopSocket(int layer2_fd) {
  NAT_HOLE_INFO() << " fd=" << layer2_fd;
  Record record;
  {
    kry::WriterLock lock(map_lock_);
    const auto found = sockets_by_layer2_fd_.find(layer2_fd);
    if (found != sockets_by_layer2_fd_.end()) {
      record = std::move(found->second);
      sockets_by_layer2_fd_.erase(found);
      const auto by_fd = sockets_by_fd_.find(static_cast<int>(record->socket_fd));
      if (by_fd != sockets_by_fd_.end() && by_fd->second == record) sockets_by_fd_.erase(by_fd);
      const auto testing = testing_sockets_.find(layer2_fd);
      if (testing != testing_sockets_.end() && testing->second == record) {
        testing_sockets_.erase(testing);
      }
    }
  }
  record.reset();
  NAT_HOLE_INFO() << " end fd=" << layer2_fd;
}

void LayerOneDirectSocketHelper::OnHoleTestDataReceived(int layer2_fd,
                                                        const net::IPEndPoint& source) {
  kry::WriterLock lock(map_lock_);
  const auto found = sockets_by_layer2_fd_.find(layer2_fd);
  if (found == sockets_by_layer2_fd_.end() || found->second->remote_changed) return;
  found->second->remote_address = source;
  found->second->remote_changed = true;
  NAT_HOLE_INFO() << " change remote ip in used is " << source.ToString();
}

void LayerOneDirectSocketHelper::OnUdpDataIn(int fd) {
  NAT_HOLE_DEBUG() << "fd=" << fd;
  if (const Record record = GetSocketInfoBySockfd(fd)) HandleUdpDataIn(fd, record);
}

void LayerOneDirectSocketHelper::OnUdpDataCanSend(int /*fd*/) {}

// Drains the socket, which is edge-triggered, and hands all layer-2 packets on in one batch.
void LayerOneDirectSocketHelper::HandleUdpDataIn(int fd, const Record& record) {
  NAT_HOLE_DEBUG() << "fd=" << fd << " layer2_fd=" << record->layer2_fd;
  const int layer2_fd = static_cast<int>(record->layer2_fd);
  L2PacketList batch;
  int64_t total = 0;
  auto packet = std::make_unique<udpPacket>();
  for (;;) {
    sockaddr_storage address{};
    socklen_t address_length = sizeof address;
    const ssize_t n = base::RetryOnEintr([&] {
      return recvfrom(fd, packet->buffer(), udpPacket::kBufferSize, 0,
                      reinterpret_cast<sockaddr*>(&address), &address_length);
    });
    if (n < 0) break;
    // An empty datagram must not end the drain: nothing would wake it again.
    if (n == 0) continue;
    net::IPEndPoint source;
    if (!source.FromSockAddr(reinterpret_cast<const sockaddr*>(&address), address_length) ||
        !record->FromPeer(source)) {
      NAT_HOLE_STRANGER(g_OrvelNATHoleInfor) << " drop datagram from " << source.ToString();
      continue;
    }
    ++record->rx_count;
    total += n;
    packet->data = packet->buffer();
    packet->length = static_cast<uint32_t>(n);
    packet->total_length = static_cast<uint16_t>(n);
    packet->progress = 0;

    if (record->can_rx) {
      const std::optional<uint64_t> id =
          ParseL2ConnectionId(base::AsBytes(packet->buffer(), packet->length));
      if (n >= kMinLayerTwoPacket && id == record->rx_connection_id) {
        batch.push_back(std::exchange(packet, std::make_unique<udpPacket>()));
      }
      continue;
    }

    NAT_HOLE_STRANGER(g_OrvelNATHoleInfor)
        << " received udp hole data=" << PrintableText(packet->buffer(), packet->length) << " from "
        << source.ToString();
    // Straight here rather than through the owner, which may be destroying this object while
    // the driver's loop ends.
    OnHoleTestDataReceived(layer2_fd, source);
    if (record->echo_count++ < kMaxEchoes) {
      driver_->SendSocketData(fd, reinterpret_cast<const unsigned char*>(packet->buffer()),
                              static_cast<int>(n), source);
    }
  }
  if (total > 0) {
    NAT_HOLE_DEBUG() << "fd=" << fd << " len=" << total << " from=" << record->remote_ip_text;
  }
  if (!batch.empty()) owner_->OnL2ByPassDataIn(layer2_fd, batch);
}
