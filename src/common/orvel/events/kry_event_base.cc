#include "common/orvel/events/kry_event_base.h"

#include "common/orvel/events/event_text.h"

namespace kry {
namespace {

using enum KRYEventType;

constexpr event_text::Named<KRYEventType> kNames[] = {
    {kOtapAuthenticateReq, "OtapAuthenticateReq"},
    {kOtapAuthenticateResp, "OtapAuthenticateResp"},
    {kLayerOneActiveConnectReq, "LayerOneActiveConnectReq"},
    {kLayerOneActiveConnectResp, "LayerOneActiveConnectResp"},
    {kEapAuthenticateReq, "EapAuthenticateReq"},
    {kEapAuthenticateResp, "EapAuthenticateResp"},
    {kLayerTwoActiveConnectReq, "LayerTwoActiveConnectReq"},
    {kLayerTwoActiveConnectResp, "LayerTwoActiveConnectResp"},
    {kDeviceProvisionTimeout, "DeviceProvisionTimeout"},
    {kLayerOneResetReq, "LayerOneResetReq"},
    {kLayerOneResetResp, "LayerOneResetResp"},
    {kDeviceResumeTimeout, "DeviceResumeTimeout"},
    {kLayerOneResumeConnectReq, "LayerOneResumeConnectReq"},
    {kLayerOneResumeConnectResp, "LayerOneResumeConnectResp"},
    {kLayerTwoResumeConnectReq, "LayerTwoResumeConnectReq"},
    {kLayerTwoResumeConnectResp, "LayerTwoResumeConnectResp"},
    {kDeviceCanStartPolicySynchronizer, "DeviceCanStartPolicySynchronizer"},
    {kDevicePolicyDownloaded, "DevicePolicyDownloaded"},
    {kDevicePolicyCanSave, "DevicePolicyCanSave"},
    {kDevicePolicySaved, "DevicePolicySaved"},
    {kDeviceDelegationReq, "DeviceDelegationReq"},
    {kDeviceDelegationResp, "DeviceDelegationResp"},
    {kStatusIndication, "StatusIndication"},
    {kAppServerRegisterReq, "AppServerRegisterReq"},
    {kAppServerRegisterResp, "AppServerRegisterResp"},
    {kAppServerActived, "AppServerActived"},
    {kAppServerPolicyUpdated, "AppServerPolicyUpdated"},
    {kDevicePolicyUpdated, "DevicePolicyUpdated"},
    {kAppServerStatusIndication, "AppServerStatusIndication"},
    {kAppServerConfig, "AppServerConfig"},
    {kAppServerRestartIndication, "AppServerRestartIndication"},
    {kConfigUpdated, "ConfigUpdated"},
    {kDeviceInitialize, "DeviceInitialize"},
    {kDeviceStart, "DeviceStart"},
    {kDeviceStop, "DeviceStop"},
    {kAppServerStart, "AppServerStart"},
    {kStopNetworkEngineReq, "StopNetworkEngineReq"},
    {kStopNetworkEngineResp, "StopNetworkEngineResp"},
    {kStopConnectionReq, "StopConnectionReq"},
    {kStopConnectionResp, "StopConnectionResp"},
    {kJWSKeyChanged, "JWSKeyChanged"},
    {kEapMfaReq, "EapMfaReq"},
    {kEapMfaResp, "EapMfaResp"},
};

}  // namespace

const char* GetKRYEventName(KRYEventType type) { return event_text::NameOf(type, kNames); }

KRYEventBase::~KRYEventBase() = default;

}  // namespace kry
