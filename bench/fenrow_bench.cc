// fenrow_bench [aes|sm4|churn|overlay|mix|profile]...
// Loads this build's gateway over loopback and prints what that costs. The status is 1 when
// anything is lost or refused; a missed target is only reported. See docs/performance.md.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/at_exit.h"
#include "base/command_line.h"
#include "base/logging.h"
#include "busy_hosts.h"
#include "floor.h"
#include "idle_hosts.h"
#include "overlay.h"
#include "rig.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

constexpr int kBusyCount = 100;
constexpr int kIdleCount = 10'000;
constexpr uint32_t kLoneHost = 0x100;
constexpr uint32_t kFirstBusyHost = 0x1000;
constexpr uint32_t kFirstIdleHost = 0x10000;
constexpr uint32_t kFirstSmallHost = 0x2000;
constexpr int kSmallCount = 10;
// A packet of a host that sends little at a time, with its header and its number.
constexpr size_t kSmallPacketSize = 40;

constexpr BusyHosts::Load kFullLoad = {.window = 8};
constexpr BusyHosts::Load kSteadyLoad = {.window = 8, .interval = 5ms};
constexpr BusyHosts::Load kLightLoad = {.window = 1, .interval = 2ms};
constexpr BusyHosts::Load kSmallLoad = {.window = 1, .interval = 1ms};

// Together the turns last longer than an idle host waits between two pings.
constexpr int kTurns = 8;
constexpr Seconds kTurn = 1s;
constexpr int kChurnRounds = 10;

constexpr double kFloorsAllowed = 6;
constexpr double kCrowdCostAllowed = 1.2;
constexpr double kIdleKiBAllowed = 64;
constexpr double kGrowthPercentAllowed = 10;

void Print(const char* what, double value, const char* unit, int decimals = 1) {
  std::printf("  %-52s %10.*f %s\n", what, decimals, value, unit);
}

void PrintAgainst(double limit, const char* what, double value, const char* unit) {
  std::printf("  %-52s %10.2f %-6s target %g: %s\n", what, value, unit, limit,
              value <= limit ? "met" : "MISSED");
}

void PrintLoadAverage() {
  double load = 0;
  if (getloadavg(&load, 1) == 1) Print("load average of the machine", load, "");
}

template <typename Value>
Value Percentile(std::vector<Value> values, size_t percent) {
  Require(!values.empty(), "nothing was measured");
  std::ranges::sort(values);
  return values[values.size() * percent / 100];
}

double Median(const std::vector<double>& values) { return Percentile(values, 50); }

struct Cost {
  double microseconds;
  double packets_per_second;
};

Cost MeasureCost(Rig& rig, BusyHosts& hosts, const BusyHosts::Load& load, Seconds duration) {
  const Seconds before = rig.CpuTime();
  const BusyHosts::Result result = hosts.Run(load, duration);
  const Microseconds spent = rig.CpuTime() - before;
  return {spent.count() / result.packets, result.packets / result.duration.count()};
}

void ReportLatency(const Rig& rig) {
  BusyHosts host(rig, kLoneHost, 1);
  const std::vector<Microseconds> round_trips = host.Run(kLightLoad, 4s).round_trips;
  Print("round trip at light load, median", Percentile(round_trips, 50).count(), "us", 0);
  Print("round trip at light load, 99th percentile", Percentile(round_trips, 99).count(), "us", 0);
}

// Prints what the hosts cost to connect and to keep.
std::unique_ptr<IdleHosts> ConnectCrowd(Rig& rig) {
  const double memory_before = rig.ResidentKiB();
  const Seconds cpu_before = rig.CpuTime();
  auto crowd = std::make_unique<IdleHosts>(rig, kFirstIdleHost, kIdleCount);
  rig.AwaitQuiet();
  Print("handshakes", kIdleCount / crowd->time_to_connect().count(), "a second", 0);
  Print("CPU for a handshake", Microseconds(rig.CpuTime() - cpu_before).count() / kIdleCount, "us");
  PrintAgainst(kIdleKiBAllowed, "resident memory for each of 10,000 idle hosts",
               (rig.ResidentKiB() - memory_before) / kIdleCount, "KiB");
  return crowd;
}

// The floor and two gateways, one of them with the idle hosts, are measured in turns, so that other
// work on the machine weighs on all three alike.
void ReportTraffic(const Suite& suite) {
  std::printf("%s, %zu-byte packets\n", suite.name, kPacketSize);
  Rig plain(suite);
  Rig crowded(suite);
  ReportLatency(plain);
  const std::unique_ptr<IdleHosts> crowd = ConnectCrowd(crowded);

  BusyHosts plain_hosts(plain, kFirstBusyHost, kBusyCount);
  BusyHosts crowded_hosts(crowded, kFirstBusyHost, kBusyCount);
  std::vector<double> floors, rates, costs, crowded_costs, times_floor, times_plain;
  for (int turn = 0; turn < kTurns; ++turn) {
    floors.push_back(MeasureFloor(suite).count());
    const Cost cost = MeasureCost(plain, plain_hosts, kFullLoad, kTurn);
    rates.push_back(cost.packets_per_second);
    costs.push_back(cost.microseconds);
    crowded_costs.push_back(MeasureCost(crowded, crowded_hosts, kFullLoad, kTurn).microseconds);
    times_floor.push_back(costs.back() / floors.back());
    times_plain.push_back(crowded_costs.back() / costs.back());
  }
  crowd->Leave();

  Print("floor for a packet up and down", Median(floors), "us", 2);
  Print("packets of 100 busy hosts", Median(rates), "a second", 0);
  Print("CPU for a packet up and down", Median(costs), "us", 2);
  if (suite.number == kAes.number) {
    PrintAgainst(kFloorsAllowed, "  against the floor", Median(times_floor), "times");
  } else {
    Print("  against the floor", Median(times_floor), "times", 2);
  }
  Print("  with 10,000 idle hosts as well", Median(crowded_costs), "us", 2);
  PrintAgainst(kCrowdCostAllowed, "  against the cost without them", Median(times_plain), "times");
  Print("  at a steady 20,000 packets a second",
        MeasureCost(plain, plain_hosts, kSteadyLoad, 3s).microseconds, "us", 2);
  PrintLoadAverage();
}

// Every round has new host ids, so that whatever is kept for a host adds up.
void ReportChurn() {
  std::printf("Ten rounds of 10,000 hosts coming and going, resident memory\n");
  Rig rig(kAes);
  Print("at the start", rig.ResidentKiB(), "KiB", 0);
  std::vector<double> after;
  double peak = 0;
  for (int round = 0; round < kChurnRounds; ++round) {
    IdleHosts crowd(rig, kFirstIdleHost + round * kIdleCount, kIdleCount);
    peak = std::max(peak, rig.ResidentKiB());
    crowd.Leave();
    rig.AwaitQuiet();
    after.push_back(rig.ResidentKiB());
  }
  Print("most with the hosts connected", peak, "KiB", 0);
  Print("after the first round", after.front(), "KiB", 0);
  Print("after the fifth round", after[kChurnRounds / 2 - 1], "KiB", 0);
  Print("after the last round", after.back(), "KiB", 0);
  PrintAgainst(kGrowthPercentAllowed, "  against the first",
               (after.back() / after.front() - 1) * 100, "%");
  PrintLoadAverage();
}

// A device's stream socket through both gateways and the relay to an app server, each program in
// a process of its own, beside plain loopback TCP in alternating turns.
void ReportOverlay() {
  std::printf("Stream sockets through the overlay, and plain loopback TCP\n");
  const std::map<std::string, double> figures = MeasureOverlay();
  for (const char* kind : {"overlay", "tcp"}) {
    const std::string name = std::string(kind) == "tcp" ? "TCP" : kind;
    Print(("rate each way, " + name).c_str(), figures.at(std::string(kind) + " rate") / 1e6,
          "MB/s");
  }
  Print("  overlay against TCP", figures.at("overlay rate") / figures.at("tcp rate"), "times", 4);
  for (const char* kind : {"overlay", "tcp"}) {
    const std::string name = std::string(kind) == "tcp" ? "TCP" : kind;
    const std::string figure = std::string(kind) + " round trip ";
    Print(("round trip of 100 bytes, " + name + ", median").c_str(), figures.at(figure + "median"),
          "us");
    Print(("round trip of 100 bytes, " + name + ", 99th percentile").c_str(),
          figures.at(figure + "99th percentile"), "us");
  }
  PrintLoadAverage();
}

// The busy hosts at full load, and beside them a few hosts that send small packets at a steady
// pace, so that small records and full ones wait together for the relay on the gateway's threads.
void ReportMix() {
  std::printf("AES, %d busy hosts of %zu-byte packets beside %d hosts of %zu-byte ones\n",
              kBusyCount, kPacketSize, kSmallCount, kSmallPacketSize);
  Rig rig(kAes);
  BusyHosts busy(rig, kFirstBusyHost, kBusyCount);
  BusyHosts small(rig, kFirstSmallHost, kSmallCount, kSmallPacketSize);
  std::vector<double> rates, small_rates, costs;
  std::vector<Microseconds> round_trips;
  for (int turn = 0; turn < kTurns; ++turn) {
    const Seconds before = rig.CpuTime();
    auto small_run = std::async(std::launch::async, [&] { return small.Run(kSmallLoad, kTurn); });
    const BusyHosts::Result full = busy.Run(kFullLoad, kTurn);
    const BusyHosts::Result little = small_run.get();
    const Microseconds spent = rig.CpuTime() - before;
    costs.push_back(spent.count() / (full.packets + little.packets));
    rates.push_back(full.packets / full.duration.count());
    small_rates.push_back(little.packets / little.duration.count());
    round_trips.insert(round_trips.end(), little.round_trips.begin(), little.round_trips.end());
  }
  Print("packets of 100 busy hosts", Median(rates), "a second", 0);
  Print("small packets of 10 hosts", Median(small_rates), "a second", 0);
  Print("CPU for a packet up and down, of either size", Median(costs), "us", 2);
  Print("round trip of a small packet, median", Percentile(round_trips, 50).count(), "us", 0);
  Print("round trip of a small packet, 99th percentile", Percentile(round_trips, 99).count(), "us",
        0);
  PrintLoadAverage();
}

// Nothing but the full load, for a profiler to watch.
void KeepBusy() {
  Rig rig(kAes);
  BusyHosts hosts(rig, kFirstBusyHost, kBusyCount);
  std::printf("Process %d is busy for ten seconds\n", rig.pid());
  const Cost cost = MeasureCost(rig, hosts, kFullLoad, 10s);
  Print("floor for a packet up and down", MeasureFloor(kAes).count(), "us", 2);
  Print("packets of 100 busy hosts", cost.packets_per_second, "a second", 0);
  Print("CPU for a packet up and down", cost.microseconds, "us", 2);
  PrintLoadAverage();
}

int Run(std::vector<std::string> names) {
  const std::map<std::string, std::function<void()>> sections = {
      {"aes", [] { ReportTraffic(kAes); }},
      {"sm4", [] { ReportTraffic(kSm4); }},
      {"churn", ReportChurn},
      {"overlay", ReportOverlay},
      {"mix", ReportMix},
      {"profile", KeepBusy}};
  if (names.empty()) names = {"aes", "sm4", "churn", "overlay"};
  if (!std::ranges::all_of(names, [&](const auto& name) { return sections.contains(name); })) {
    std::fputs("usage: fenrow_bench [aes|sm4|churn|overlay|mix|profile]...\n", stderr);
    return 2;
  }
  try {
    for (const std::string& name : names) sections.at(name)();
  } catch (const Failure& failure) {
    std::fprintf(stderr, "FAILED: %s\n", failure.what());
    return EXIT_FAILURE;
  }
  std::puts("Nothing was lost, changed or reordered.");
  return EXIT_SUCCESS;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  const base::AtExitManager exit_manager;
  base::CommandLine::Init(argc, argv);
  logging::InitLogging({});
  logging::SetMinLogLevel(logging::kWarning);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return bench::Run({argv + 1, argv + argc});
}
