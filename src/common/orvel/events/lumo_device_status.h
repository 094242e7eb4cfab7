#pragma once

#include <cstdint>
#include <string>

namespace kry {

enum class LumoDeviceProvisionStatus : int32_t {
  kNull = 0,
  kUnauthorized = 1,
  kAuthorized = 2,
  kHostProhibited = 3,
  kLocked = 4,
};

enum class LumoDeviceLaunchStatus : int32_t {
  kNull = 0,
  kUninitialized = 1,
  kStoped = 2,
  kActivating = 3,
  kActivateFailure = 4,
  kResuming = 5,
  kResumeFailure = 6,
  kRunning = 7,
  kProvisionAbnormal = 8,
  kRuntimeError = 9,
  kStopping = 10,
};

enum class LumoDeviceActivatingStatus : int32_t {
  kWaitingProvisionReq = 0,
  kOTAPAuthenticating = 1,
  kL1Activating = 2,
  kEAPAuthenticating = 3,
  kL2Activating = 4,
  kDownLoadingPolicy = 5,
  kWaitingDatabaseKey = 6,
  kSavingProvisionInfo = 7,
  kSavingPolicy = 8,
};

enum class LumoDeviceResumingStatus : int32_t {
  kWaitingResumeReq = 0,
  kLoadingProvisionInfo = 1,
  kL1Resuming = 2,
  kL2Resuming = 3,
  kLoadedProvisionInfo = 4,
};

enum class LumoDeviceRunningStatus : int32_t {
  kNormal = 0,
  kOTAPAuthenticating = 1,
  kL1Reseting = 2,
  kEAPAuthenticating = 3,
  kL2Activating = 4,
  kDownLoadingPolicy = 5,
  kSavingProvisionInfo = 6,
  kSavingPolicy = 7,
  kL2Resuming = 8,
};

// Numbered apart from LumoDeviceLayerTwoErrorStatus.
enum class LumoDeviceErrorStatus : int32_t {
  kDBError = 5,
  kEAPAuthorizationFailed = 8,
  kOTAPAuthorizationFailed = 9,
  kLoadResumeInfoFailed = 10,
  kL1ActivateFailed = 11,
  kL1ResumeFailed = 12,
  kDecryptDatabaseFailed = 13,
  kL2ActivateFailed = 14,
  kL2ResumeFailed = 15,
  kProvisionTimeout = 16,
  kCheckDBVersionFailed = 17,
  kResumeTimeout = 18,
  kAppServerNotFound = 21,
};

enum class LumoDeviceStoppingStatus : int32_t {
  kStoppingBegin = 0,
  kPolicyHandlerStopping = 1,
  kNetworkEngineStopping = 2,
};

// Where a device stands. The launch status says to which enumeration the sub-status belongs.
struct LumoDeviceEndpointStatus {
  LumoDeviceProvisionStatus GetProvisionStatus() const { return provision_status; }
  LumoDeviceLaunchStatus GetLaunchStatus() const { return launch_status; }
  int32_t GetLaunchSubStatus() const { return launch_sub_status; }

  // Each number with its name.
  std::string Describe() const;

  LumoDeviceProvisionStatus provision_status = {};
  LumoDeviceLaunchStatus launch_status = {};
  int32_t launch_sub_status = 0;
};

enum class LumoDeviceLayerTwoMainStatus : int32_t {
  kNull = 0,
  kUninitialized = 1,
  kStoped = 2,
  kActivating = 3,
  kActivateFailure = 4,
  kResuming = 5,
  kResumeFailure = 6,
  kRunning = 7,
  kProvisionAbnormal = 8,
  kStopping = 10,
};

enum class LumoDeviceLayerTwoActivatingStatus : int32_t {
  kL1Reseting = 0,
  kEAPAuthenticating = 1,
  kL2Activating = 2,
  kDownLoadingPolicy = 3,
  kSavingProvisionInfo = 4,
  kSavingPolicy = 5,
};

enum class LumoDeviceLayerTwoRunningStatus : int32_t {
  kNormal = 0,
};

enum class LumoDeviceLayerTwoErrorStatus : int32_t {
  kEAPAuthorizationFailed = 8,
  kL2ActivateFailed = 12,
  kL2ResumeFailed = 13,
  kProvisionTimeout = 14,
  kResumeTimeout = 16,
  kL1ResetFailed = 17,
};

enum class LumoDeviceLayerTwoStoppingStatus : int32_t {
  kStoppingBegin = 0,
  kPolicyHandlerStopping = 1,
  kNetworkEngineStopping = 2,
};

// Where a device's connection to one app server stands. The main status says to which enumeration
// the sub-status belongs.
struct LumoDeviceLayerTwoStatus {
  LumoDeviceLayerTwoMainStatus GetMainStatus() const { return main_status; }
  int32_t GetSubStatus() const { return sub_status; }

  // Each number with its name.
  std::string Describe() const;

  LumoDeviceLayerTwoMainStatus main_status = {};
  int32_t sub_status = 0;
};

// "unknown" for a number without a name.
std::string to_string(LumoDeviceLayerTwoMainStatus status);
std::string to_string(LumoDeviceLayerTwoActivatingStatus status);
std::string to_string(LumoDeviceLayerTwoRunningStatus status);
std::string to_string(LumoDeviceLayerTwoErrorStatus status);
std::string to_string(LumoDeviceLayerTwoStoppingStatus status);

}  // namespace kry
