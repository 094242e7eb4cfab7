// fenrow_test_waiting_device: a device that sends to a service of its app server that is down, as
// an application of its own would through the socket calls, beside a live service.
//
// Once layer 2 is up it opens --waiting stream sockets to --late-port and sends --bytes on each
// (the first --ended of them close after their send), and sends --datagrams of --datagram-bytes
// to the port after it; then it says "waiting sent". On SIGUSR1 it sends a short request to the
// echo service on --port and says "live echo in N ms" or "live echo failed: <error>". Then it waits
// for the late service to echo what the open sockets and the datagrams sent, up to --patience,
// and says "waiting streams echoed K of N", with a line "waiting stream I failed: <error> after B
// bytes" for each that did not, and "waiting datagrams echoed K of D". A live request that fails,
// as one sent just as its connection goes does, is tried again. With --again=1 the same sends
// follow the live request once more ("waiting sent again"), and their lines begin "again".
// SIGUSR2 then ends it.

#include <netinet/in.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/safe_strerror.h"
#include "common/appSocket/api/lumo_socket.h"
#include "common/util/process_exit.h"
#include "platform/device_system.h"
#include "platform/echo.h"
#include "platform/launchers/common/endpoint_launcher.h"

namespace {

using platform::Announce;
using platform::HostPort;
using Bytes = std::vector<uint8_t>;

constexpr std::chrono::milliseconds kPollEvery{10};
constexpr char kLiveRequest[] = "a request to the live service..";  // 31 bytes
constexpr size_t kChunkSize = 64 * 1024;
// A datagram starts with its number.
constexpr size_t kNumberSize = sizeof(uint32_t);

constexpr char kUsage[] =
    R"(usage: fenrow_test_waiting_device --host=ID --server=ID --gateway=IP:PORT --store=FILE
    --late-port=PORT [...]
  --server=ID             the app server's host id
  --late-port=PORT        the service that is down; datagrams go to the next port
  --waiting=N             stream sockets to it (1)
  --bytes=N               what each sends (1000)
  --ended=N               of them, those that close after their send (0)
  --datagrams=N           datagrams to it (0)
  --datagram-bytes=N      the size of each (1000)
  --patience=SECONDS      how long to wait for a connection or an echo (60)
  --datagram-patience=SECONDS  how long to wait for the datagrams' echoes (--patience)
  --again=1               after the live request, the same sends once more
)";

volatile std::sig_atomic_t g_go = 0;
volatile std::sig_atomic_t g_done = 0;

[[noreturn]] void Fail(const std::string& what) {
  Announce("failed: " + what);
  ExitProcess(EXIT_FAILURE);
}

// What socket `index` sends: a sequence of its own, in which a lost or misplaced byte shows.
Bytes PatternOf(uint32_t index, size_t size) {
  Bytes bytes(size);
  for (size_t at = 0; at < size; ++at) {
    bytes[at] = static_cast<uint8_t>((at * 31 + at / 251 + index * 17) & 0xFF);
  }
  return bytes;
}

void SetPatience(int fd, std::chrono::seconds patience) {
  timeval limit{patience.count(), 0};
  LumoSetSockOpt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  LumoSetSockOpt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int Socket(int type, uint32_t self, std::chrono::seconds patience) {
  const int fd = LumoSocket(kLumoDomain, type, 0);
  sockaddr_in address = HostPort(self, 0);
  if (fd < 0 || LumoBind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Fail("cannot bind: " + base::safe_strerror(errno));
  }
  SetPatience(fd, patience);
  return fd;
}

// -1, with errno, when it cannot connect.
int TryConnect(uint32_t self, uint32_t server, uint16_t port, std::chrono::seconds patience) {
  const int fd = Socket(SOCK_STREAM, self, patience);
  sockaddr_in address = HostPort(server, port);
  if (LumoConnect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    LumoClose(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int Connect(uint32_t self, uint32_t server, uint16_t port, std::chrono::seconds patience) {
  const int fd = TryConnect(self, server, port, patience);
  if (fd < 0) {
    Fail("cannot connect to port " + std::to_string(port) + ": " + base::safe_strerror(errno));
  }
  return fd;
}

bool SendAll(int fd, const Bytes& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const int size = LumoSend(fd, bytes.data() + sent, bytes.size() - sent, 0);
    if (size <= 0) return false;
    sent += size;
  }
  return true;
}

// The bytes that came back, up to `size`; `failure` says why they stopped short.
Bytes ReceiveUpTo(int fd, size_t size, std::string& failure) {
  Bytes received;
  std::vector<uint8_t> chunk(kChunkSize);
  while (received.size() < size) {
    const int got =
        LumoReceive(fd, chunk.data(), std::min(chunk.size(), size - received.size()), 0);
    if (got < 0) {
      failure = base::safe_strerror(errno);
      break;
    }
    if (got == 0) {
      failure = "the stream ended";
      break;
    }
    received.insert(received.end(), chunk.begin(), chunk.begin() + got);
  }
  return received;
}

struct Waiting {
  int fd = -1;
  bool ends = false;
  // Each written by one thread, and read once both have ended.
  std::string send_failure;
  std::string read_failure;
};

// One round of sends to the service that is down.
struct Batch {
  std::vector<Waiting> streams;
  std::vector<std::jthread> senders;
  std::vector<std::jthread> readers;
  int datagram_fd = -1;
};

struct Settings {
  uint32_t self;
  uint32_t server;
  uint16_t late_port;
  uint32_t waiting;
  size_t bytes;
  uint32_t ended;
  uint32_t datagrams;
  size_t datagram_bytes;
  std::chrono::seconds patience;
  std::chrono::seconds datagram_patience;
};

// Each socket sends from a thread of its own, since a send past what the stream may hold waits
// for the late service, and a close of a blocking socket waits until its bytes are out.
void Send(const Settings& settings, Batch& batch) {
  batch.streams.resize(settings.waiting);
  for (uint32_t i = 0; i < settings.waiting; ++i) {
    batch.streams[i].fd =
        Connect(settings.self, settings.server, settings.late_port, settings.patience);
    batch.streams[i].ends = i < settings.ended;
  }
  for (uint32_t i = 0; i < settings.waiting; ++i) {
    batch.senders.emplace_back([&settings, &socket = batch.streams[i], i] {
      if (!SendAll(socket.fd, PatternOf(i, settings.bytes))) {
        socket.send_failure = "send: " + base::safe_strerror(errno);
      }
      if (socket.ends) LumoClose(socket.fd);
    });
  }
  batch.datagram_fd = Socket(SOCK_DGRAM, settings.self, std::chrono::seconds(1));
  sockaddr_in late = HostPort(settings.server, settings.late_port + 1);
  for (uint32_t number = 0; number < settings.datagrams; ++number) {
    Bytes datagram = PatternOf(number, settings.datagram_bytes);
    std::memcpy(datagram.data(), &number, kNumberSize);
    if (LumoSendTo(batch.datagram_fd, datagram.data(), datagram.size(), 0,
                   reinterpret_cast<sockaddr*>(&late), sizeof late) < 0) {
      Announce("datagram " + std::to_string(number) + " refused: " + base::safe_strerror(errno));
    }
  }
}

// The open sockets read their echoes on threads of their own.
void StartReading(const Settings& settings, Batch& batch) {
  for (uint32_t i = settings.ended; i < settings.waiting; ++i) {
    batch.readers.emplace_back([&settings, &socket = batch.streams[i], i] {
      std::string failure;
      const Bytes echoed = ReceiveUpTo(socket.fd, settings.bytes, failure);
      if (echoed != PatternOf(i, settings.bytes)) {
        socket.read_failure = (failure.empty() ? "wrong data came back" : failure) + " after " +
                              std::to_string(echoed.size()) + " bytes";
      }
    });
  }
}

// Once every thread of the batch has ended.
void Tell(const Settings& settings, Batch& batch, size_t datagrams_echoed,
          const std::string& name) {
  batch.readers.clear();
  batch.senders.clear();
  uint32_t streams_echoed = 0;
  for (uint32_t i = 0; i < settings.waiting; ++i) {
    const Waiting& socket = batch.streams[i];
    const std::string failure =
        socket.send_failure.empty() ? socket.read_failure : socket.send_failure;
    if (!failure.empty()) {
      Announce(name + "stream " + std::to_string(i) + " failed: " + failure);
    } else if (!socket.ends) {
      ++streams_echoed;
    }
    if (!socket.ends) LumoClose(socket.fd);
  }
  Announce(name + "streams echoed " + std::to_string(streams_echoed) + " of " +
           std::to_string(settings.waiting - settings.ended));
  Announce(name + "datagrams echoed " + std::to_string(datagrams_echoed) + " of " +
           std::to_string(settings.datagrams));
}

// Until one request comes back whole through the live service, or the patience ends: a request
// sent just as the connection goes is tried again, as an application would.
void SendLive(const Settings& settings, uint16_t port) {
  const auto start = std::chrono::steady_clock::now();
  const Bytes request(kLiveRequest, kLiveRequest + std::strlen(kLiveRequest));
  int failures = 0;
  std::string failure;
  while (std::chrono::steady_clock::now() < start + settings.patience) {
    const int fd = TryConnect(settings.self, settings.server, port, settings.patience);
    failure.clear();
    if (fd < 0) {
      failure = "connect: " + base::safe_strerror(errno);
    } else if (!SendAll(fd, request)) {
      failure = base::safe_strerror(errno);
    }
    if (failure.empty() && ReceiveUpTo(fd, request.size(), failure) != request && failure.empty()) {
      failure = "wrong data came back";
    }
    if (fd >= 0) LumoClose(fd);
    if (failure.empty()) break;
    Announce("live request failed: " + failure);
    ++failures;
    std::this_thread::sleep_for(kPollEvery);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  Announce(failure.empty() ? "live echo in " + std::to_string(took.count()) + " ms after " +
                                 std::to_string(failures) + " failures"
                           : "live echo failed: " + failure);
}

// Counts the datagrams that come back whole, each once, until all have or the deadline passes.
size_t CountDatagramEchoes(const Settings& settings, int fd,
                           std::chrono::steady_clock::time_point deadline) {
  std::set<uint32_t> echoed;
  std::vector<uint8_t> buffer(kChunkSize);
  while (echoed.size() < settings.datagrams && std::chrono::steady_clock::now() < deadline) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int got = LumoRecvFrom(fd, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&peer), &length);
    if (got < 0 || static_cast<size_t>(got) != settings.datagram_bytes) continue;
    uint32_t number = 0;
    std::memcpy(&number, buffer.data(), kNumberSize);
    Bytes expected = PatternOf(number, settings.datagram_bytes);
    std::memcpy(expected.data(), &number, kNumberSize);
    if (number < settings.datagrams &&
        std::equal(expected.begin(), expected.end(), buffer.begin())) {
      echoed.insert(number);
    }
  }
  return echoed.size();
}

// The ends of the sockets closed last go out while the process lasts.
[[noreturn]] void EndOnSignal() {
  while (g_done == 0) std::this_thread::sleep_for(kPollEvery);
  ExitProcess(EXIT_SUCCESS);
}

}  // namespace

int main(int argc, char** argv) {
  const platform::Launcher launcher(argc, argv, std::string(kUsage) + platform::kEndpointUsage);
  const platform::EndpointSettings endpoint = platform::ReadEndpointSettings(launcher);
  const uint16_t port = platform::ReadEchoPort(launcher);
  const auto waiting = static_cast<uint32_t>(launcher.Number("waiting", 0, 100'000, 1));
  const Settings settings{
      .self = endpoint.host_id,
      .server = launcher.HostId("server"),
      .late_port = static_cast<uint16_t>(launcher.Number("late-port", 1, 65534)),
      .waiting = waiting,
      .bytes = launcher.Number("bytes", 1, 1 << 30, 1000),
      .ended = static_cast<uint32_t>(launcher.Number("ended", 0, waiting, 0)),
      .datagrams = static_cast<uint32_t>(launcher.Number("datagrams", 0, 100'000, 0)),
      .datagram_bytes = launcher.Number("datagram-bytes", kNumberSize, 32'759, 1000),
      .patience = std::chrono::seconds(launcher.Number("patience", 1, 3600, 60)),
      .datagram_patience = std::chrono::seconds(
          launcher.Number("datagram-patience", 1, 3600, launcher.Number("patience", 1, 3600, 60)))};
  const bool again = launcher.Number("again", 0, 1, 0) != 0;

  platform::StagePrinter stages;
  platform::DeviceSystem device(endpoint, settings.server, &stages);
  if (!device.Start()) Fail("the device cannot start");
  std::signal(SIGUSR1, [](int) { g_go = 1; });
  std::signal(SIGUSR2, [](int) { g_done = 1; });
  Announce("device started");
  if (!stages.WaitUntilUp(kLayerOneConnectionResult, settings.patience)) Fail("no layer 1");
  if (!stages.WaitUntilUp(kLayerTwoConnectionResult, settings.patience)) Fail("no layer 2");

  Batch first;
  Send(settings, first);
  Announce("waiting sent");
  while (g_go == 0) std::this_thread::sleep_for(kPollEvery);
  SendLive(settings, port);
  StartReading(settings, first);
  if (!again) {
    const size_t echoed = CountDatagramEchoes(
        settings, first.datagram_fd, std::chrono::steady_clock::now() + settings.datagram_patience);
    Tell(settings, first, echoed, "waiting ");
    EndOnSignal();
  }
  Batch second;
  Send(settings, second);
  Announce("waiting sent again");
  StartReading(settings, second);
  const size_t echoed_again = CountDatagramEchoes(
      settings, second.datagram_fd, std::chrono::steady_clock::now() + settings.datagram_patience);
  // What the first batch was to get back has come by the time the second's has.
  const size_t echoed_first =
      CountDatagramEchoes(settings, first.datagram_fd, std::chrono::steady_clock::now());
  Tell(settings, first, echoed_first, "waiting ");
  Tell(settings, second, echoed_again, "again waiting ");
  EndOnSignal();
}
