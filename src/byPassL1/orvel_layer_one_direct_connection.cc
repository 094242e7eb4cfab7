#include "byPassL1/orvel_layer_one_direct_connection.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "byPassL1/layer_one_direct_socket_helper.h"
#include "byPassL1/nat_hole_log.h"
#include "byPassL1/nat_type.h"
#include "common/orvel/system_util.h"
#include "common/util/parameters.h"

OrvelLayerOneDirectConnection::OrvelLayerOneDirectConnection()
    : socket_helper_(std::make_unique<LayerOneDirectSocketHelper>(this)),
      port_(static_cast<uint16_t>(layerOne_bypass_min_port.get())) {
  NAT_HOLE_LOG(g_OrvelNATHoleInfor, "OrvelLayerOneDirectConnection") << " this=" << this;
}

OrvelLayerOneDirectConnection::~OrvelLayerOneDirectConnection() {
  NAT_HOLE_LOG(g_OrvelNATHoleInfor, "~OrvelLayerOneDirectConnection") << " this=" << this;
  std::shared_ptr<STUNClientInterface> first, second;
  {
    kry::StackLock lock(mutex_);
    pending_detections_.clear();
    pending_hole_tests_.clear();
    first.swap(first_stun_client_);
    second.swap(second_stun_client_);
  }
  first.reset();
  second.reset();
  // Its threads may report until it is gone.
  socket_helper_.reset();
}

void OrvelLayerOneDirectConnection::SetHostIp(std::string host_ip) {
  NAT_HOLE_INFO() << " hostIp= " << host_ip;
  kry::StackLock lock(mutex_);
  host_ip_ = std::move(host_ip);
}

void OrvelLayerOneDirectConnection::SetVistor(LayerOneByPassVisitorInterface* visitor) {
  vistor_ = visitor;
}

void OrvelLayerOneDirectConnection::ResetSTUNClient() {
  NAT_HOLE_INFO() << " this=" << this;
  std::shared_ptr<STUNClientInterface> first, second;
  std::vector<std::string> hosts;
  if (STUNClientFactory* const factory = GetSystemDefaultSTUNClientFactory()) {
    hosts = factory->GetSTUNServerHostList();
    if (hosts.empty()) {
      NAT_HOLE_INFO() << " error for stun host list size is empty";
    } else {
      first = factory->GetSTUNClient(hosts[0]);
      first->SetVistor(this);
      if (hosts.size() > 1) {
        second = factory->GetSTUNClient(hosts[1]);
        second->SetVistor(this);
      }
    }
  }
  // The clients given up go after the lock: the last of a thread's owners waits for its
  // detection, which reports here.
  {
    kry::StackLock lock(mutex_);
    stun_host_list_.swap(hosts);
    first_stun_client_.swap(first);
    second_stun_client_.swap(second);
  }
}

void OrvelLayerOneDirectConnection::StartNewHoleDetect(
    int stun_index, int fd, LayerOneDirectConnectVisitorInterface* visitor, uint32_t tag) {
  std::shared_ptr<STUNClientInterface> client;
  std::string host_ip;
  {
    kry::StackLock lock(mutex_);
    NAT_HOLE_INFO() << "fd=" << fd << " stun_index=" << stun_index << " host_ip_=" << host_ip_;
    if (stun_host_list_.empty()) return;
    const auto index = static_cast<size_t>(stun_index) % stun_host_list_.size();
    client = index == 0 ? first_stun_client_ : second_stun_client_;
    if (!client) return;
    // Every detection blocks a STUN thread for seconds, and every connection waits behind it.
    if (NewHolePendingVisitorInfor* const waiting = FindDetection(fd)) {
      NAT_HOLE_INFO() << "fd=" << fd << " already waits for a detection";
      *waiting = {fd, visitor, tag};
      return;
    }
    pending_detections_.push_back({fd, visitor, tag});
    host_ip = host_ip_;
  }
  client->StartGetNewHole(std::move(host_ip));
}

OrvelLayerOneDirectConnection::NewHolePendingVisitorInfor*
OrvelLayerOneDirectConnection::FindDetection(int fd) {
  const auto found = std::ranges::find(pending_detections_, fd, &NewHolePendingVisitorInfor::fd);
  return found == pending_detections_.end() ? nullptr : &*found;
}

void OrvelLayerOneDirectConnection::StartNewHoleDetectOnHost(
    int fd, LayerOneDirectConnectVisitorInterface* visitor, uint32_t tag, int stun_index) {
  StartNewHoleDetect(stun_index, fd, visitor, tag);
}

void OrvelLayerOneDirectConnection::OnNATNewHoleDone(LayerOneDirectConnectCfg cfg) {
  CHECK(cfg.nat_type >= 0 && cfg.nat_type < static_cast<int32_t>(kNatTypeNames.size()));
  NAT_HOLE_INFO() << " can bypass=" << cfg.can_bypass << " type=" << cfg.nat_type << " "
                  << kNatTypeNames[cfg.nat_type]
                  << " cfg new hole address=" << cfg.self_real_address.ToString()
                  << " local address=" << cfg.self_local_address.ToString();
  std::optional<NewHolePendingVisitorInfor> waiting;
  {
    kry::StackLock lock(mutex_);
    if (!pending_detections_.empty()) {
      waiting = pending_detections_.front();
      pending_detections_.pop_front();
    }
  }
  LayerOneByPassVisitorInterface* const visitor = vistor_;
  if (visitor && waiting && waiting->visitor) {
    return visitor->OnNATNewHoleDone(waiting->fd, waiting->visitor, cfg);
  }
  NAT_HOLE_INFO() << " error with no visitor or not waiting " << visitor
                  << " pWaiting=" << (waiting ? static_cast<const void*>(&*waiting) : nullptr);
}

bool OrvelLayerOneDirectConnection::StartHoleTest(int fd,
                                                  LayerOneDirectConnectVisitorInterface* visitor,
                                                  int test_second, LayerOneDirectConnectCfg self,
                                                  LayerOneDirectConnectCfg remote) {
  NAT_HOLE_INFO() << "fd=" << fd << " self=" << self.self_real_address.ToString() << " local addr="
                  << " self=" << self.self_local_address.ToString()
                  << " remote=" << remote.self_real_address.ToString();
  {
    kry::StackLock lock(mutex_);
    pending_hole_tests_[fd] = {fd, visitor, self, remote};
  }
  socket_helper_->StartHoleTest(fd, test_second, self, remote);
  return true;
}

void OrvelLayerOneDirectConnection::OnHoleTestDone(int fd, HoleTestResult result) {
  LayerOneByPassVisitorInterface* const visitor = vistor_;
  std::optional<HoleTestPendingVisitorInfor> waiting;
  {
    kry::StackLock lock(mutex_);
    const auto found = pending_hole_tests_.find(fd);
    if (found != pending_hole_tests_.end() && visitor) {
      waiting = found->second;
      pending_hole_tests_.erase(found);
    }
  }
  if (!waiting) {
    NAT_HOLE_INFO() << " error with no visitor or not waiting " << visitor << " pWaiting=0";
    return;
  }
  NAT_HOLE_INFO() << " self hole address=" << waiting->self_cfg.self_real_address.ToString()
                  << " remote=" << waiting->remote_cfg.self_real_address.ToString()
                  << " success=" << result.success;
  visitor->OnHoleTestDone(waiting->fd, waiting->visitor, result);
}

void OrvelLayerOneDirectConnection::OnHoleTestDataReceived(int fd, const net::IPEndPoint& source) {
  socket_helper_->OnHoleTestDataReceived(fd, source);
}

void OrvelLayerOneDirectConnection::OnL2ByPassDataIn(int fd, L2PacketList& packets) {
  if (LayerOneByPassVisitorInterface* const visitor = vistor_) {
    visitor->OnL2ByPassDataIn(fd, std::move(packets));
  }
}

void OrvelLayerOneDirectConnection::EnableSocketRx(int fd, uint64_t connection_id) {
  socket_helper_->EnableSocketRx(fd, connection_id);
}

void OrvelLayerOneDirectConnection::EnableSocketTx(int fd, uint64_t connection_id) {
  socket_helper_->EnableSocketTx(fd, connection_id);
}

bool OrvelLayerOneDirectConnection::CanByPassTxData(int fd) {
  return socket_helper_->CanTxData(fd);
}

bool OrvelLayerOneDirectConnection::CanByPassRxData(int fd) {
  return socket_helper_->CanRxData(fd);
}

int OrvelLayerOneDirectConnection::send_socket_data(int fd, TeskLowSocketPriority /*priority*/,
                                                    const char* data, int len,
                                                    const net::IPEndPoint& /*self*/,
                                                    const net::IPEndPoint& /*peer*/,
                                                    const base::Callback<void(int)>& /*done*/) {
  return socket_helper_->SendSocketData(fd, data, len, nullptr);
}

void OrvelLayerOneDirectConnection::StopSocket(int fd) {
  NAT_HOLE_INFO() << "fd=" << fd;
  {
    kry::StackLock lock(mutex_);
    pending_hole_tests_.erase(fd);
    // Its detection still runs, and its result must not go to another connection's request.
    if (NewHolePendingVisitorInfor* const waiting = FindDetection(fd)) waiting->visitor = nullptr;
  }
  socket_helper_->StopSocket(fd);
  NAT_HOLE_INFO() << " end fd=" << fd;
}

uint16_t OrvelLayerOneDirectConnection::select_random_port() {
  uint16_t port = 0;
  {
    kry::StackLock lock(mutex_);
    ++port_;
    if (port_ > layerOne_bypass_max_port.get()) {
      port_ = static_cast<uint16_t>(layerOne_bypass_min_port.get());
    }
    port = port_;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  sockaddr_storage address;
  uint32_t length = sizeof address;
  CHECK(net::IPEndPoint(net::IPAddressNumber{0, 0, 0, 0}, port)
            .ToSockAddr(reinterpret_cast<sockaddr*>(&address), &length));
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  CloseSystemSocket(fd);
  return bound ? port : 0;
}
