#pragma once

#include <cstdint>
#include <string>

namespace kry {

// The high byte groups the types.
enum class KRYEventType : int32_t {
  kOtapAuthenticateReq = 0x0101,
  kOtapAuthenticateResp = 0x0102,
  kLayerOneActiveConnectReq = 0x0103,
  kLayerOneActiveConnectResp = 0x0104,
  kEapAuthenticateReq = 0x0105,
  kEapAuthenticateResp = 0x0106,
  kLayerTwoActiveConnectReq = 0x0107,
  kLayerTwoActiveConnectResp = 0x0108,
  kDeviceProvisionTimeout = 0x0109,
  kLayerOneResetReq = 0x010a,
  kLayerOneResetResp = 0x010b,
  kDeviceResumeTimeout = 0x0202,
  kLayerOneResumeConnectReq = 0x0203,
  kLayerOneResumeConnectResp = 0x0204,
  kLayerTwoResumeConnectReq = 0x0207,
  kLayerTwoResumeConnectResp = 0x0208,
  kDeviceCanStartPolicySynchronizer = 0x0209,
  kDevicePolicyDownloaded = 0x020a,
  kDevicePolicyCanSave = 0x020b,
  kDevicePolicySaved = 0x020c,
  kDeviceDelegationReq = 0x020d,
  kDeviceDelegationResp = 0x020e,
  kStatusIndication = 0x0309,
  kAppServerRegisterReq = 0x0401,
  kAppServerRegisterResp = 0x0402,
  kAppServerActived = 0x0404,
  kAppServerPolicyUpdated = 0x0405,
  kDevicePolicyUpdated = 0x0406,
  kAppServerStatusIndication = 0x0407,
  kAppServerConfig = 0x0408,
  kAppServerRestartIndication = 0x0409,
  kConfigUpdated = 0x0600,
  kDeviceInitialize = 0x0700,
  kDeviceStart = 0x0701,
  kDeviceStop = 0x0702,
  kAppServerStart = 0x0801,
  kStopNetworkEngineReq = 0x0901,
  kStopNetworkEngineResp = 0x0902,
  kStopConnectionReq = 0x0903,
  kStopConnectionResp = 0x0904,
  kJWSKeyChanged = 0x0a01,
  kEapMfaReq = 0x0b01,
  kEapMfaResp = 0x0b02,
};

// A static text; "unknown" for a number without a name.
const char* GetKRYEventName(KRYEventType type);

// A message between the components of an endpoint engine. The sender fills it in; from then on it
// is shared between threads and nobody changes it.
class KRYEventBase {
 public:
  explicit KRYEventBase(KRYEventType type) : type_(type) {}

  // The fields as text for the log. Credentials appear only while key:DebugLog is set.
  virtual std::string GetEventDetails() const { return {}; }
  virtual ~KRYEventBase() = 0;

  KRYEventType GetEventType() const { return type_; }
  const char* GetEventName() const { return GetKRYEventName(type_); }

 private:
  const KRYEventType type_;
};

}  // namespace kry
