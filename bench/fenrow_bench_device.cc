// fenrow_bench_device --host=ID --server=ID --gateway=IP:PORT --store=FILE --tcp=IP:PORT [...]
// A device that measures its stream sockets against the app server's echo service: the rate of a
// stream that comes back, and the round trip of a small message. It measures the same over plain
// loopback TCP to an echo service at --tcp, in alternating turns, and prints one line a figure
// ("overlay rate 31000000.0") for fenrow_bench. Status 1 when anything is lost, changed or late.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/appSocket/api/lumo_socket.h"
#include "common/util/process_exit.h"
#include "overlay_connect.h"
#include "platform/device_system.h"
#include "platform/echo.h"
#include "platform/launchers/common/endpoint_launcher.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using Microseconds = std::chrono::duration<double, std::micro>;

constexpr char kUsage[] =
    R"(usage: fenrow_bench_device --host=ID --server=ID --gateway=IP:PORT --store=FILE --tcp=IP:PORT
  --server=ID             the app server's host id
  --tcp=IP:PORT           a plain TCP echo service
  --turns=N               turns of each measurement (5)
  --each-turn=1           measures the overlay's rate only, and prints it after every turn
)";

constexpr std::chrono::seconds kPatience{30};
constexpr Seconds kTurn{1};
constexpr size_t kChunkSize = 64 * 1024;
// A prime, so that a chunk out of place shows.
constexpr size_t kPeriod = 251;
constexpr uint64_t kFirstTurnBytes = 4 * 1024 * 1024;
constexpr size_t kMessageSize = 100;
constexpr int kMostRoundTrips = 20'000;

[[noreturn]] void Fail(const std::string& problem) {
  std::printf("FAILED: %s\n", problem.c_str());
  std::fflush(stdout);
  ExitProcess(EXIT_FAILURE);
}

// Byte i of every stream is i mod kPeriod.
const std::vector<uint8_t>& Pattern() {
  static const std::vector<uint8_t> pattern = [] {
    std::vector<uint8_t> bytes(kChunkSize + kPeriod);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = i % kPeriod;
    return bytes;
  }();
  return pattern;
}

// The calls of one kind of stream socket, which both measurements share.
struct Calls {
  const char* name;
  int (*send)(int fd, const void* data, size_t length, int flags);
  int (*receive)(int fd, void* buffer, size_t length, int flags);
  int (*close)(int fd);
};

int PosixSend(int fd, const void* data, size_t length, int flags) {
  return static_cast<int>(send(fd, data, length, flags | MSG_NOSIGNAL));
}
int PosixReceive(int fd, void* buffer, size_t length, int flags) {
  return static_cast<int>(recv(fd, buffer, length, flags));
}

constexpr Calls kOverlay = {"overlay", LumoSend, LumoReceive, LumoClose};
constexpr Calls kTcp = {"tcp", PosixSend, PosixReceive, close};

class Stream {
 public:
  Stream(const Calls& calls, int fd) : calls_(calls), fd_(fd) {}
  Stream(const Stream&) = delete;
  ~Stream() { calls_.close(fd_); }

  void SendAll(const uint8_t* data, size_t size) const {
    while (size > 0) {
      const int sent = calls_.send(fd_, data, size, 0);
      if (sent <= 0) Fail(std::string(calls_.name) + ": a send fails");
      data += sent;
      size -= sent;
    }
  }
  size_t ReceiveSome(uint8_t* buffer, size_t size) const {
    const int received = calls_.receive(fd_, buffer, size, 0);
    if (received <= 0) Fail(std::string(calls_.name) + ": nothing comes back");
    return received;
  }

  const Calls& calls() const { return calls_; }

 private:
  const Calls& calls_;
  const int fd_;
};

int ConnectOverlay(const platform::EchoRoute& route) {
  const int fd = bench::ConnectThroughOverlay(route, kPatience);
  if (fd < 0) Fail("overlay: cannot connect to the app server");
  timeval limit{kPatience.count(), 0};
  LumoSetSockOpt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

int ConnectTcp(const net::IPEndPoint& service) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (!service.ToSockAddr(reinterpret_cast<sockaddr*>(&address), &size) ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    Fail("tcp: cannot connect to the echo service");
  }
  constexpr int kOn = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &kOn, sizeof kOn);
  timeval limit{kPatience.count(), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// Bytes a second each way, while the echo is read as it comes.
double MeasureRate(const Stream& stream, uint64_t bytes) {
  const std::vector<uint8_t>& pattern = Pattern();
  const Clock::time_point start = Clock::now();
  std::jthread sender([&] {
    for (uint64_t sent = 0; sent < bytes; sent += kChunkSize) {
      stream.SendAll(&pattern[sent % kPeriod], std::min<uint64_t>(kChunkSize, bytes - sent));
    }
  });
  std::vector<uint8_t> buffer(kChunkSize);
  for (uint64_t received = 0; received < bytes;) {
    const size_t size = stream.ReceiveSome(buffer.data(), buffer.size());
    if (received + size > bytes || std::memcmp(buffer.data(), &pattern[received % kPeriod], size)) {
      Fail(std::string(stream.calls().name) + ": wrong data came back");
    }
    received += size;
  }
  return bytes / Seconds(Clock::now() - start).count();
}

// Each message goes once its echo is back.
std::vector<double> MeasureRoundTrips(const Stream& stream) {
  const std::vector<uint8_t>& pattern = Pattern();
  std::array<uint8_t, kMessageSize> answer;
  std::vector<double> round_trips;
  for (const Clock::time_point end =
           Clock::now() + std::chrono::duration_cast<Clock::duration>(kTurn);
       Clock::now() < end && round_trips.size() < kMostRoundTrips;) {
    const Clock::time_point start = Clock::now();
    stream.SendAll(pattern.data(), kMessageSize);
    for (size_t received = 0; received < kMessageSize;) {
      received += stream.ReceiveSome(&answer[received], kMessageSize - received);
    }
    round_trips.push_back(Microseconds(Clock::now() - start).count());
    if (!std::equal(answer.begin(), answer.end(), pattern.begin())) {
      Fail(std::string(stream.calls().name) + ": wrong data came back");
    }
  }
  return round_trips;
}

double Percentile(std::vector<double> values, size_t percent) {
  std::ranges::sort(values);
  return values[values.size() * percent / 100];
}

void PrintFigure(const char* kind, const char* what, double value) {
  std::printf("%s %s %.1f\n", kind, what, value);
}

// Rates of the turns, and round trips of all of them.
struct Figures {
  std::vector<double> rates;
  std::vector<double> round_trips;
  uint64_t turn_bytes = kFirstTurnBytes;
  bool warm = false;

  // The first turn, of a fixed size, warms up and finds how much a turn of kTurn can carry.
  void Measure(const Stream& stream) {
    const double rate = MeasureRate(stream, turn_bytes);
    turn_bytes = std::max<uint64_t>(rate * kTurn.count(), kChunkSize);
    const std::vector<double> more = MeasureRoundTrips(stream);
    if (!std::exchange(warm, true)) return;
    rates.push_back(rate);
    round_trips.insert(round_trips.end(), more.begin(), more.end());
  }

  void Print(const char* kind) const {
    PrintFigure(kind, "rate", Percentile(rates, 50));
    PrintFigure(kind, "round trip median", Percentile(round_trips, 50));
    PrintFigure(kind, "round trip 99th percentile", Percentile(round_trips, 99));
    PrintFigure(kind, "round trips", round_trips.size());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const platform::Launcher launcher(argc, argv, std::string(kUsage) + platform::kEndpointUsage);
  const platform::EndpointSettings settings = ReadEndpointSettings(launcher);
  const platform::EchoRoute route = bench::RouteToServer(launcher, settings.host_id, kPatience);
  const net::IPEndPoint tcp_service = launcher.Address("tcp");
  const uint64_t turns = launcher.Number("turns", 1, 1000, 5);

  platform::StagePrinter stages;
  platform::DeviceSystem device(settings, route.to, &stages);
  if (!device.Start()) Fail("the device cannot start");
  if (!stages.WaitUntilUp(kLayerTwoConnectionResult, kPatience)) {
    Fail("no connection to the app server");
  }
  const Stream overlay(kOverlay, ConnectOverlay(route));
  if (launcher.Has("each-turn")) {
    uint64_t bytes = kFirstTurnBytes;
    for (uint64_t turn = 0; turn <= turns; ++turn) {
      const double rate = MeasureRate(overlay, bytes);
      bytes = std::max<uint64_t>(rate * kTurn.count(), kChunkSize);
      PrintFigure(kOverlay.name, "turn rate", rate);
      std::fflush(stdout);
    }
    ExitProcess(EXIT_SUCCESS);
  }
  const Stream tcp(kTcp, ConnectTcp(tcp_service));
  Figures overlay_figures, tcp_figures;
  // One more turn for the first, which only finds the size of the others.
  for (uint64_t turn = 0; turn <= turns; ++turn) {
    overlay_figures.Measure(overlay);
    tcp_figures.Measure(tcp);
  }
  overlay_figures.Print(kOverlay.name);
  tcp_figures.Print(kTcp.name);
  std::fflush(stdout);
  ExitProcess(EXIT_SUCCESS);
}
