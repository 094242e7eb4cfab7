#include <utility>

#include "base/message_loop/message_loop.h"
#include "base/time/time.h"
#include "byPassL1/nat_hole_log.h"
#include "common/TeskQuicSubSytem/lumosocket/port/lumo_socket_low_port.h"
#include "common/TeskQuicSubSytem/lumosocket/port/socket_low_port_tls_ctrl.h"

#define BYPASS_LOG() NAT_HOLE_INFO() << WorkModeName()

namespace {

constexpr int kFirstStunIndex = 0;
constexpr uint32_t kNoTag = 0;

}  // namespace

void LumoSocketLowPort::EnabledLayerOneByPass(
    std::shared_ptr<LayerOneDirectConnectInterface> engine) {
  layer_one_bypass_ = std::move(engine);
  layer_one_bypass_->SetVistor(this);
  layer_one_bypass_->SetHostIp(bypass_local_address_.ToStringWithoutPort());
}

void LumoSocketLowPort::ResetLayerOneByPassSTUN() {
  if (layer_one_bypass_) layer_one_bypass_->ResetSTUNClient();
}

void LumoSocketLowPort::RetireByPassEngine() {
  if (!layer_one_bypass_) return;
  NAT_HOLE_LOG(g_OrvelNATHoleInfor, "~LumoSocketLowPort") << " move in pending delete list ";
  layer_one_bypass_->SetVistor(nullptr);
  SaveLayerOneDirectConnectInterface(std::move(layer_one_bypass_));
}

void LumoSocketLowPort::StartLayerOneNATNewHole(Visitor* visitor) {
  if (!layer_one_bypass_) return;
  BYPASS_LOG() << " start detect layerone dirrect connect or not";
  layer_one_bypass_->StartNewHoleDetect(kFirstStunIndex, visitor->GetSocketFd(), visitor, kNoTag);
}

void LumoSocketLowPort::StartLayerOneNATNewHole(Visitor* visitor, int stun_index) {
  if (!layer_one_bypass_) return;
  BYPASS_LOG() << " start detect layerone dirrect connect or not";
  layer_one_bypass_->SetHostIp(bypass_local_address_.ToStringWithoutPort());
  layer_one_bypass_->StartNewHoleDetect(stun_index, visitor->GetSocketFd(), visitor, kNoTag);
}

void LumoSocketLowPort::StartNATHoleTest(Visitor* visitor, int delay_ms, int test_second,
                                         const LayerOneDirectConnectCfg& self,
                                         const LayerOneDirectConnectCfg& remote) {
  BYPASS_LOG() << " target type=" << remote.nat_type
               << " address=" << remote.self_real_address.ToString();
  if (!layer_one_bypass_) return;
  if (delay_ms != 0) return DelayHoleTest(visitor, delay_ms, test_second, self, remote);
  layer_one_bypass_->StartHoleTest(visitor->GetSocketFd(), visitor, test_second, self, remote);
}

// The descriptor's record serves as a weak reference to the visitor: a connection stops its bypass
// when it closes, and its descriptor, whose number is never used again, goes before it does.
void LumoSocketLowPort::DelayHoleTest(Visitor* visitor, int delay_ms, int test_second,
                                      const LayerOneDirectConnectCfg& self,
                                      const LayerOneDirectConnectCfg& remote) {
  const int fd = visitor->GetSocketFd();
  const EpollFdInfo* const record = ThreadLocalGet().FindRecord(fd);
  if (!record) return;
  base::MessageLoop::current()->PostDelayedTask(
      FROM_HERE,
      [=, this, stops = record->bypass_stops_] {
        const EpollFdInfo* const later = ThreadLocalGet().FindRecord(fd);
        if (!later || later->bypass_stops_ != stops) return;
        StartNATHoleTest(visitor, 0, test_second, self, remote);
      },
      base::TimeDelta::FromMilliseconds(delay_ms));
}

void LumoSocketLowPort::StartPrepareLayerOneDirectDataRx(Visitor* visitor) {
  if (!layer_one_bypass_) return;
  const int fd = visitor->GetSocketFd();
  const uint64_t connection_id = GetConnectionIdByfd(fd);
  BYPASS_LOG() << " fd =" << fd << " L2 connection_id = 0x" << std::hex << connection_id;
  layer_one_bypass_->EnableSocketRx(fd, connection_id);
}

void LumoSocketLowPort::StartPrepareLayerOneDirectDataTx(Visitor* visitor) {
  if (!layer_one_bypass_) return;
  const int fd = visitor->GetSocketFd();
  const uint64_t connection_id = GetConnectionIdByfd(fd);
  BYPASS_LOG() << " fd =" << fd << " L2 connection_id = 0x" << std::hex << connection_id;
  layer_one_bypass_->EnableSocketTx(fd, connection_id);
}

void LumoSocketLowPort::StopLayerOneDirectConnect(Visitor* visitor) {
  if (!layer_one_bypass_) return;
  const int fd = visitor->GetSocketFd();
  BYPASS_LOG() << " fd =" << fd;
  if (EpollFdInfo* record = ThreadLocalGet().FindRecord(fd)) ++record->bypass_stops_;
  layer_one_bypass_->StopSocket(fd);
}

void LumoSocketLowPort::OnNATNewHoleDone(int fd, Visitor* visitor, LayerOneDirectConnectCfg cfg) {
  get_runtime_loop(fd)->PostTask(FROM_HERE, [=, this] { HandleNATNewHoleDone(fd, visitor, cfg); });
}

void LumoSocketLowPort::HandleNATNewHoleDone(int fd, Visitor* visitor,
                                             const LayerOneDirectConnectCfg& cfg) {
  const uint64_t connection_id = GetConnectionIdByfd(fd);
  BYPASS_LOG() << " result:" << cfg.can_bypass
               << " real address=" << cfg.self_real_address.ToString() << " fd=" << fd
               << " connection_id = 0x" << std::hex << connection_id;
  if (layer_one_bypass_ && connection_id != 0) visitor->OnNATNewHoleDone(cfg);
}

void LumoSocketLowPort::OnHoleTestDone(int fd, Visitor* visitor, HoleTestResult result) {
  get_runtime_loop(fd)->PostTask(FROM_HERE, [=, this] { HandleHoleTestDone(fd, visitor, result); });
}

void LumoSocketLowPort::HandleHoleTestDone(int fd, Visitor* visitor, const HoleTestResult& result) {
  BYPASS_LOG() << " fd =" << fd << " result=" << result.success;
  if (layer_one_bypass_ && GetConnectionIdByfd(fd) != 0) visitor->OnHoleTestDone(result);
}

void LumoSocketLowPort::OnL2ByPassDataIn(int fd, L2PacketList packets) {
  get_runtime_loop(fd)->PostTask(
      FROM_HERE, [this, batch = std::move(packets)]() mutable { parsedUdpIn(std::move(batch)); });
}
