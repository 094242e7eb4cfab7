#include "common/orvel/events/lumo_event_base.h"

#include "common/orvel/events/event_text.h"

namespace kry {
namespace {

using enum LumoEventType;

constexpr event_text::Named<LumoEventType> kNames[] = {
    {kNotProvisionedIndication, "NotProvisionedIndication"},
    {kProvisionedIndication, "ProvisionedIndication"},
    {kDeviceProvisionReq, "DeviceProvisionReq"},
    {kDeviceStatusIndication, "DeviceStatusIndication"},
    {kSetUserCredentialReq, "SetUserCredentialReq"},
    {kSetUserCredentialResp, "SetUserCredentialResp"},
    {kDeviceResumeReq, "DeviceResumeReq"},
    {kDatabaseUnlockedIndication, "DatabaseUnlockedIndication"},
    {kDatabaseLockedIndication, "DatabaseLockedIndication"},
    {kDeviceStatusQuery, "DeviceStatusQuery"},
    {kDeviceStatusAnswer, "DeviceStatusAnswer"},
    {kDevicePolicyUpdated, "DevicePolicyUpdated"},
    {kUpdatedDevicePolicyWaiting, "UpdatedDevicePolicyWaiting"},
    {kDeviceProvisionResp, "DeviceProvisionResp"},
    {kUserCredentialValidation, "UserCredentialValidation"},
    {kDeviceResumeResp, "DeviceResumeResp"},
    {kDeviceStopedIndication, "DeviceStopedIndication"},
    {kDeviceDelegationReq, "DeviceDelegationReq"},
    {kDeviceDelegationResp, "DeviceDelegationResp"},
    {kDeviceCommonIndication, "DeviceCommonIndication"},
    {kAccessControlListUpdated, "AccessControlListUpdated"},
    {kDeviceDisconnectReq, "DeviceDisconnectReq"},
    {kAppServerStatusIndication, "AppServerStatusIndication"},
    {kDeviceLayerTwoStatusIndication, "DeviceLayerTwoStatusIndication"},
    {kDeviceMfaIndication, "DeviceMfaIndication"},
    {kDeviceMfaReq, "DeviceMfaReq"},
    {kDeviceMfaResp, "DeviceMfaResp"},
    {kDeviceMfaCompleted, "DeviceMfaCompleted"},
};

}  // namespace

const char* LumoEventBase::GetEventName() const {
  return event_text::NameOf(type_, kNames, "Unknown");
}

LumoEventBase::~LumoEventBase() = default;

}  // namespace kry
