#pragma once

#include <map>
#include <string>

namespace bench {

// Starts the relay, both gateways, an app server with its echo service and fenrow_bench_device,
// each in a process of its own, and a plain TCP echo service on a thread of this one. Returns the
// device's figures by name ("overlay rate", "tcp round trip median"), in bytes a second and
// microseconds. Throws a Failure when anything is lost, changed or does not start.
std::map<std::string, double> MeasureOverlay();

}  // namespace bench
