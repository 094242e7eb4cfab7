#include "support/gateway/gateway_test.h"

#include <iostream>
#include <utility>

#include "base/logging.h"
#include "base/sha1.h"

namespace test {

using testing::AssertionFailure;
using testing::AssertionResult;
using testing::AssertionSuccess;

DeviceKeys KeysOfHost(uint32_t host) {
  const auto key = [host](const char* purpose) {
    return base::SHA1HashString(purpose + std::to_string(host)).substr(0, 16);
  };
  return {.master = key("master"), .transport = key("transport"), .auth = key("auth")};
}

void GatewayTest::TearDown() {
  constexpr size_t kShownLogSize = 12 * 1024;
  const std::string trouble = gateway_.Trouble();
  EXPECT_TRUE(trouble.empty()) << trouble;
  if (!HasFailure()) return;
  const std::string log = gateway_.Log();
  std::cout << "The gateway's log ends:\n"
            << log.substr(log.size() - std::min(log.size(), kShownLogSize));
}

AssertionResult GatewayTest::StartGateway(GatewaySettings settings) {
  logging::SetMinLogLevel(logging::kWarning);  // The devices' lines would read as the gateway's.
  settings.config.insert({{"relay", "127.0.0.1"}, {"relay_port", std::to_string(relay_.port())}});
  const size_t registrations = relay_.Count(relay_type::kGateway);
  if (!gateway_.Start(settings)) return AssertionFailure() << "the gateway does not listen";
  return Await([&] { return relay_.Count(relay_type::kGateway) > registrations; })
         << " (the gateway's registration)";
}

TestDevice& GatewayTest::AddDevice(DeviceOptions options) {
  return devices_.emplace_back(loop_, gateway_.port(), std::move(options));
}

TestDevice& GatewayTest::AddKnownDevice(DeviceOptions options) {
  const DeviceKeys& keys = options.keys;
  relay_.SetHost(options.host, {.master_key = keys.master,
                                .transport_key = keys.transport,
                                .old_transport_key = keys.transport,
                                .auth_key = keys.auth,
                                .old_auth_key = keys.auth,
                                .suite = std::to_string(options.suite)});
  return AddDevice(std::move(options));
}

AssertionResult GatewayTest::Connect(TestDevice& device) {
  const size_t registrations = relay_.Count(relay_type::kRegister, device.host());
  device.Connect();
  if (AssertionResult answered = AwaitAnswer(device); !answered) return answered;
  if (!device.answer()->accepted) {
    return AssertionFailure() << "rejected with cause " << device.answer()->cause;
  }
  if (!device.answer()->authentic) return AssertionFailure() << "the answer is not authentic";
  return AwaitAtRelay(relay_type::kRegister, device.host(), registrations + 1);
}

AssertionResult GatewayTest::Await(const std::function<bool()>& condition,
                                   std::chrono::milliseconds limit) {
  const bool in_time = loop_.RunUntil([&] { return gateway_.Died() || condition(); }, limit);
  if (gateway_.Died()) return AssertionFailure() << "the gateway died";
  return in_time ? AssertionSuccess() : AssertionFailure() << "waited in vain";
}

AssertionResult GatewayTest::AwaitAnswer(const TestDevice& device) {
  return Await([&] { return device.answer().has_value(); }) << " (the answer to a hello)";
}

AssertionResult GatewayTest::AwaitAtRelay(uint8_t type, uint32_t host, size_t count) {
  return Await([&] { return relay_.Count(type, host) >= count; })
         << " (relay message " << int{type} << " about host " << host << ")";
}

AssertionResult GatewayTest::Carry(Traffic& traffic, const std::function<bool()>& condition) {
  for (bool reached = false; !reached;) {
    const size_t arrived = traffic.arrived();
    AssertionResult moved = Await([&] {
      traffic.Step();
      reached = condition ? condition() : traffic.AllArrived();
      return reached || traffic.arrived() > arrived || !traffic.fault().empty();
    });
    if (!traffic.fault().empty()) return AssertionFailure() << traffic.fault();
    if (!moved) return moved << "\n" << traffic.Describe();
  }
  return AssertionSuccess();
}

}  // namespace test
