// fenrow_flood [gateway program [flood number]], or
// fenrow_flood --live [gateway program [senders [addresses]]]
// Floods a gateway with forged first packets of hosts that its relay knows, from a sender without
// keys, and prints how many connections the gateway holds afterwards and whether a device gets in
// meanwhile. The packets name many hosts, or the device's own host under other connection ids, or
// are junk under the device's own connection id; they come from one loopback address or many. With
// --live, it runs the whole overlay instead, and floods the front gateway with forged first packets
// of random connection ids, as fast as one socket sends them (or each of several senders, each from
// one address or in turn from several), while a
// device that is in measures its stream's rate: before, during and after the flood. The gateway is
// this build's unless another build's program is named, so that two builds can be compared. See
// docs/security.md.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/at_exit.h"
#include "base/command_line.h"
#include "base/logging.h"
#include "overlay.h"
#include "support/device/device_loop.h"
#include "support/device/test_device.h"
#include "support/gateway/gateway_process.h"
#include "support/relay/scripted_relay.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr uint32_t kFirstForgedHost = 0x10000;
constexpr uint32_t kDeviceHost = 0x105;
constexpr size_t kForgedBody = 300;
constexpr char kCountLine[] = "total online client count: ";

// What the forged packets name.
enum class Target {
  kManyHosts,     // A host of its own each, under the usual connection id.
  kDevicesHost,   // The device's host under ever new lower words.
  kDevicesOwnId,  // The device's own connection id, with junk after the header.
};

struct Flood {
  const char* title;
  uint32_t packets;
  uint32_t per_second;
  std::chrono::milliseconds relay_delay;
  std::chrono::milliseconds device_starts_after;
  Target target = Target::kManyHosts;
  // 0 for the stranger's socket, whose address the device shares; otherwise that many from
  // 127.1.0.1 on.
  int addresses = 0;
};

// Sends from a UDP socket bound to 127.1.<n / 256>.<n % 256 + 1>, for floods from many addresses.
class Sender {
 public:
  explicit Sender(int n) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(0x7F010000u | static_cast<uint32_t>((n / 255) << 8) |
                                 static_cast<uint32_t>(n % 255 + 1));
    if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&self), sizeof(self)) != 0) {
      std::perror("bind");
      std::exit(EXIT_FAILURE);
    }
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(fd_); }

  void Send(uint16_t port, const std::string& bytes) const {
    sockaddr_in gateway{};
    gateway.sin_family = AF_INET;
    gateway.sin_port = htons(port);
    gateway.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&gateway),
                 sizeof(gateway));
  }

 private:
  const int fd_;
};

// The connections of the gateway's latest status line that is newer than `after` lines.
std::optional<int> CountAfter(const test::GatewayProcess& gateway, size_t after,
                              size_t* lines = nullptr) {
  const std::string log = gateway.Log();
  size_t seen = 0;
  std::optional<int> count;
  for (size_t at = log.find(kCountLine); at != std::string::npos;
       at = log.find(kCountLine, at + 1)) {
    if (++seen > after) count = std::atoi(log.c_str() + at + sizeof(kCountLine) - 1);
  }
  if (lines) *lines = seen;
  return count;
}

bool Run(const std::string& program, const Flood& flood) {
  test::ScriptedRelay relay;
  relay.SetRecordData(false);
  relay.Delay(test::relay_type::kQuery, flood.relay_delay);
  test::GatewayProcess gateway;
  if (!gateway.Start(
          {.config = {{"relay", "127.0.0.1"}, {"relay_port", std::to_string(relay.port())}},
           .program = program}) ||
      !relay.WaitFor(test::relay_type::kGateway)) {
    std::printf("  the gateway does not start\n");
    return false;
  }
  const size_t resident = gateway.ResidentBytes();
  test::DeviceLoop loop;
  test::DeviceSocket stranger(loop);
  test::TestDevice device(loop, gateway.port(), {.host = kDeviceHost, .word = 1});
  std::vector<std::unique_ptr<Sender>> senders;
  for (int n = 0; n < flood.addresses; ++n) {
    senders.push_back(std::make_unique<Sender>(n));
  }
  const auto forged = [&](uint32_t n) {
    switch (flood.target) {
      case Target::kManyHosts: {
        const uint64_t id = uint64_t{kFirstForgedHost + n} << 32 | n;
        return test::ForgedFirstPacket(id, 1, std::string(kForgedBody, static_cast<char>(id)));
      }
      case Target::kDevicesHost: {
        const uint64_t id = uint64_t{kDeviceHost} << 32 | (1000 + n);
        return test::ForgedFirstPacket(id, 400'001, std::string(kForgedBody, static_cast<char>(n)));
      }
      case Target::kDevicesOwnId:
        return test::ForgedFirstPacket(device.connection_id(), 400'001 + n % 30,
                                       std::string(kForgedBody, static_cast<char>(n)));
    }
    return std::string();
  };

  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> device_start;
  std::optional<Seconds> device_connected;
  uint32_t sent = 0;
  const auto step = [&] {
    const Clock::time_point now = Clock::now();
    const auto due = static_cast<uint32_t>(Seconds(now - start).count() * flood.per_second);
    for (; sent < std::min(due, flood.packets); ++sent) {
      if (senders.empty()) {
        stranger.Send(gateway.port(), forged(sent));
      } else {
        senders[sent % senders.size()]->Send(gateway.port(), forged(sent));
      }
    }
    if (!device_start && now - start >= flood.device_starts_after) {
      device_start = now;
      device.Connect();
    }
    if (device_start && !device_connected && device.connected()) {
      device_connected = now - *device_start;
    }
    return sent == flood.packets && device_start;
  };
  (void)loop.RunUntil(step, 10min);
  const Seconds flooded = Clock::now() - start;
  // The relay answers the last queries, and the gateway writes a status line every ten seconds.
  size_t lines_before = 0;
  (void)CountAfter(gateway, 0, &lines_before);
  std::optional<int> left;
  (void)loop.RunUntil(
      [&] {
        if (!device_connected && device.connected()) {
          device_connected = Clock::now() - *device_start;
        }
        left = CountAfter(gateway, lines_before + 1);
        return left.has_value();
      },
      30s);

  std::printf("%s\n", flood.title);
  std::printf("  %-58s %10u\n", "forged first packets sent", sent);
  std::printf("  %-58s %10.1f s\n", "sent in", flooded.count());
  std::printf("  %-58s %10zu\n", "host queries that reached the relay",
              relay.Count(test::relay_type::kQuery));
  std::printf("  %-58s %10d\n", "connections left, the device's among them", left.value_or(-1));
  std::printf("  %-58s %10.1f MiB\n", "growth of the gateway's resident memory",
              (static_cast<double>(gateway.ResidentBytes()) - static_cast<double>(resident)) /
                  (1024 * 1024));
  if (device_connected) {
    std::printf("  %-58s %10.2f s\n", "a new device connected during the flood, after",
                device_connected->count());
  } else {
    std::printf("  %-58s %10s\n", "a new device connected during the flood", "no");
  }
  return true;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  return values[values.size() / 2];
}

double MiB(size_t bytes) { return static_cast<double>(bytes) / (1024 * 1024); }

std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five;
  file >> one >> five;
  return one + " " + five;
}

// Sends forged first packets of random connection ids until it is stopped: from one socket of
// the loopback address, or in turn from `addresses` sockets of addresses of their own.
void SendForgedFirstPackets(uint16_t port, uint64_t seed, size_t addresses,
                            const std::stop_token& stop, std::atomic<uint64_t>& sent) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<std::unique_ptr<Sender>> senders;
  for (size_t n = 0; addresses > 1 && n < addresses; ++n) {
    senders.push_back(std::make_unique<Sender>(static_cast<int>(n)));
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string packet = test::ForgedFirstPacket(0, 1, std::string(kForgedBody, 'r'));
  std::mt19937_64 random(seed);
  size_t next = 0;
  while (!stop.stop_requested()) {
    for (int i = 0; i < 256; ++i) {
      const uint64_t id = random();
      std::memcpy(packet.data() + 1, &id, sizeof(id));
      if (senders.empty()) {
        (void)sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&target),
                     sizeof(target));
      } else {
        senders[next++ % senders.size()]->Send(port, packet);
      }
    }
    sent.fetch_add(256, std::memory_order_relaxed);
  }
  close(fd);
}

bool RunLive(const std::string& program, size_t senders, size_t addresses) {
  constexpr size_t kTurnsBefore = 6;  // The first only warms up.
  constexpr Seconds kFloodTime{20};
  constexpr Seconds kAfterTime{30};
  enum class Phase { kBefore, kDuring, kAfter } phase = Phase::kBefore;
  std::vector<double> before, during, after;
  size_t memory_start = 0, memory_end = 0, memory_after = 0;
  size_t descriptors_start = 0, descriptors_end = 0, descriptors_after = 0;
  std::atomic<uint64_t> sent{0};
  std::vector<std::jthread> flood;
  Clock::time_point flood_start, flood_end;
  std::string load_during;
  try {
    bench::MeasureOverlayTurns(program, [&](double rate, test::GatewayProcess& front) {
      const Clock::time_point now = Clock::now();
      switch (phase) {
        case Phase::kBefore:
          before.push_back(rate);
          if (before.size() < kTurnsBefore) return true;
          before.erase(before.begin());
          memory_start = front.ResidentBytes();
          descriptors_start = front.OpenDescriptors();
          phase = Phase::kDuring;
          flood_start = Clock::now();
          for (size_t sender = 0; sender < senders; ++sender) {
            flood.emplace_back(
                [&sent, port = front.port(), sender, addresses](const std::stop_token& stop) {
                  SendForgedFirstPackets(port, 26 + sender, addresses, stop, sent);
                });
          }
          return true;
        case Phase::kDuring:
          during.push_back(rate);
          if (now - flood_start < kFloodTime) return true;
          load_during = LoadAverage();
          flood.clear();
          flood_end = Clock::now();
          memory_end = front.ResidentBytes();
          descriptors_end = front.OpenDescriptors();
          phase = Phase::kAfter;
          return true;
        case Phase::kAfter:
          after.push_back(rate);
          if (now - flood_end < kAfterTime) return true;
          memory_after = front.ResidentBytes();
          descriptors_after = front.OpenDescriptors();
          return false;
      }
      return false;
    });
  } catch (const std::exception& failure) {
    std::printf("  the overlay failed: %s\n", failure.what());
    return false;
  }
  const double flooded = Seconds(flood_end - flood_start).count();
  const double base = Median(before);
  std::printf("A live device's stream echo beside forged first packets of random ids\n");
  std::printf("  %-58s %10.1f MB/s\n", "rate before the flood (median of turns)", base / 1e6);
  std::printf("  %-58s %10.1f MB/s %5.0f%%\n", "rate during the flood", Median(during) / 1e6,
              100 * Median(during) / base);
  std::printf("  %-58s %10.1f MB/s %5.0f%%\n", "rate in the 30 s after it", Median(after) / 1e6,
              100 * Median(after) / base);
  std::printf("  %-58s %10zu\n", "senders", senders);
  std::printf("  %-58s %10zu\n", "addresses of each", addresses);
  std::printf("  %-58s %10.0f in %.1f s, %.0f a second\n", "forged first packets sent",
              static_cast<double>(sent.load()), flooded, sent.load() / flooded);
  std::printf("  %-58s %10.1f MiB\n", "gateway memory before the flood", MiB(memory_start));
  std::printf("  %-58s %10.1f MiB\n", "at its end", MiB(memory_end));
  std::printf("  %-58s %10.1f MiB\n", "30 s after it", MiB(memory_after));
  std::printf("  %-58s %10zu, %zu, %zu\n", "gateway descriptors before, at the end, 30 s after",
              descriptors_start, descriptors_end, descriptors_after);
  std::printf("  %-58s %10s\n", "load average (1 and 5 min) at the flood's end",
              load_during.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const base::AtExitManager exit_manager;
  base::CommandLine::Init(argc, argv);
  logging::InitLogging({});
  logging::SetMinLogLevel(logging::kWarning);
  if (argc > 1 && std::string(argv[1]) == "--live") {
    const size_t senders = argc > 3 ? std::max<size_t>(std::strtoul(argv[3], nullptr, 10), 1) : 1;
    const size_t addresses = argc > 4 ? std::max<size_t>(std::strtoul(argv[4], nullptr, 10), 1) : 1;
    return RunLive(argc > 2 ? argv[2] : "", senders, addresses) ? EXIT_SUCCESS : EXIT_FAILURE;
  }
  const std::string program = argc > 1 && argv[1][0] != '\0' ? argv[1] : "";
  const Flood kFloods[] = {
      // The device comes once the table would be full if forged connections stayed.
      {"20,000 forged first packets of known hosts, relay answering at once", 20'000, 5'000, 0ms,
       3500ms},
      {"5,000 forged first packets a second for 8 s, relay answering after 2 s", 40'000, 5'000, 2s,
       4s},
      {"junk under the device's own id, 2,000 a second for 8 s, relay answering after 0.4 s",
       16'000, 2'000, 400ms, 1s, Target::kDevicesOwnId},
      {"the device's host under other ids, 200 a second for 8 s, relay answering after 0.4 s",
       1'600, 200, 400ms, 1s, Target::kDevicesHost},
      {"8,200 a second for 8 s from another address, relay answering after 2 s", 65'600, 8'200, 2s,
       4s, Target::kManyHosts, 1},
      {"8,200 a second for 8 s from 256 addresses, relay answering after 2 s", 65'600, 8'200, 2s,
       4s, Target::kManyHosts, 256},
      // While the host queries' bounds stay full: the device's turn against the strangers' rate.
      {"2,000 a second for 30 s from 1,000 addresses, relay answering after 2 s", 60'000, 2'000, 2s,
       4s, Target::kManyHosts, 1'000},
      {"5,000 a second for 30 s from 1,000 addresses, relay answering after 2 s", 150'000, 5'000,
       2s, 4s, Target::kManyHosts, 1'000},
      {"10,000 a second for 30 s from 1,000 addresses, relay answering after 2 s", 300'000, 10'000,
       2s, 4s, Target::kManyHosts, 1'000},
  };
  // Numbered from 1 in the order above; all of them without a number.
  const size_t only = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  bool ran = true;
  for (size_t n = 1; n <= std::size(kFloods); ++n) {
    if (only == 0 || only == n) ran = Run(program, kFloods[n - 1]) && ran;
  }
  return ran ? EXIT_SUCCESS : EXIT_FAILURE;
}
