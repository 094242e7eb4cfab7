#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <list>

#include "support/device/test_device.h"
#include "support/gateway/gateway_process.h"
#include "support/gateway/traffic.h"
#include "support/relay/scripted_relay.h"

namespace test {

// The real gateway in its own process, between a scripted relay and test devices. The test fails
// when that process dies or a sanitizer reports in it; a failed test shows the end of its log.
//
// Devices move only inside Await and its kin, so wait with these rather than with the relay's own
// WaitFor whenever a device may still have to send or resend something.
class GatewayTest : public testing::Test {
 protected:
  void TearDown() override;

  // Starts or restarts the gateway, and waits until it has registered with `relay_`.
  [[nodiscard]] testing::AssertionResult StartGateway(GatewaySettings settings = {});

  // A device that has sent nothing yet. It lives until the test ends.
  TestDevice& AddDevice(DeviceOptions options);
  // Also gives the relay the device's keys and suite.
  TestDevice& AddKnownDevice(DeviceOptions options);
  // Connects or reconnects, and waits for an authentic acceptance and the relay's registration.
  [[nodiscard]] testing::AssertionResult Connect(TestDevice& device);

  // Runs the devices until `condition` holds. Gives up at once when the gateway dies.
  [[nodiscard]] testing::AssertionResult Await(const std::function<bool()>& condition,
                                               std::chrono::milliseconds limit = kPatience);
  [[nodiscard]] testing::AssertionResult AwaitAnswer(const TestDevice& device);
  [[nodiscard]] testing::AssertionResult AwaitAtRelay(uint8_t type, uint32_t host,
                                                      size_t count = 1);
  // Keeps `traffic` moving until `condition` holds or, without one, until all of it has arrived.
  // It fails at the first wrong record, and when nothing arrives for kPatience.
  [[nodiscard]] testing::AssertionResult Carry(Traffic& traffic,
                                               const std::function<bool()>& condition = {});

  ScriptedRelay relay_;
  GatewayProcess gateway_;
  DeviceLoop loop_;

 private:
  std::list<TestDevice> devices_;
};

// Keys that no other host has.
DeviceKeys KeysOfHost(uint32_t host);

}  // namespace test
