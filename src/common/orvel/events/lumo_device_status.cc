#include "common/orvel/events/lumo_device_status.h"

#include "common/orvel/events/event_text.h"

namespace kry {
namespace {

using event_text::Join;
using event_text::Named;
using event_text::NameOf;

std::string to_string(LumoDeviceProvisionStatus status) {
  using enum LumoDeviceProvisionStatus;
  static constexpr Named<LumoDeviceProvisionStatus> kNames[] = {
      {kNull, "Null"},
      {kUnauthorized, "Unauthorized"},
      {kAuthorized, "Authorized"},
      {kHostProhibited, "HostProhibited"},
      {kLocked, "Locked"},
  };
  return NameOf(status, kNames);
}

std::string to_string(LumoDeviceLaunchStatus status) {
  using enum LumoDeviceLaunchStatus;
  static constexpr Named<LumoDeviceLaunchStatus> kNames[] = {
      {kNull, "Null"},
      {kUninitialized, "Uninitialized"},
      {kStoped, "Stoped"},
      {kActivating, "Activating"},
      {kActivateFailure, "Activate_Failure"},
      {kResuming, "Resuming"},
      {kResumeFailure, "Resume_Failure"},
      {kRunning, "Running"},
      {kProvisionAbnormal, "Provision_Abnormal"},
      {kRuntimeError, "Runtime_Error"},
      {kStopping, "Stopping"},
  };
  return NameOf(status, kNames);
}

std::string to_string(LumoDeviceActivatingStatus status) {
  using enum LumoDeviceActivatingStatus;
  static constexpr Named<LumoDeviceActivatingStatus> kNames[] = {
      {kWaitingProvisionReq, "Waiting_Provision_Req"},
      {kOTAPAuthenticating, "OTAP_Authenticating"},
      {kL1Activating, "L1_Activating"},
      {kEAPAuthenticating, "EAP_Authenticating"},
      {kL2Activating, "L2_Activating"},
      {kDownLoadingPolicy, "DownLoading_Policy"},
      {kWaitingDatabaseKey, "Waiting_DatabaseKey"},
      {kSavingProvisionInfo, "Saving_ProvisionInfo"},
      {kSavingPolicy, "Saving_Policy"},
  };
  return NameOf(status, kNames);
}

std::string to_string(LumoDeviceResumingStatus status) {
  using enum LumoDeviceResumingStatus;
  static constexpr Named<LumoDeviceResumingStatus> kNames[] = {
      {kWaitingResumeReq, "Waiting_Resume_Req"},
      {kLoadingProvisionInfo, "Loading_ProvisionInfo"},
      {kL1Resuming, "L1_Resuming"},
      {kL2Resuming, "L2_Resuming"},
      {kLoadedProvisionInfo, "Loaded_ProvisionInfo"},
  };
  return NameOf(status, kNames);
}

std::string to_string(LumoDeviceRunningStatus status) {
  using enum LumoDeviceRunningStatus;
  static constexpr Named<LumoDeviceRunningStatus> kNames[] = {
      {kNormal, "Normal"},
      {kOTAPAuthenticating, "OTAP_Authenticating"},
      {kL1Reseting, "L1_Reseting"},
      {kEAPAuthenticating, "EAP_Authenticating"},
      {kL2Activating, "L2_Activating"},
      {kDownLoadingPolicy, "DownLoading_Policy"},
      {kSavingProvisionInfo, "Saving_ProvisionInfo"},
      {kSavingPolicy, "Saving_Policy"},
      {kL2Resuming, "L2_Resuming"},
  };
  return NameOf(status, kNames);
}

std::string to_string(LumoDeviceErrorStatus status) {
  using enum LumoDeviceErrorStatus;
  static constexpr Named<LumoDeviceErrorStatus> kNames[] = {
      {kDBError, "DB_Error"},
      {kEAPAuthorizationFailed, "EAP_Authorization_Failed"},
      {kOTAPAuthorizationFailed, "OTAP_Authorization_Failed"},
      {kLoadResumeInfoFailed, "Load_Resume_Info_Failed"},
      {kL1ActivateFailed, "L1_Activate_Failed"},
      {kL1ResumeFailed, "L1_Resume_Failed"},
      {kDecryptDatabaseFailed, "Decrypt_Database_Failed"},
      {kL2ActivateFailed, "L2_Activate_Failed"},
      {kL2ResumeFailed, "L2_Resume_Failed"},
      {kProvisionTimeout, "Provision_Timeout"},
      {kCheckDBVersionFailed, "Check_DB_Version_Failed"},
      {kResumeTimeout, "Resume_Timeout"},
      {kAppServerNotFound, "App_Server_Not_Found"},
  };
  return NameOf(status, kNames);
}

std::string to_string(LumoDeviceStoppingStatus status) {
  using enum LumoDeviceStoppingStatus;
  static constexpr Named<LumoDeviceStoppingStatus> kNames[] = {
      {kStoppingBegin, "Stopping_Begin"},
      {kPolicyHandlerStopping, "Policy_Handler_Stopping"},
      {kNetworkEngineStopping, "Network_Engine_Stopping"},
  };
  return NameOf(status, kNames);
}

// "<label>(<number>:<name>)".
template <typename Status>
std::string Labelled(const char* label, Status status) {
  return Join(label, "(", static_cast<int32_t>(status), ":", to_string(status), ")");
}

std::string DescribeSubStatus(LumoDeviceLaunchStatus status, int32_t sub_status) {
  constexpr char kLabel[] = "LaunchSubStatus";
  using enum LumoDeviceLaunchStatus;
  switch (status) {
    case kActivating:
      return Labelled(kLabel, LumoDeviceActivatingStatus{sub_status});
    case kActivateFailure:
    case kResumeFailure:
    case kRuntimeError:
      return Labelled(kLabel, LumoDeviceErrorStatus{sub_status});
    case kResuming:
      return Labelled(kLabel, LumoDeviceResumingStatus{sub_status});
    case kRunning:
      return Labelled(kLabel, LumoDeviceRunningStatus{sub_status});
    case kStopping:
      return Labelled(kLabel, LumoDeviceStoppingStatus{sub_status});
    default:
      return {};
  }
}

std::string DescribeSubStatus(LumoDeviceLayerTwoMainStatus status, int32_t sub_status) {
  constexpr char kLabel[] = "SubStatus";
  using enum LumoDeviceLayerTwoMainStatus;
  switch (status) {
    case kActivating:
      return Labelled(kLabel, LumoDeviceLayerTwoActivatingStatus{sub_status});
    case kActivateFailure:
    case kResumeFailure:
      return Labelled(kLabel, LumoDeviceLayerTwoErrorStatus{sub_status});
    case kResuming:
      return Join(kLabel, "(", sub_status, ")");
    case kRunning:
      return Labelled(kLabel, LumoDeviceLayerTwoRunningStatus{sub_status});
    case kStopping:
      return Labelled(kLabel, LumoDeviceLayerTwoStoppingStatus{sub_status});
    default:
      return {};
  }
}

}  // namespace

std::string LumoDeviceEndpointStatus::Describe() const {
  return Join(Labelled("ProvisionStatus", provision_status), ", ",
              Labelled("LaunchStatus", launch_status), ", ",
              DescribeSubStatus(launch_status, launch_sub_status));
}

std::string LumoDeviceLayerTwoStatus::Describe() const {
  return Join(Labelled("MainStatus", main_status), ", ",
              DescribeSubStatus(main_status, sub_status));
}

std::string to_string(LumoDeviceLayerTwoMainStatus status) {
  using enum LumoDeviceLayerTwoMainStatus;
  static constexpr Named<LumoDeviceLayerTwoMainStatus> kNames[] = {
      {kNull, "Null"},
      {kUninitialized, "Uninitialized"},
      {kStoped, "Stoped"},
      {kActivating, "Activating"},
      {kActivateFailure, "Activate_Failure"},
      {kResuming, "Resuming"},
      {kResumeFailure, "Resume_Failure"},
      {kRunning, "Running"},
      {kProvisionAbnormal, "Provision_Abnormal"},
      {kStopping, "Stopping"},
  };
  return NameOf(status, kNames);
}

std::string to_string(LumoDeviceLayerTwoActivatingStatus status) {
  using enum LumoDeviceLayerTwoActivatingStatus;
  static constexpr Named<LumoDeviceLayerTwoActivatingStatus> kNames[] = {
      {kL1Reseting, "L1_Reseting"},
      {kEAPAuthenticating, "EAP_Authenticating"},
      {kL2Activating, "L2_Activating"},
      {kDownLoadingPolicy, "DownLoading_Policy"},
      {kSavingProvisionInfo, "Saving_ProvisionInfo"},
      {kSavingPolicy, "Saving_Policy"},
  };
  return NameOf(status, kNames);
}

std::string to_string(LumoDeviceLayerTwoRunningStatus status) {
  using enum LumoDeviceLayerTwoRunningStatus;
  static constexpr Named<LumoDeviceLayerTwoRunningStatus> kNames[] = {
      {kNormal, "Normal"},
  };
  return NameOf(status, kNames);
}

std::string to_string(LumoDeviceLayerTwoErrorStatus status) {
  using enum LumoDeviceLayerTwoErrorStatus;
  static constexpr Named<LumoDeviceLayerTwoErrorStatus> kNames[] = {
      {kEAPAuthorizationFailed, "EAP_Authorization_Failed"},
      {kL2ActivateFailed, "L2_Activate_Failed"},
      {kL2ResumeFailed, "L2_Resume_Failed"},
      {kProvisionTimeout, "Provision_Timeout"},
      {kResumeTimeout, "Resume_Timeout"},
      {kL1ResetFailed, "L1_Reset_Failed"},
  };
  return NameOf(status, kNames);
}

std::string to_string(LumoDeviceLayerTwoStoppingStatus status) {
  using enum LumoDeviceLayerTwoStoppingStatus;
  static constexpr Named<LumoDeviceLayerTwoStoppingStatus> kNames[] = {
      {kStoppingBegin, "Stopping_Begin"},
      {kPolicyHandlerStopping, "Policy_Handler_Stopping"},
      {kNetworkEngineStopping, "Network_Engine_Stopping"},
  };
  return NameOf(status, kNames);
}

}  // namespace kry
