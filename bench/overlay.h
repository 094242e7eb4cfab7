#pragma once

#include <functional>
#include <map>
#include <string>

namespace test {
class GatewayProcess;
}

namespace bench {

// Starts the relay, both gateways, an app server with its echo service and fenrow_bench_device,
// each in a process of its own, and a plain TCP echo service on a thread of this one. Returns the
// device's figures by name ("overlay rate", "tcp round trip median"), in bytes a second and
// microseconds. Throws a Failure when anything is lost, changed or does not start.
std::map<std::string, double> MeasureOverlay();

// The same overlay, with the front gateway of `front_program` (this build's when empty), and a
// device that measures its stream's rate turn after turn, about a second each. `step` has each
// turn's rate in bytes a second, and the device goes on while it returns true.
void MeasureOverlayTurns(const std::string& front_program,
                         const std::function<bool(double rate, test::GatewayProcess& front)>& step);

}  // namespace bench
