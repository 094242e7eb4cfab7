#include "common/orvel/events/kry_events.h"

#include "common/orvel/events/event_text.h"

namespace kry {
namespace {

using event_text::Join;
using event_text::Masked;

// Left out altogether unless secrets are shown.
std::string SecretPiece(const char* before, const std::string& secret, const char* after) {
  return event_text::ShowsSecrets() ? Join(before, secret, after) : "";
}

std::string DescribeOutcome(int32_t error_code) {
  return error_code == 0 ? "Success" : Join("error_code(", error_code, ")");
}

template <typename Item>
std::string DescribeList(const std::vector<Item>& items) {
  std::string text;
  for (const Item& item : items) text += Join(std::hex, item, ", ");
  return text;
}

template <typename Request>
std::string DescribeGatewayRequest(const Request& request, const char* server_label) {
  const std::string server =
      request.server_id == 0 ? "" : Join(server_label, std::hex, request.server_id, ")");
  return Join("host_id: 0x(", std::hex, request.host_id, "), gateway_port(", request.gateway_port,
              "), local_host(", request.local_host, ")", server, ", gateway_addr_list([",
              DescribeList(request.gateway_addr_list), "])");
}

template <typename Event>
std::string DescribeMfa(const Event& event) {
  return Join("host_id(0x", std::hex, event.host_id, "), appserver_id(0x", event.app_server_id, ")",
              SecretPiece(", data(", event.data, ")"));
}

}  // namespace

std::string KRYEventOtapAuthenticateReq::GetEventDetails() const {
  return Join("user_uuid(", user_uuid, "), pinCode(", Masked(pin_code), ")");
}

std::string KRYEventOtapAuthenticateResp::GetEventDetails() const {
  if (!IsSuccess()) return "Failure";
  return Join("Success, host_id: 0x(", std::hex, host_id, "), gateway_addr(", gateway_addr,
              "), appserver_ids: 0x(", DescribeList(app_server_ids), ")");
}

std::string KRYEventLayerOneActiveConnectReq::GetEventDetails() const {
  return DescribeGatewayRequest(*this, ", server_id 0x(");
}

std::string KRYEventLayerOneActiveConnectResp::GetEventDetails() const {
  return DescribeOutcome(error_code);
}

std::string KRYEventEapAuthenticateReq::GetEventDetails() const {
  return Join("host_id: 0x(", std::hex, host_id, "), user_uuid(", user_uuid, "), ",
              SecretPiece("pinCode(", pin_code, "), "), "appserver_id 0x(", app_server_id,
              "), pinHash(", Masked(pin_hash), "), nonce(", nonce, "), ",
              SecretPiece("keyparam(", key_param, "), "), "deviceInfo(", device_info,
              "), deviceInfoJson(", device_info_json, ")");
}

std::string KRYEventEapAuthenticateResp::GetEventDetails() const {
  return IsSuccess() ? "" : DescribeOutcome(error_code);
}

std::string KRYEventLayerTwoActiveConnectReq::GetEventDetails() const {
  return Join("host_id: 0x(", std::hex, host_id, "), appserver_id 0x(", app_server_id, "), ");
}

std::string KRYEventLayerTwoActiveConnectResp::GetEventDetails() const {
  return DescribeOutcome(error_code);
}

std::string KRYEventDeviceProvisionTimeout::GetEventDetails() const {
  return Join("session_id(", session_id, ")");
}

std::string KRYEventLayerOneResetResp::GetEventDetails() const {
  return DescribeOutcome(error_code);
}

std::string KRYEventDeviceResumeTimeout::GetEventDetails() const {
  return Join("session_id(", session_id, ")");
}

std::string KRYEventLayerOneResumeConnectReq::GetEventDetails() const {
  return DescribeGatewayRequest(*this, ", server_id(");
}

std::string KRYEventLayerOneResumeConnectResp::GetEventDetails() const {
  return DescribeOutcome(error_code);
}

std::string KRYEventLayerTwoResumeConnectReq::GetEventDetails() const {
  return Join("host_id: 0x(", std::hex, host_id, "), appserver_id(", app_server_id, ")");
}

std::string KRYEventLayerTwoResumeConnectResp::GetEventDetails() const {
  return DescribeOutcome(error_code);
}

std::string KRYEventDeviceCanStartPolicySynchronizer::GetEventDetails() const {
  return Join("KRYEventDeviceCanStartPolicySynchronizer host_id: 0x(", std::hex, host_id,
              "), EAP_service 0x(", eap_service_address, ": ", std::dec, eap_service_port,
              "), db_service(", db_service, ")");
}

std::string KRYEventDevicePolicyDownloaded::GetEventDetails() const { return "()"; }

std::string KRYEventDevicePolicyCanSave::GetEventDetails() const {
  return Join("KRYEventDevicePolicyCanSaveDBService(", db_service, ")");
}

std::string KRYEventDevicePolicySaved::GetEventDetails() const {
  return "KRYEventDevicePolicySaved ()";
}

std::string KRYEventDeviceDelegationReq::GetEventDetails() const {
  return Join("application_id: ", application_id, ", host_id: 0x", std::hex, host_id,
              ", app_server_host_id: ", app_server_host_id);
}

std::string KRYEventDeviceDelegationResp::GetEventDetails() const {
  return IsSuccess() ? Join("username: ", user_name, "pincode: ", Masked(pin_code)) : "Failure";
}

std::string KRYEventStatusIndication::GetEventDetails() const {
  return Join("status(", static_cast<int32_t>(status), ": ", details, ")");
}

std::string KRYEventEapMfaReq::GetEventDetails() const { return DescribeMfa(*this); }

std::string KRYEventEapMfaResp::GetEventDetails() const { return DescribeMfa(*this); }

}  // namespace kry
