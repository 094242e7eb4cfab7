// Starting and stopping the layer-one bypass, and what the engines and the relay hear of it.

#include "byPassL1/nat_hole_log.h"
#include "byPassL1/tesk_quic_client_bypass_help.h"
#include "common/SharedOutInterface/bypass_event_records.h"
#include "common/SharedOutInterface/tesk_base_network_layer.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client_internal.h"
#include "common/TeskQuicSubSytem/lumosocket/port/lumo_socket_low_port.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_connection_helper.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"
#include "common/util/parameters.h"

namespace {

constexpr int64_t kRestartDelaySeconds = 15;
constexpr int64_t kRelayNotifyIntervalSeconds = 240;

}  // namespace

// Negotiates anew some time after a bypass has failed.
class TeskQuicClient::LayerOneByPassRestartAlarm final : public net::QuicAlarm::Delegate {
 public:
  explicit LayerOneByPassRestartAlarm(TeskQuicClient* client) : client_(client) {}

  net::QuicTime OnAlarm() override {
    NAT_HOLE_INFO() << " timer expired enable_layerOne_bypass=" << enable_layerOne_bypass.get();
    client_->StartLayerOneByPassMode();
    return net::QuicTime::Zero();
  }

 private:
  TeskQuicClient* const client_;
};

// The relay sees none of the bypass's traffic, so it is told now and then that the host is active.
class TeskQuicClient::NotifyRelayIndicationAlarm final : public net::QuicAlarm::Delegate {
 public:
  explicit NotifyRelayIndicationAlarm(TeskQuicClient* client) : client_(client) {}

  net::QuicTime OnAlarm() override {
    if (!client_->InByPassMode()) return net::QuicTime::Zero();
    client_->SendNotifyToRelay({.type = tagIndication_msg_item::kInBypass}, 0);
    return client_->DeadlineIn(kRelayNotifyIntervalSeconds);
  }

 private:
  TeskQuicClient* const client_;
};

net::QuicTime TeskQuicClient::DeadlineIn(int64_t seconds) const {
  return helper_->GetClock()->ApproximateNow().Add(net::QuicTime::Delta::FromSeconds(seconds));
}

std::unique_ptr<net::QuicAlarm> TeskQuicClient::StartAlarm(
    std::string_view name, std::unique_ptr<net::QuicAlarm::Delegate> delegate, int64_t seconds) {
  auto alarm = helper_->CreateAlarm(name, /*is_client=*/true, connection_id_, std::move(delegate));
  alarm->Set(DeadlineIn(seconds));
  return alarm;
}

void TeskQuicClient::DeleteAlarm(std::unique_ptr<net::QuicAlarm>& alarm) {
  if (alarm) alarm->Cancel();
  alarm.reset();
}

LumoSocketLowPort* TeskQuicClient::GetLayerTwoPort() const {
  CHECK(GetLayer() == TESK_LAYER_2);
  return static_cast<LumoSocketLowPort*>(engine_->low_socket_port());
}

void TeskQuicClient::CheckDeviceMode() const {
  CHECK(pContainer_->getQuicEngine()->container()->WorkMode() == UE_CLIENT_MODE);
}

void TeskQuicClient::StartLayerOneByPassMode() {
  CheckDeviceMode();
  if (!enable_layerOne_bypass) return;
  NAT_HOLE_INFO();
  bypass_help_->StartNewNATHoleDetect();
  GetLayerTwoPort()->StartLayerOneNATNewHole(this);
}

void TeskQuicClient::OnNATNewHoleDone(LayerOneDirectConnectCfg cfg) {
  bypass_help_->OnNATNewHoleDone(cfg);
}

void TeskQuicClient::OnHoleTestDone(HoleTestResult result) {
  CheckDeviceMode();
  if (result.success) {
    in_bypass_mode_ = true;
    SetConnectionTimeout(param_quic_connection_timeout_ue);
    NAT_HOLE_INFO() << " Start LayerOne ByPassMode traffic";
    DeleteAlarm(notify_relay_alarm_);
    notify_relay_alarm_ =
        StartAlarm("notify_relay_alarm", std::make_unique<NotifyRelayIndicationAlarm>(this),
                   kRelayNotifyIntervalSeconds);
  } else {
    NAT_HOLE_INFO() << " Stop LayerOne ByPassMode";
    StopLayerOneByPassMode(true);
  }
  SendL1ByPassResultToKry(result.success, result.socket_fd);
}

void TeskQuicClient::StopLayerOneByPassMode(bool report) {
  RunOrPost(FROM_HERE, [this, report] {
    NAT_HOLE_LOG(g_OrvelNATHoleInfor, "StopLayerOneByPassMode");
    GetLayerTwoPort()->StopLayerOneDirectConnect(this);
    bypass_help_->Reset();
    if (report && in_bypass_mode_) {
      uint32_t host_id = tag_host_id_;
      RaiseEngineEvent(TESK_LAYER_2, TESK_LAYER_1, kEngineEventBypassStopped, &host_id);
    }
    DeleteAlarm(notify_relay_alarm_);
    in_bypass_mode_ = false;
  });
}

void TeskQuicClient::RestartLayerOneByPassMode() {
  CheckDeviceMode();
  RunOrPost(FROM_HERE, [this] {
    NAT_HOLE_LOG(g_OrvelNATHoleInfor, "RestartLayerOneByPassMode");
    StopLayerOneByPassMode(true);
    if (!session_) return;
    DeleteAlarm(bypass_alarm_);
    bypass_alarm_ = StartAlarm("bypass_alarm", std::make_unique<LayerOneByPassRestartAlarm>(this),
                               kRestartDelaySeconds);
  });
}

void TeskQuicClient::SendL1ByPassResultToKry(bool success, uint32_t value) {
  L2_BYPASS_RESULT_NOTIFY result{.host_id = tag_host_id_,
                                 .success = success,
                                 .nat_type = static_cast<uint32_t>(bypass_help_->GetNatType()),
                                 .value = success ? value : 0};
  RaiseEngineEvent(TESK_LAYER_2, TESK_LAYER_2, kEngineEventBypassResult, &result);
}

void TeskQuicClient::SendL1ByPassServerIpToKry(const std::string& server_address) {
  L2_BYPASS_SERVER_INFOR_NOTIFY server{
      .host_id = tag_host_id_,
      .server_nat_type = static_cast<uint32_t>(bypass_help_->GetRemoteNatType()),
      .server_address = server_address};
  RaiseEngineEvent(TESK_LAYER_2, TESK_LAYER_2, kEngineEventBypassServerInfo, &server);
}

void TeskQuicClient::SendNotifyToRelay(const tagIndication_msg_item& item, int data_length) {
  if (notify_msg_.empty()) Post(FROM_HERE, [this] { HandleSendNotifyToRelay(); });
  notify_msg_.push_back(item);
  notify_msg_size_ += static_cast<uint32_t>(data_length + sizeof(item));
}

void TeskQuicClient::HandleSendNotifyToRelay() {
  NAT_HOLE_INFO() << " notify_msg_size_=" << notify_msg_size_
                  << " notify_msg_ cnt =" << notify_msg_.size();
  for (const tagIndication_msg_item& item : notify_msg_) {
    NAT_HOLE_INFO() << " pMsgItem: type=" << item.type << "  len =" << item.length;
  }
  const uint32_t host_id = tag_host_id_;
  L2_RELAY_MSG_NOTIFY record{host_id, EncodeRelayNotification(host_id, notify_msg_)};
  notify_msg_size_ = 0;
  notify_msg_.clear();

  // Only layer 1 reaches the gateway.
  if (IsLayerTwo()) {
    return RaiseEngineEvent(TESK_LAYER_2, TESK_LAYER_2, kEngineEventRelayNotify, &record);
  }
  network_layer()->SendCtrlInidicationFromClient(
      host_id, TESK_LAYER_1, TESK_CONTROL_IND_RELAY_NOTIFY_MSG, host_id, record.notification.data(),
      static_cast<int>(record.notification.size()));
}
