/*
 * Checks the text that events give to the log and the way events travel between handlers. The text
 * tests build an event, set a few fields and compare its name or details with the expected text.
 * The delivery tests use handlers that each own a running thread: an event is handled on the
 * receiver's message loop, and the test then asks on that same loop how many have come. The counts
 * therefore need no lock, and a question queued after an undelayed event already includes it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/threading/thread.h"
#include "common/orvel/events/kry_event_dispatcher.h"
#include "common/orvel/events/kry_event_handler_base.h"
#include "common/orvel/events/kry_events.h"
#include "common/orvel/events/lumo_event_handler_base.h"
#include "common/orvel/events/lumo_events.h"
#include "common/util/log_categories.h"
#include "support/log_capture.h"
#include "support/run_on_loop.h"
#include "support/wait.h"

namespace kry {
namespace {

using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

// Counts the events of both kinds, which must arrive on its own thread.
class Handler : public KRYEventHandlerBase, public LumoEventHandlerBase {
 public:
  // Each base has a message_loop_ of its own, so both must be set for both kinds of event to
  // arrive. The loop is fetched after Start(), since the thread has none before.
  explicit Handler(const char* name) : thread_(name) {
    thread_.Start();
    KRYEventHandlerBase::message_loop_ = thread_.message_loop();
    LumoEventHandlerBase::message_loop_ = thread_.message_loop();
  }

  const char* GetHandlerName() override { return thread_.thread_name().c_str(); }
  void OnKRYEvent(std::shared_ptr<KRYEventBase>) override { Count(); }
  void OnLumoEvent(std::shared_ptr<LumoEventBase>) override { Count(); }

  // Includes all that was posted without a delay.
  int Received() {
    // The lambda runs on the handler's thread, where count_ is also changed, so the test's thread
    // never touches the counter. A delayed event is missing from the result until it is due.
    return test::RunOn(thread_.message_loop(), [this] { return count_; });
  }

 private:
  void Count() {
    EXPECT_EQ(base::MessageLoop::current(), thread_.message_loop());
    ++count_;
  }

  int count_ = 0;
  // Declared after count_ and so destroyed before it: tasks that run while the thread is being
  // stopped still find the counter.
  base::Thread thread_;
};

template <typename Event, typename Fill>
std::string Details(Fill fill) {
  Event event;
  fill(event);
  return event.GetEventDetails();
}

TEST(Events, NumbersHaveNames) {
  const std::pair<int, const char*> kKry[] = {
      {257, "OtapAuthenticateReq"},  {517, "unknown"},     {777, "StatusIndication"},
      {1030, "DevicePolicyUpdated"}, {2818, "EapMfaResp"}, {0, "unknown"}};
  for (const auto& [type, name] : kKry) EXPECT_STREQ(GetKRYEventName(KRYEventType{type}), name);

  // GetEventName() is a member, so a number has to be tested through an event. This type inherits
  // the base constructor and can carry a number such as 23 that has no name.
  struct AnyLumoEvent : LumoEventBase {
    using LumoEventBase::LumoEventBase;
  };
  const std::pair<int, const char*> kLumo[] = {{8, "DatabaseUnlockedIndication"},
                                               {17, "DeviceStopedIndication"},
                                               {23, "Unknown"},
                                               {516, "DeviceMfaCompleted"}};
  for (const auto& [type, name] : kLumo) {
    EXPECT_STREQ(AnyLumoEvent(LumoEventType{type}).GetEventName(), name);
  }
}

TEST(Events, DetailsSwitchBetweenHexadecimalAndDecimal) {
  // Sixteen prints as 10 in both requests that use this, so the digits are hexadecimal whether or
  // not the label carries 0x. In the first case below the field keeps its default, and the whole
  // server_id part is left out.
  const auto with_server = [](auto& event) { event.server_id = 0x10; };
  const std::pair<std::string, const char*> kCases[] = {
      {Details<KRYEventLayerOneActiveConnectReq>([](auto& event) {
         event.host_id = 0x1a2b;
         event.gateway_port = "4433";
         event.local_host = "10.0.0.2";
         event.gateway_addr_list = {"1.2.3.4", "5.6.7.8"};
       }),
       "host_id: 0x(1a2b), gateway_port(4433), local_host(10.0.0.2), "
       "gateway_addr_list([1.2.3.4, 5.6.7.8, ])"},
      {Details<KRYEventLayerOneActiveConnectReq>(with_server),
       "host_id: 0x(0), gateway_port(), local_host(), server_id 0x(10), gateway_addr_list([])"},
      {Details<KRYEventLayerOneResumeConnectReq>(with_server),
       "host_id: 0x(0), gateway_port(), local_host(), server_id(10), gateway_addr_list([])"},
      {Details<KRYEventOtapAuthenticateResp>([](auto& event) {
         event.SetAppServerIDs({10, 27});
       }),
       "Success, host_id: 0x(0), gateway_addr(), appserver_ids: 0x(a, 1b, )"},
      {Details<KRYEventDeviceCanStartPolicySynchronizer>([](auto& event) {
         // The address is printed in hexadecimal without its leading zero, and the port right
         // after it in decimal. Had the stream stayed in hexadecimal, 1812 would read 714.
         event.eap_service_address = 0x0a000001;
         event.eap_service_port = 1812;
       }),
       "KRYEventDeviceCanStartPolicySynchronizer host_id: 0x(0), EAP_service 0x(a000001: 1812), "
       "db_service(0)"},
      {KRYEventLayerTwoActiveConnectResp(-12).GetEventDetails(), "error_code(-12)"},
      {KRYEventLayerOneResetResp().GetEventDetails(), "Success"},
      {KRYEventEapAuthenticateResp().GetEventDetails(), ""},
      {LumoEventDeviceProvisionResp(26).GetEventDetails(), "success, server id(26)"},
      {LumoEventDeviceResumeResp(26, 12, "late").GetEventDetails(),
       "failure, error_code(12: late), server id(26)"}};
  for (const auto& [details, expected] : kCases) EXPECT_EQ(details, expected);
}

TEST(Events, CredentialsAppearOnlyOnRequest) {
  const auto pin = [](auto& event) { event.pin_code = "SECRET"; };
  const auto data = [](auto& event) { event.data = "SECRET"; };
  // A lambda and not a constant, because the text depends on the switch at the time it is made:
  // the same events must be built again after the switch has changed.
  const auto all_details = [&] {
    return std::vector{
        Details<KRYEventOtapAuthenticateReq>(pin),
        Details<KRYEventEapAuthenticateReq>(pin),
        Details<KRYEventEapAuthenticateReq>([](auto& event) { event.pin_hash = "SECRET"; }),
        Details<KRYEventEapAuthenticateReq>([](auto& event) { event.key_param = "SECRET"; }),
        Details<KRYEventDeviceDelegationResp>(pin),
        Details<KRYEventEapMfaReq>(data),
        Details<KRYEventEapMfaResp>(data),
        Details<LumoEventDeviceProvisionReq>(pin),
        Details<LumoEventDeviceDelegationResp>(pin),
        Details<LumoEventSetUserCredentialResp>([](auto& event) { event.user_key = "SECRET"; })};
  };
  EXPECT_THAT(all_details(), testing::Each(Not(HasSubstr("SECRET"))));
  // No hash is set here, yet the mask still appears, so the text does not tell whether there was
  // one.
  EXPECT_EQ(Details<KRYEventEapAuthenticateReq>([](auto& event) { event.app_server_id = 27; }),
            "host_id: 0x(0), user_uuid(), appserver_id 0x(1b), pinHash(******), nonce(), "
            "deviceInfo(0), deviceInfoJson()");
  g_LogPrintKey.set(1);
  EXPECT_THAT(all_details(), testing::Each(HasSubstr("SECRET")));
}

TEST(Events, TheMainStatusChoosesTheNameOfTheSubStatus) {
  // The last two fields hold what follows the main status number in each event's text. Sub-status
  // 2 shows the rule: it is L1_Activating under main status 3, L1_Resuming under 5 and L1_Reseting
  // under 7. Under 8 neither event prints a sub-status, and 9 has a name for the device only.
  const struct {
    int main;
    int sub;
    const char* device;
    const char* layer_two;
  } kCases[] = {
      {3, 2, "Activating), LaunchSubStatus(2:L1_Activating)",
       "Activating), SubStatus(2:L2_Activating)"},
      {4, 12, "Activate_Failure), LaunchSubStatus(12:L1_Resume_Failed)",
       "Activate_Failure), SubStatus(12:L2_Activate_Failed)"},
      {5, 2, "Resuming), LaunchSubStatus(2:L1_Resuming)", "Resuming), SubStatus(2)"},
      {6, 16, "Resume_Failure), LaunchSubStatus(16:Provision_Timeout)",
       "Resume_Failure), SubStatus(16:Resume_Timeout)"},
      {7, 2, "Running), LaunchSubStatus(2:L1_Reseting)", "Running), SubStatus(2:unknown)"},
      {8, 2, "Provision_Abnormal), ", "Provision_Abnormal), "},
      {9, 5, "Runtime_Error), LaunchSubStatus(5:DB_Error)", "unknown), "},
      {10, 0, "Stopping), LaunchSubStatus(0:Stopping_Begin)",
       "Stopping), SubStatus(0:Stopping_Begin)"}};
  for (const auto& c : kCases) {
    const std::string main = std::to_string(c.main) + ":";
    LumoEventDeviceStatusIndication device;
    device.status = {LumoDeviceProvisionStatus{2}, LumoDeviceLaunchStatus{c.main}, c.sub};
    EXPECT_EQ(device.GetEventDetails(),
              "ProvisionStatus(2:Authorized), LaunchStatus(" + main + c.device);
    LumoDeviceLayerTwoStatusIndication layer_two;
    layer_two.app_server_id = 26;
    layer_two.status = {LumoDeviceLayerTwoMainStatus{c.main}, c.sub};
    EXPECT_EQ(layer_two.GetEventDetails(), "AppServerId(26), MainStatus(" + main + c.layer_two);
  }
}

TEST(Events, AWaitingPolicyIsTheEventsOwn) {
  // The sender's text is gone or changed by the time the receiver's thread reads the event.
  auto policy = std::make_unique<std::string>("first policy");
  const LumoEventUpdatedDevicePolicyWaiting event(26, {1, 2}, 3, *policy);
  // Sixty-four characters overwrite or replace the buffer that held the twelve of the first text,
  // so an event with a mere view of it would no longer show that text.
  policy->assign(64, 'x');
  policy.reset();
  EXPECT_EQ(event.policy, "first policy");
  EXPECT_EQ(event.policy_types, (std::set<int>{1, 2}));
}

TEST(EventDelivery, SendingLogsAndRunsOnTheReceiversThread) {
  Handler from("ui"), to("engine");
  test::LogCapture log;
  send_kry_event(&from, &to, std::make_shared<KRYEventDeviceResumeTimeout>(17));
  send_lumo_event(&to, std::make_shared<LumoEventDeviceDisconnectReq>());
  EXPECT_EQ(to.Received(), 2);

  // Taken before the send, so that the measured time includes the whole delay. The log line
  // carries the same delay in seconds, 0.05 for 50 milliseconds.
  const base::TimeTicks sent = base::TimeTicks::Now();
  const base::TimeDelta delay = base::TimeDelta::FromMilliseconds(50);
  send_kry_event(&from, &to, std::make_shared<KRYEventDeviceStart>(), delay);
  ASSERT_TRUE(test::WaitUntil([&] { return to.Received() == 3; }));
  EXPECT_GE(base::TimeTicks::Now() - sent, delay);

  EXPECT_EQ(from.Received(), 0);
  EXPECT_THAT(log.messages(), ElementsAre("[INTERFACE:ui->engine] , [DeviceResumeTimeout]",
                                          EndsWith("[DeviceResumeTimeout: session_id(17)]"),
                                          "[INTERFACE:ui->engine] , [DeviceStart]0.05",
                                          EndsWith("[DeviceStart: ]")));
}

TEST(EventDelivery, AMissingPartyIsFatal) {
  // The death test runs the call in a child process, which must end with the failed condition in
  // its output.
  EXPECT_DEATH(send_kry_event(nullptr, nullptr, nullptr), "Check failed: from && to && newEvent. ");
}

TEST(EventDelivery, DispatcherReachesEachRegisteredHandlerOnce) {
  using enum KRYEventType;
  Handler first("first"), second("second");
  KRYEventDispatcher dispatcher;
  dispatcher.RemoveObserver(kDeviceStart, &first);
  dispatcher.AddObserver(kDeviceStart, &first);
  // A repeated registration does not add a second delivery, and the one removal below undoes both.
  dispatcher.AddObserver(kDeviceStart, &first);
  dispatcher.AddObserver(kDeviceStop, &first);
  dispatcher.AddObserver(kDeviceStart, &second);

  dispatcher.DispatchEvent(std::make_shared<KRYEventDeviceStart>());
  dispatcher.DispatchEvent(std::make_shared<KRYEventDeviceInitialize>());
  EXPECT_EQ(first.Received(), 1);
  EXPECT_EQ(second.Received(), 1);

  dispatcher.RemoveObserver(kDeviceStart, &first);
  // The second handler was registered for kDeviceStart only. Removing it from another type must
  // leave that in place, which its count of 2 shows.
  dispatcher.RemoveObserver(kDeviceStop, &second);
  dispatcher.DispatchEvent(std::make_shared<KRYEventDeviceStart>());
  EXPECT_EQ(first.Received(), 1);
  EXPECT_EQ(second.Received(), 2);
}

}  // namespace
}  // namespace kry
