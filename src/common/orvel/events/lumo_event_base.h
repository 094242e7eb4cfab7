#pragma once

#include <cstdint>
#include <string>

namespace kry {

enum class LumoEventType : int32_t {
  kNotProvisionedIndication = 1,
  kProvisionedIndication = 2,
  kDeviceProvisionReq = 3,
  kDeviceStatusIndication = 4,
  kSetUserCredentialReq = 5,
  kSetUserCredentialResp = 6,
  kDeviceResumeReq = 7,
  kDatabaseUnlockedIndication = 8,
  kDatabaseLockedIndication = 9,
  kDeviceStatusQuery = 10,
  kDeviceStatusAnswer = 11,
  kDevicePolicyUpdated = 12,
  kUpdatedDevicePolicyWaiting = 13,
  kDeviceProvisionResp = 14,
  kUserCredentialValidation = 15,
  kDeviceResumeResp = 16,
  kDeviceStopedIndication = 17,
  kDeviceDelegationReq = 18,
  kDeviceDelegationResp = 19,
  kDeviceCommonIndication = 20,
  kAccessControlListUpdated = 21,
  kDeviceDisconnectReq = 22,
  kAppServerStatusIndication = 260,
  kDeviceLayerTwoStatusIndication = 261,
  kDeviceMfaIndication = 513,
  kDeviceMfaReq = 514,
  kDeviceMfaResp = 515,
  kDeviceMfaCompleted = 516,
};

// A message between an endpoint engine and its application. The sender fills it in; from then on it
// is shared between threads and nobody changes it.
class LumoEventBase {
 public:
  explicit LumoEventBase(LumoEventType type) : type_(type) {}

  // The fields as text for the log. Credentials appear only while key:DebugLog is set.
  virtual std::string GetEventDetails() const { return {}; }
  virtual ~LumoEventBase() = 0;

  LumoEventType GetEventType() const { return type_; }
  const char* GetEventName() const;

 private:
  const LumoEventType type_;
};

}  // namespace kry
