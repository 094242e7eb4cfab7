#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/orvel/events/kry_event_base.h"
#include "common/orvel/events/stop_reason.h"

namespace kry {

class DatabaseServiceIf;

// What a device says about itself when it authenticates.
struct DeviceInfo {
  std::string name;
  std::string model;
  std::string system_version;
};

// An endpoint engine may use further numbers.
enum class StatusIndication : int32_t { kUnspecified = 0 };

// Provisioning.

struct KRYEventOtapAuthenticateReq : KRYEventBase {
  KRYEventOtapAuthenticateReq() : KRYEventBase(KRYEventType::kOtapAuthenticateReq) {}

  std::string GetEventDetails() const override;
  const std::string& GetUserUuid() const { return user_uuid; }
  const std::string& GetPinCode() const { return pin_code; }

  std::string user_uuid;
  std::string pin_code;
  uint32_t session_id = 0;
};

struct KRYEventOtapAuthenticateResp : KRYEventBase {
  KRYEventOtapAuthenticateResp() : KRYEventBase(KRYEventType::kOtapAuthenticateResp) {}

  std::string GetEventDetails() const override;
  bool IsSuccess() const { return error_code == 0; }
  uint32_t GetHostID() const { return host_id; }
  const std::string& GetGatewayAddr() const { return gateway_addr; }
  const std::vector<uint32_t>& GetAppServerIDs() const { return app_server_ids; }
  void SetAppServerIDs(const std::vector<uint32_t>& ids) { app_server_ids = ids; }

  int32_t error_code = 0;
  std::string error_details;
  uint32_t host_id = 0;
  std::string gateway_addr;
  std::vector<uint32_t> app_server_ids;
  std::string master_key;
  std::string transport_key;
  std::string auth_key;
  std::string cipher_suite;
  std::string stun_server_host;
  uint16_t stun_server_port = 0;
  std::string nonce;
  std::string key_param;
};

struct KRYEventLayerOneActiveConnectReq : KRYEventBase {
  KRYEventLayerOneActiveConnectReq() : KRYEventBase(KRYEventType::kLayerOneActiveConnectReq) {}

  std::string GetEventDetails() const override;
  uint32_t GetHostID() const { return host_id; }
  const std::string& GetGatewayPort() const { return gateway_port; }
  const std::string& GetLocalHost() const { return local_host; }
  uint32_t GetServerID() const { return server_id; }
  const std::vector<std::string>& GetGatewayAddrList() const { return gateway_addr_list; }

  uint32_t host_id = 0;
  std::string gateway_port;
  std::string local_host;
  uint32_t server_id = 0;
  uint64_t connection_id = 0;
  std::vector<std::string> gateway_addr_list;
};

struct KRYEventLayerOneActiveConnectResp : KRYEventBase {
  KRYEventLayerOneActiveConnectResp() : KRYEventBase(KRYEventType::kLayerOneActiveConnectResp) {}
  explicit KRYEventLayerOneActiveConnectResp(int code)
      : KRYEventBase(KRYEventType::kLayerOneActiveConnectResp), error_code(code) {}

  std::string GetEventDetails() const override;
  int32_t GetErrorCode() const { return error_code; }
  bool IsSuccess() const { return error_code == 0; }

  int32_t error_code = 0;
};

struct KRYEventEapAuthenticateReq : KRYEventBase {
  KRYEventEapAuthenticateReq() : KRYEventBase(KRYEventType::kEapAuthenticateReq) {}

  std::string GetEventDetails() const override;
  uint32_t GetHostID() const { return host_id; }
  uint32_t GetAppServerID() const { return app_server_id; }
  const std::string& GetUserUuid() const { return user_uuid; }
  const std::string& GetPinCode() const { return pin_code; }
  const std::string& GetPinHash() const { return pin_hash; }
  const std::string& GetNonce() const { return nonce; }
  const std::string& GetKeyParam() const { return key_param; }
  std::shared_ptr<DeviceInfo> GetDeviceInfo() const { return device_info; }
  const std::string& GetDeviceInfoJson() const { return device_info_json; }

  uint32_t host_id = 0;
  uint32_t app_server_id = 0;
  std::string user_uuid;
  std::string user_name;
  std::string pin_code;
  std::string pin_hash;
  std::string nonce;
  std::string key_param;
  std::shared_ptr<DeviceInfo> device_info;
  std::string device_id;
  std::string device_info_json;
  std::string application_id;
};

struct KRYEventEapAuthenticateResp : KRYEventBase {
  KRYEventEapAuthenticateResp() : KRYEventBase(KRYEventType::kEapAuthenticateResp) {}

  std::string GetEventDetails() const override;
  int32_t GetErrorCode() const { return error_code; }
  bool IsSuccess() const { return error_code == 0; }

  int32_t error_code = 0;
  std::string token;
};

struct KRYEventLayerTwoActiveConnectReq : KRYEventBase {
  KRYEventLayerTwoActiveConnectReq() : KRYEventBase(KRYEventType::kLayerTwoActiveConnectReq) {}

  std::string GetEventDetails() const override;
  uint32_t GetHostID() const { return host_id; }
  uint32_t GetAppServerID() const { return app_server_id; }

  uint32_t host_id = 0;
  uint32_t app_server_id = 0;
  std::string token;
};

struct KRYEventLayerTwoActiveConnectResp : KRYEventBase {
  KRYEventLayerTwoActiveConnectResp() : KRYEventBase(KRYEventType::kLayerTwoActiveConnectResp) {}
  explicit KRYEventLayerTwoActiveConnectResp(int code)
      : KRYEventBase(KRYEventType::kLayerTwoActiveConnectResp), error_code(code) {}

  std::string GetEventDetails() const override;
  int32_t GetErrorCode() const { return error_code; }
  bool IsSuccess() const { return error_code == 0; }

  uint32_t app_server_id = 0;
  int32_t error_code = 0;
};

struct KRYEventDeviceProvisionTimeout : KRYEventBase {
  explicit KRYEventDeviceProvisionTimeout(int id)
      : KRYEventBase(KRYEventType::kDeviceProvisionTimeout), session_id(id) {}

  std::string GetEventDetails() const override;
  uint32_t GetSessionID() const { return session_id; }

  uint32_t session_id = 0;
};

struct KRYEventLayerOneResetReq : KRYEventBase {
  KRYEventLayerOneResetReq() : KRYEventBase(KRYEventType::kLayerOneResetReq) {}
};

struct KRYEventLayerOneResetResp : KRYEventBase {
  KRYEventLayerOneResetResp() : KRYEventBase(KRYEventType::kLayerOneResetResp) {}
  explicit KRYEventLayerOneResetResp(int code)
      : KRYEventBase(KRYEventType::kLayerOneResetResp), error_code(code) {}

  std::string GetEventDetails() const override;
  int32_t GetErrorCode() const { return error_code; }
  bool IsSuccess() const { return error_code == 0; }

  int32_t error_code = 0;
};

// Resumption, policies and delegation.

struct KRYEventDeviceResumeTimeout : KRYEventBase {
  explicit KRYEventDeviceResumeTimeout(int id)
      : KRYEventBase(KRYEventType::kDeviceResumeTimeout), session_id(id) {}

  std::string GetEventDetails() const override;
  uint32_t GetSessionID() const { return session_id; }

  uint32_t session_id = 0;
};

struct KRYEventLayerOneResumeConnectReq : KRYEventBase {
  KRYEventLayerOneResumeConnectReq() : KRYEventBase(KRYEventType::kLayerOneResumeConnectReq) {}

  std::string GetEventDetails() const override;
  uint32_t GetHostID() const { return host_id; }
  const std::string& GetGatewayPort() const { return gateway_port; }
  const std::string& GetLocalHost() const { return local_host; }
  uint32_t GetServerID() const { return server_id; }
  const std::vector<std::string>& GetGatewayAddrList() const { return gateway_addr_list; }

  uint32_t host_id = 0;
  std::string gateway_port;
  std::string local_host;
  uint32_t server_id = 0;
  uint64_t connection_id = 0;
  std::vector<std::string> gateway_addr_list;
};

struct KRYEventLayerOneResumeConnectResp : KRYEventBase {
  KRYEventLayerOneResumeConnectResp() : KRYEventBase(KRYEventType::kLayerOneResumeConnectResp) {}
  explicit KRYEventLayerOneResumeConnectResp(int code)
      : KRYEventBase(KRYEventType::kLayerOneResumeConnectResp), error_code(code) {}

  std::string GetEventDetails() const override;
  int32_t GetErrorCode() const { return error_code; }
  bool IsSuccess() const { return error_code == 0; }

  int32_t error_code = 0;
};

struct KRYEventLayerTwoResumeConnectReq : KRYEventBase {
  KRYEventLayerTwoResumeConnectReq() : KRYEventBase(KRYEventType::kLayerTwoResumeConnectReq) {}

  std::string GetEventDetails() const override;
  uint32_t GetHostID() const { return host_id; }
  uint32_t GetAppServerID() const { return app_server_id; }

  uint32_t host_id = 0;
  uint32_t app_server_id = 0;
  std::string token;
};

struct KRYEventLayerTwoResumeConnectResp : KRYEventBase {
  KRYEventLayerTwoResumeConnectResp() : KRYEventBase(KRYEventType::kLayerTwoResumeConnectResp) {}
  explicit KRYEventLayerTwoResumeConnectResp(int code)
      : KRYEventBase(KRYEventType::kLayerTwoResumeConnectResp), error_code(code) {}

  std::string GetEventDetails() const override;
  int32_t GetErrorCode() const { return error_code; }
  bool IsSuccess() const { return error_code == 0; }

  uint32_t app_server_id = 0;
  int32_t error_code = 0;
};

struct KRYEventDeviceCanStartPolicySynchronizer : KRYEventBase {
  KRYEventDeviceCanStartPolicySynchronizer()
      : KRYEventBase(KRYEventType::kDeviceCanStartPolicySynchronizer) {}

  std::string GetEventDetails() const override;
  uint32_t GetHostId() const { return host_id; }

  uint32_t host_id = 0;
  uint32_t eap_service_address = 0;
  uint32_t eap_service_port = 0;
  DatabaseServiceIf* db_service = nullptr;  // Not owned.
};

struct KRYEventDevicePolicyDownloaded : KRYEventBase {
  KRYEventDevicePolicyDownloaded() : KRYEventBase(KRYEventType::kDevicePolicyDownloaded) {}

  std::string GetEventDetails() const override;

  uint32_t app_server_id = 0;
};

struct KRYEventDevicePolicyCanSave : KRYEventBase {
  KRYEventDevicePolicyCanSave() : KRYEventBase(KRYEventType::kDevicePolicyCanSave) {}

  std::string GetEventDetails() const override;

  DatabaseServiceIf* db_service = nullptr;  // Not owned.
  uint32_t app_server_id = 0;
};

struct KRYEventDevicePolicySaved : KRYEventBase {
  KRYEventDevicePolicySaved() : KRYEventBase(KRYEventType::kDevicePolicySaved) {}

  std::string GetEventDetails() const override;

  uint32_t app_server_id = 0;
};

struct KRYEventDeviceDelegationReq : KRYEventBase {
  KRYEventDeviceDelegationReq() : KRYEventBase(KRYEventType::kDeviceDelegationReq) {}

  std::string GetEventDetails() const override;
  const std::string& GetApplicationID() const { return application_id; }
  uint32_t GetHostID() const { return host_id; }
  uint32_t GetAppServerHostID() const { return app_server_host_id; }

  std::string application_id;
  uint32_t host_id = 0;
  uint32_t app_server_host_id = 0;
};

struct KRYEventDeviceDelegationResp : KRYEventBase {
  KRYEventDeviceDelegationResp() : KRYEventBase(KRYEventType::kDeviceDelegationResp) {}
  explicit KRYEventDeviceDelegationResp(int code)
      : KRYEventBase(KRYEventType::kDeviceDelegationResp), error_code(code) {}

  std::string GetEventDetails() const override;
  bool IsSuccess() const { return error_code == 0; }

  int32_t error_code = 0;
  std::string user_name;
  std::string pin_code;
};

// Status, start and stop.

struct KRYEventStatusIndication : KRYEventBase {
  KRYEventStatusIndication(StatusIndication status, const std::string& details)
      : KRYEventBase(KRYEventType::kStatusIndication), status(status), details(details) {}

  std::string GetEventDetails() const override;
  StatusIndication GetStatusIndication() const { return status; }
  const std::string& GetDetails() const { return details; }

  StatusIndication status;
  std::string details;
};

struct KRYEventDeviceInitialize : KRYEventBase {
  KRYEventDeviceInitialize() : KRYEventBase(KRYEventType::kDeviceInitialize) {}
};

struct KRYEventDeviceStart : KRYEventBase {
  KRYEventDeviceStart() : KRYEventBase(KRYEventType::kDeviceStart) {}
};

struct KRYEventDeviceStop : KRYEventBase {
  explicit KRYEventDeviceStop(StopReason reason)
      : KRYEventBase(KRYEventType::kDeviceStop), reason(reason) {}

  StopReason reason;
};

struct KRYEventStopNetworkEngineReq : KRYEventBase {
  KRYEventStopNetworkEngineReq() : KRYEventBase(KRYEventType::kStopNetworkEngineReq) {}

  uint32_t request_id = 0;
};

struct KRYEventStopNetworkEngineResp : KRYEventBase {
  KRYEventStopNetworkEngineResp() : KRYEventBase(KRYEventType::kStopNetworkEngineResp) {}
  explicit KRYEventStopNetworkEngineResp(int code)
      : KRYEventBase(KRYEventType::kStopNetworkEngineResp), result(code) {}

  int32_t result = 0;
  uint32_t request_id = 0;
};

struct KRYEventStopConnectionReq : KRYEventBase {
  KRYEventStopConnectionReq() : KRYEventBase(KRYEventType::kStopConnectionReq) {}

  uint32_t app_server_id = 0;
};

struct KRYEventStopConnectionResp : KRYEventBase {
  KRYEventStopConnectionResp() : KRYEventBase(KRYEventType::kStopConnectionResp) {}
  explicit KRYEventStopConnectionResp(int code)
      : KRYEventBase(KRYEventType::kStopConnectionResp), result(code) {}

  int32_t result = 0;
  uint32_t app_server_id = 0;
};

// Multi-factor authentication.

struct KRYEventEapMfaReq : KRYEventBase {
  KRYEventEapMfaReq() : KRYEventBase(KRYEventType::kEapMfaReq) {}

  std::string GetEventDetails() const override;
  uint32_t GetHostID() const { return host_id; }
  uint32_t GetAppServerID() const { return app_server_id; }
  const std::string& GetData() const { return data; }

  uint32_t host_id = 0;
  uint32_t app_server_id = 0;
  std::string data;
};

struct KRYEventEapMfaResp : KRYEventBase {
  KRYEventEapMfaResp() : KRYEventBase(KRYEventType::kEapMfaResp) {}

  std::string GetEventDetails() const override;
  uint32_t GetHostID() const { return host_id; }
  uint32_t GetAppServerID() const { return app_server_id; }
  const std::string& GetData() const { return data; }

  uint32_t host_id = 0;
  uint32_t app_server_id = 0;
  int32_t result = 0;
  std::string data;
};

}  // namespace kry
