#include "byPassL1/tesk_quic_client_bypass_help.h"

#include "byPassL1/nat_hole_log.h"
#include "byPassL1/nat_type.h"
#include "common/SharedOutInterface/work_mode.h"
#include "common/TeskQuicSubSytem/lumosocket/port/lumo_socket_low_port.h"

namespace {

constexpr int kStartAtOnce = 0;
constexpr int kTestSeconds = 5;
constexpr bool kReport = true;
constexpr bool kNoReport = false;

}  // namespace

void TeskQuicClientByPassHelp::StartNewNATHoleDetect() {
  NAT_HOLE_INFO() << " status=" << status_;
  status_ = kDetecting;
}

void TeskQuicClientByPassHelp::Reset() {
  NAT_HOLE_INFO() << " status=" << status_;
  status_ = kIdle;
  detection_index_ = 0;
}

bool TeskQuicClientByPassHelp::ExpectStatus(Status expected, const char* operation) const {
  if (status_ == expected) return true;
  NAT_HOLE_LOG(g_OrvelNATHoleInfor, operation) << " status=" << status_ << " status check error";
  return false;
}

void TeskQuicClientByPassHelp::OnNATNewHoleDone(LayerOneDirectConnectCfg result) {
  CHECK(owner_->GetLayer() == TESK_LAYER_2);
  if (!ExpectStatus(kDetecting, __func__)) return;
  if (detection_index_ < detections_.size()) {
    detections_[detection_index_++] = result;
    owner_->GetLayerTwoPort()->StartLayerOneNATNewHole(owner_, static_cast<int>(detection_index_));
    return;
  }

  own_result_ = result;
  if (result.nat_type == NatType_Unknown) {
    NAT_HOLE_INFO() << "connection_id = 0x" << std::hex << owner_->connection_id()
                    << " nat can't by pass " << result.nat_type;
    owner_->StopLayerOneByPassMode(kReport);
    owner_->SendL1ByPassResultToKry(false, 0);
    return;
  }
  NAT_HOLE_INFO() << "connection_id = 0x" << std::hex << owner_->connection_id()
                  << " send MSG_DEVICE_NAT_CHECK_REQ " << result.self_real_address.ToString();
  // Here and below the status comes first: a send may close the connection, which resets it.
  status_ = kCheckRequestSent;
  owner_->SendByPassMessage(NextCheckRequest());
}

MsgNATCheckReq TeskQuicClientByPassHelp::NextCheckRequest() {
  MsgNATCheckReq request{.sequence = sequence_++,
                         .nat_type = own_result_.nat_type,
                         .real_address = own_result_.self_real_address,
                         .local_address = own_result_.self_local_address};
  for (size_t i = 0; i < detections_.size(); ++i) {
    request.real_ports[i] = detections_[i].self_real_address.port();
    request.local_ports[i] = detections_[i].self_local_address.port();
  }
  return request;
}

bool TeskQuicClientByPassHelp::HandleMessage(uint8_t type, base::ByteSpan bytes) {
  using Self = TeskQuicClientByPassHelp;
  switch (type) {
    case kMsgNATCheckRsp:
      return DeliverByPassMessage(bytes, this, &Self::HandleNATCheckResponse);
    case kMsgNATHoleTestRsp:
      return DeliverByPassMessage(bytes, this, &Self::HandleNATHoleResponse);
    default:
      return false;
  }
}

void TeskQuicClientByPassHelp::HandleNATCheckResponse(const MsgNATCheckRsp& response) {
  if (!ExpectStatus(kCheckRequestSent, __func__)) return;
  if (!response.can_bypass) {
    NAT_HOLE_INFO() << " app server can't get bypass ,nat_type= " << response.nat_type;
    return owner_->StopLayerOneByPassMode(kNoReport);
  }
  NAT_HOLE_INFO() << " NAT TYPE:" << response.nat_type
                  << " NAT SERVER IP:" << response.real_address.ToString()
                  << " NAT SERVER LOCAL IP:" << response.local_address.ToString();
  if (!HasStableMapping(response.nat_type)) return owner_->StopLayerOneByPassMode(kNoReport);

  peer_result_ = PeerDescriptionOf(response);
  owner_->GetLayerTwoPort()->StartNATHoleTest(owner_, kStartAtOnce, kTestSeconds, own_result_,
                                              peer_result_);
  NAT_HOLE_INFO() << " start send MSG_DEVICE_NAT_HOLE_REQ";
  status_ = kHoleRequestSent;
  owner_->SendByPassMessage(MsgNATHoleTestReq{sequence_++, kTestSeconds});
}

void TeskQuicClientByPassHelp::HandleNATHoleResponse(const MsgNATHoleTestRsp& response) {
  if (!ExpectStatus(kHoleRequestSent, __func__)) return;
  NAT_HOLE_INFO() << " success=" << response.success << " rx_cnt=" << response.rx_count
                  << " tx_cnt=" << response.send_count;
  if (response.success == 0) {
    status_ = kIdle;
    return owner_->StopLayerOneByPassMode(kNoReport);
  }
  NAT_HOLE_INFO() << " start send MSG_DEVICE_NAT_BYPASS_START";
  status_ = kByPassStartSent;
  owner_->SendByPassMessage(MsgNATByPassDataStartReq{sequence_});
  owner_->GetLayerTwoPort()->StartPrepareLayerOneDirectDataTx(owner_);
  owner_->GetLayerTwoPort()->StartPrepareLayerOneDirectDataRx(owner_);
}
