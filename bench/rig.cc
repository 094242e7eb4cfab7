/*
 * Starts the relay, then a gateway configured to use it, and finishes construction only when the
 * gateway's CPU use has settled.
 */
#include "rig.h"

#include <cstdlib>
#include <thread>

#include "support/wait.h"

namespace bench {

namespace {

// FENROW_GATEWAY_PROGRAM names another build's fenrow, so that one load weighs two builds.
std::string GatewayProgram() {
  const char* const program = std::getenv("FENROW_GATEWAY_PROGRAM");
  return program ? program : "";
}

}  // namespace

Rig::Rig(const Suite& suite)
    : suite_(suite),
      relay_({test::ProgramPath("fenrow_bench_relay"), std::to_string(relay_port_),
              std::to_string(suite.number)}) {
  Require(relay_.WaitForOutput("listens"), "the relay does not start");
  Require(gateway_.Start(
              {.config = {{"relay", "127.0.0.1"}, {"relay_port", std::to_string(relay_port_)}},
               .program = GatewayProgram()}),
          "the gateway does not start");
  // Needs the pid of a started gateway, and must come before AwaitQuiet, which reads this clock.
  Require(clock_getcpuclockid(pid(), &cpu_clock_) == 0, "the gateway's CPU time is not readable");
  AwaitQuiet();
}

void Rig::AwaitQuiet() {
  constexpr std::chrono::milliseconds kSpell(300);
  const auto quiet = [&] {
    const Seconds before = CpuTime();
    std::this_thread::sleep_for(kSpell);
    // Quiet means under 150 ms of CPU time, summed over all threads, in a spell of at least 300
    // ms.
    return CpuTime() - before < kSpell / 2;
  };
  Require(test::WaitUntil(quiet), "the gateway stays busy with no traffic");
}

}  // namespace bench
