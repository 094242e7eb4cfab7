#include "byPassL1/tesk_quic_server_bypass_help.h"

#include <algorithm>
#include <cinttypes>

#include "base/strings/stringprintf.h"
#include "byPassL1/nat_hole_log.h"
#include "common/TeskQuicSubSytem/lumosocket/port/lumo_socket_low_port.h"

#define NEGOTIATION_LOG() NAT_HOLE_INFO() << ConnectionLabel()

namespace {

// The client probes first, which opens its NAT for our probes.
constexpr int kHoleTestDelayMs = 1000;

std::string EarlierPortsText(const MsgNATCheckReq& request) {
  std::string text;
  for (size_t i = 0; i < MsgNATCheckReq::kEarlierDetections; ++i) {
    base::StringAppendF(&text, " h %zu real/local port=%d(%d)", i, request.real_ports[i],
                        request.local_ports[i]);
  }
  return text;
}

}  // namespace

std::string TeskQuicServerByPassHelp::ConnectionLabel() const {
  return base::StringPrintf("connection_id = 0x%" PRIx64, owner_->connection_id());
}

bool TeskQuicServerByPassHelp::HandleMessage(uint8_t type, base::ByteSpan bytes) {
  using Self = TeskQuicServerByPassHelp;
  switch (type) {
    case kMsgNATCheckReq:
      return DeliverByPassMessage(bytes, this, &Self::HandleMsgNATCheckReq);
    case kMsgNATHoleTestReq:
      return DeliverByPassMessage(bytes, this, &Self::HandleMsgNATHoleTestReq);
    case kMsgNATByPassDataStartReq:
      return DeliverByPassMessage(bytes, this, &Self::HandleMsgNATByPassDataStartReq);
    case kMsgNATByPassDataStopReq:
      return DeliverByPassMessage(bytes, this, &Self::HandleMsgNATByPassDataStopReq);
    default:
      return false;
  }
}

void TeskQuicServerByPassHelp::HandleMsgNATCheckReq(const MsgNATCheckReq& request) {
  NEGOTIATION_LOG() << " received MsgNATCheckReq type=" << request.nat_type << " from "
                    << request.real_address.ToStringWithoutPort() << " real port "
                    << request.real_address.port()
                    << " local ip=" << request.local_address.ToStringWithoutPort()
                    << " local port=" << request.local_address.port() << EarlierPortsText(request);
  peer_result_ = PeerDescriptionOf(request);
  status_ = kDetecting;
  owner_->GetLayerTwoPort()->StartLayerOneNATNewHole(owner_);
}

void TeskQuicServerByPassHelp::OnNATNewHoleDone(LayerOneDirectConnectCfg result) {
  NEGOTIATION_LOG() << " start send MSG_DEVICE_NAT_CHECK_RSP "
                    << result.self_real_address.ToString();
  owner_->SendByPassMessage(MsgNATCheckRsp{.can_bypass = result.can_bypass,
                                           .nat_type = result.nat_type,
                                           .real_address = result.self_real_address,
                                           .local_address = result.self_local_address});
  own_result_ = result;
  status_ = kIdle;
}

void TeskQuicServerByPassHelp::HandleMsgNATHoleTestReq(const MsgNATHoleTestReq& request) {
  // A new test would begin its probes and its time again.
  if (hole_test_running_) {
    NEGOTIATION_LOG() << " hole test still running, request ignored";
    return;
  }
  hole_test_running_ = true;
  NEGOTIATION_LOG() << " start StartNATHoleTest ";
  const int seconds = static_cast<int>(std::min(request.test_second, kMaxTestSeconds));
  owner_->GetLayerTwoPort()->StartNATHoleTest(owner_, kHoleTestDelayMs, seconds, own_result_,
                                              peer_result_);
  status_ = kHoleTestStarted;
}

void TeskQuicServerByPassHelp::OnHoleTestDone(HoleTestResult result) {
  NEGOTIATION_LOG() << " success= " << result.success;
  hole_test_running_ = false;
  if (result.success) {
    owner_->GetLayerTwoPort()->StartPrepareLayerOneDirectDataRx(owner_);
  } else {
    owner_->GetLayerTwoPort()->StopLayerOneDirectConnect(owner_);
  }
  owner_->SendByPassMessage(MsgNATHoleTestRsp{.sequence = response_sequence_++,
                                              .success = result.success,
                                              .send_count = result.send_count,
                                              .rx_count = result.rx_count});
}

void TeskQuicServerByPassHelp::HandleMsgNATByPassDataStartReq(
    const MsgNATByPassDataStartReq& request) {
  NEGOTIATION_LOG() << " tran_id=" << request.tran_id;
  owner_->GetLayerTwoPort()->StartPrepareLayerOneDirectDataTx(owner_);
}

void TeskQuicServerByPassHelp::HandleMsgNATByPassDataStopReq(
    const MsgNATByPassDataStopReq& request) {
  NEGOTIATION_LOG() << " tran_id=" << request.tran_id;
  owner_->StopLayerOneByPassMode();
}

void TeskQuicServerByPassHelp::Reset() {
  NEGOTIATION_LOG() << " last_status=" << status_;
  status_ = kIdle;
  hole_test_running_ = false;
}
