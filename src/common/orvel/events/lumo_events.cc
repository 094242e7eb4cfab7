#include "common/orvel/events/lumo_events.h"

#include "common/orvel/events/event_text.h"

namespace kry {
namespace {

using event_text::Join;
using event_text::Masked;

template <typename Response>
std::string DescribeResponse(const Response& response) {
  const std::string outcome =
      response.IsSuccess()
          ? "success"
          : Join("failure, error_code(", response.error_code, ": ", response.error_details, ")");
  return Join(outcome, ", server id(", response.app_server_id, ")");
}

}  // namespace

std::string LumoEventDeviceProvisionReq::GetEventDetails() const {
  return Join("user_uuid(", user_uuid, "), pinCode(", Masked(pin_code), ")");
}

std::string LumoEventDeviceStatusIndication::GetEventDetails() const { return status.Describe(); }

std::string LumoEventSetUserCredentialResp::GetEventDetails() const {
  return event_text::ShowsSecrets() ? Join("userKey(", user_key, ")") : "";
}

std::string LumoEventDeviceProvisionResp::GetEventDetails() const {
  return DescribeResponse(*this);
}

std::string LumoEventDeviceResumeResp::GetEventDetails() const { return DescribeResponse(*this); }

std::string LumoEventDeviceStopedIndication::GetEventDetails() const {
  return Join("reason(", static_cast<int32_t>(reason), ")");
}

std::string LumoEventDeviceDelegationReq::GetEventDetails() const {
  return "application_id: " + application_id;
}

std::string LumoEventDeviceDelegationResp::GetEventDetails() const {
  return Join("username: ", user_name, "pincode: ", Masked(pin_code));
}

std::string LumoEventAccessControlListUpdated::GetEventDetails() const {
  return access_control_list;
}

std::string LumoEventAppServerStatusIndication::GetEventDetails() const {
  return Join("status(", status, ": ", details, ")");
}

std::string LumoDeviceLayerTwoStatusIndication::GetEventDetails() const {
  return Join("AppServerId(", app_server_id, "), ", status.Describe());
}

}  // namespace kry
