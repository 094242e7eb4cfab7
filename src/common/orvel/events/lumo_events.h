#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "common/orvel/events/lumo_device_status.h"
#include "common/orvel/events/lumo_event_base.h"
#include "common/orvel/events/stop_reason.h"

namespace kry {

struct LumoEventNotProvisionedIndication : LumoEventBase {
  LumoEventNotProvisionedIndication() : LumoEventBase(LumoEventType::kNotProvisionedIndication) {}
};

struct LumoEventProvisionedIndication : LumoEventBase {
  LumoEventProvisionedIndication() : LumoEventBase(LumoEventType::kProvisionedIndication) {}
};

struct LumoEventDeviceProvisionReq : LumoEventBase {
  LumoEventDeviceProvisionReq() : LumoEventBase(LumoEventType::kDeviceProvisionReq) {}

  std::string GetEventDetails() const override;
  const std::string& GetUserUuid() const { return user_uuid; }
  const std::string& GetPinCode() const { return pin_code; }

  std::string user_uuid;
  std::string pin_code;
};

struct LumoEventDeviceStatusIndication : LumoEventBase {
  LumoEventDeviceStatusIndication() : LumoEventBase(LumoEventType::kDeviceStatusIndication) {}

  std::string GetEventDetails() const override;
  LumoDeviceProvisionStatus GetProvisionStatus() const { return status.GetProvisionStatus(); }
  LumoDeviceLaunchStatus GetLaunchStatus() const { return status.GetLaunchStatus(); }
  int32_t GetLaunchSubStatus() const { return status.GetLaunchSubStatus(); }

  LumoDeviceEndpointStatus status;
};

struct LumoEventSetUserCredentialReq : LumoEventBase {
  LumoEventSetUserCredentialReq() : LumoEventBase(LumoEventType::kSetUserCredentialReq) {}
};

struct LumoEventSetUserCredentialResp : LumoEventBase {
  LumoEventSetUserCredentialResp() : LumoEventBase(LumoEventType::kSetUserCredentialResp) {}

  std::string GetEventDetails() const override;
  const std::string& GetUserKey() const { return user_key; }

  std::string user_key;
};

struct LumoEventDeviceResumeReq : LumoEventBase {
  LumoEventDeviceResumeReq() : LumoEventBase(LumoEventType::kDeviceResumeReq) {}

  std::string user_key;
};

struct LumoEventDevicePolicyUpdated : LumoEventBase {
  LumoEventDevicePolicyUpdated(int app_server_id, int policy_type, int version,
                               const std::string& policy)
      : LumoEventBase(LumoEventType::kDevicePolicyUpdated),
        app_server_id(app_server_id),
        policy_type(policy_type),
        version(version),
        policy(policy) {}

  int32_t app_server_id = 0;
  int32_t policy_type = 0;
  int32_t version = 0;
  std::string policy;
};

struct LumoEventUpdatedDevicePolicyWaiting : LumoEventBase {
  LumoEventUpdatedDevicePolicyWaiting(int app_server_id, std::set<int> policy_types, int version,
                                      const std::string& policy)
      : LumoEventBase(LumoEventType::kUpdatedDevicePolicyWaiting),
        app_server_id(app_server_id),
        policy_types(std::move(policy_types)),
        version(version),
        policy(policy) {}

  int32_t app_server_id = 0;
  std::set<int> policy_types;
  int32_t version = 0;
  std::string policy;
};

struct LumoEventDeviceProvisionResp : LumoEventBase {
  explicit LumoEventDeviceProvisionResp(uint32_t app_server_id)
      : LumoEventBase(LumoEventType::kDeviceProvisionResp),
        app_server_id(app_server_id),
        error_details("Provision Success") {}
  LumoEventDeviceProvisionResp(int code, const std::string& details)
      : LumoEventBase(LumoEventType::kDeviceProvisionResp),
        error_code(code),
        error_details(details) {}

  std::string GetEventDetails() const override;
  uint32_t GetAppServerId() const { return app_server_id; }
  int32_t GetErrorCode() const { return error_code; }
  bool IsSuccess() const { return error_code == 0; }
  const std::string& GetErrorDetails() const { return error_details; }

  uint32_t app_server_id = 0;
  int32_t error_code = 0;
  std::string error_details;
};

struct LumoEventUserCredentialValidation : LumoEventBase {
  LumoEventUserCredentialValidation() : LumoEventBase(LumoEventType::kUserCredentialValidation) {}
};

struct LumoEventDeviceResumeResp : LumoEventBase {
  explicit LumoEventDeviceResumeResp(uint32_t app_server_id)
      : LumoEventBase(LumoEventType::kDeviceResumeResp),
        app_server_id(app_server_id),
        error_details("Resume Success") {}
  LumoEventDeviceResumeResp(uint32_t app_server_id, int code, const std::string& details)
      : LumoEventBase(LumoEventType::kDeviceResumeResp),
        app_server_id(app_server_id),
        error_code(code),
        error_details(details) {}

  std::string GetEventDetails() const override;
  uint32_t GetAppServerId() const { return app_server_id; }
  int32_t GetErrorCode() const { return error_code; }
  bool IsSuccess() const { return error_code == 0; }
  const std::string& GetErrorDetails() const { return error_details; }

  uint32_t app_server_id = 0;
  int32_t error_code = 0;
  std::string error_details;
};

struct LumoEventDeviceStopedIndication : LumoEventBase {
  explicit LumoEventDeviceStopedIndication(StopReason reason)
      : LumoEventBase(LumoEventType::kDeviceStopedIndication), reason(reason) {}

  std::string GetEventDetails() const override;
  StopReason GetReason() const { return reason; }

  StopReason reason;
};

struct LumoEventDeviceDelegationReq : LumoEventBase {
  LumoEventDeviceDelegationReq() : LumoEventBase(LumoEventType::kDeviceDelegationReq) {}

  std::string GetEventDetails() const override;

  std::string application_id;
};

struct LumoEventDeviceDelegationResp : LumoEventBase {
  LumoEventDeviceDelegationResp() : LumoEventBase(LumoEventType::kDeviceDelegationResp) {}

  std::string GetEventDetails() const override;

  std::string user_name;
  std::string pin_code;
};

struct LumoEventAccessControlListUpdated : LumoEventBase {
  LumoEventAccessControlListUpdated(bool enabled, const std::string& list)
      : LumoEventBase(LumoEventType::kAccessControlListUpdated),
        enabled(enabled),
        access_control_list(list) {}

  std::string GetEventDetails() const override;
  const std::string& GetAccessControlList() const { return access_control_list; }

  bool enabled = false;
  std::string access_control_list;
};

struct LumoEventDeviceDisconnectReq : LumoEventBase {
  LumoEventDeviceDisconnectReq() : LumoEventBase(LumoEventType::kDeviceDisconnectReq) {}
};

struct LumoEventAppServerStatusIndication : LumoEventBase {
  LumoEventAppServerStatusIndication() : LumoEventBase(LumoEventType::kAppServerStatusIndication) {}

  std::string GetEventDetails() const override;
  int32_t GetAppServerStatus() const { return status; }
  const std::string& GetStatusDetails() const { return details; }

  int32_t status = 0;
  std::string details;
};

struct LumoDeviceLayerTwoStatusIndication : LumoEventBase {
  LumoDeviceLayerTwoStatusIndication()
      : LumoEventBase(LumoEventType::kDeviceLayerTwoStatusIndication) {}

  std::string GetEventDetails() const override;
  uint32_t GetAppServerId() const { return app_server_id; }
  LumoDeviceLayerTwoMainStatus GetMainStatus() const { return status.GetMainStatus(); }
  int32_t GetSubStatus() const { return status.GetSubStatus(); }

  uint32_t app_server_id = 0;
  LumoDeviceLayerTwoStatus status;
};

struct LumoEventDeviceMfaIndication : LumoEventBase {
  LumoEventDeviceMfaIndication() : LumoEventBase(LumoEventType::kDeviceMfaIndication) {}
};

struct LumoEventDeviceMfaReq : LumoEventBase {
  LumoEventDeviceMfaReq() : LumoEventBase(LumoEventType::kDeviceMfaReq) {}

  std::string data;
};

struct LumoEventDeviceMfaResp : LumoEventBase {
  LumoEventDeviceMfaResp() : LumoEventBase(LumoEventType::kDeviceMfaResp) {}

  uint32_t app_server_id = 0;
  int32_t result = 0;
  std::string data;
};

struct LumoEventDeviceMfaCompleted : LumoEventBase {
  LumoEventDeviceMfaCompleted() : LumoEventBase(LumoEventType::kDeviceMfaCompleted) {}

  uint32_t app_server_id = 0;
  int32_t result = 0;
  std::string data;
};

}  // namespace kry
