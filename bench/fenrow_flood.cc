// fenrow_flood [gateway program]
// Floods a gateway with forged first packets of hosts that its relay knows, from a sender without
// keys, and prints how many connections the gateway holds afterwards and whether a device gets in
// meanwhile. The packets name many hosts, or the device's own host under other connection ids, or
// are junk under the device's own connection id; they come from one loopback address or many. The
// gateway is this build's unless another build's program is named, so that two builds can be
// compared. See docs/security.md.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/at_exit.h"
#include "base/command_line.h"
#include "base/logging.h"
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
  int addresses = 1;  // 127.1.0.1 and on; a single one is the stranger's socket.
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
  for (int n = 0; flood.addresses > 1 && n < flood.addresses; ++n) {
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

}  // namespace

int main(int argc, char** argv) {
  const base::AtExitManager exit_manager;
  base::CommandLine::Init(argc, argv);
  logging::InitLogging({});
  logging::SetMinLogLevel(logging::kWarning);
  const std::string program = argc > 1 ? argv[1] : "";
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
      {"8,200 a second for 8 s from one address, relay answering after 2 s", 65'600, 8'200, 2s, 4s},
      {"8,200 a second for 8 s from 256 addresses, relay answering after 2 s", 65'600, 8'200, 2s,
       4s, Target::kManyHosts, 256},
  };
  bool ran = true;
  for (const Flood& flood : kFloods) ran = Run(program, flood) && ran;
  return ran ? EXIT_SUCCESS : EXIT_FAILURE;
}
