// fenrow_test_late_service: an app server whose echo service on --port serves at once, as
// fenrow-app-server's does, and whose second service, on --late-port (streams) and the port after
// it (datagrams), is down until SIGUSR1 starts it. With --flash=1 the first SIGUSR1 only opens both
// sockets of the second service and closes them at once; the next starts it.
//
// The second service echoes what it takes and says so: "late stream took N bytes and its end"
// (or "... and failed: <error>") when a stream ends, "late datagram of N bytes" for each datagram.
// SIGUSR2 prints what the layer-2 connection of --devices holds, as the connection itself counts
// it: "held H most M limit L records R most Q total T dropped D", where "most" is the largest
// figure that a sample every few milliseconds has seen since the start.

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/location.h"
#include "base/message_loop/message_loop.h"
#include "base/safe_strerror.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/appSocket/api/lumo_socket.h"
#include "common/appSocket/manager/lumo_socket_manager.h"
#include "common/util/process_exit.h"
#include "net/quic/session/held_frames_total.h"
#include "platform/app_server_system.h"
#include "platform/echo.h"
#include "platform/launchers/common/endpoint_launcher.h"

namespace {

using platform::Announce;
using platform::HostPort;

constexpr std::chrono::seconds kWaitingNotice{30};
constexpr std::chrono::milliseconds kSampleEvery{5};
constexpr size_t kChunkSize = 64 * 1024;
constexpr int kBacklog = 512;

constexpr char kUsage[] =
    R"(usage: fenrow_test_late_service --host=ID --devices=ID --gateway=IP:PORT --store=FILE
    --late-port=PORT [...]
  --devices=ID            the device whose first keys are put in the store, and whose connection
                          SIGUSR2 reports on
  --late-port=PORT        the service that SIGUSR1 starts; datagrams use the next port
  --flash=1               the first SIGUSR1 only opens and closes the service's sockets
)";

volatile std::sig_atomic_t g_steps_asked = 0;
volatile std::sig_atomic_t g_reports_asked = 0;

// What the device's connection held, as seen on its own thread.
struct Figures {
  std::atomic<uint64_t> held{0};
  std::atomic<uint64_t> most_held{0};
  std::atomic<uint64_t> limit{0};
  std::atomic<uint64_t> records{0};
  std::atomic<uint64_t> most_records{0};
};

int BoundSocket(int type, uint32_t host_id, uint16_t port) {
  const int fd = LumoSocket(kLumoDomain, type, 0);
  sockaddr_in self = HostPort(host_id, port);
  if (fd < 0 || LumoBind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    Announce("cannot bind port " + std::to_string(port) + ": " + base::safe_strerror(errno));
    ExitProcess(EXIT_FAILURE);
  }
  return fd;
}

void EchoAndCount(int fd) {
  std::vector<char> buffer(kChunkSize);
  uint64_t took = 0;
  bool echoing = true;
  for (;;) {
    const int size = LumoReceive(fd, buffer.data(), buffer.size(), 0);
    if (size < 0) {
      Announce("late stream took " + std::to_string(took) +
               " bytes and failed: " + base::safe_strerror(errno));
      break;
    }
    if (size == 0) {
      Announce("late stream took " + std::to_string(took) + " bytes and its end");
      break;
    }
    took += size;
    // A device that closed after its send reads nothing back; what it sent still counts.
    echoing = echoing && LumoSend(fd, buffer.data(), size, 0) == size;
  }
  LumoClose(fd);
}

[[noreturn]] void AcceptLate(int listener) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = LumoAccept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    if (fd < 0) {
      Announce("late accept failed: " + base::safe_strerror(errno));
      ExitProcess(EXIT_FAILURE);
    }
    std::thread(EchoAndCount, fd).detach();
  }
}

[[noreturn]] void EchoLateDatagrams(int fd) {
  std::vector<char> buffer(kChunkSize);
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int size = LumoRecvFrom(fd, buffer.data(), buffer.size(), 0,
                                  reinterpret_cast<sockaddr*>(&peer), &length);
    if (size < 0) continue;
    Announce("late datagram of " + std::to_string(size) + " bytes");
    LumoSendTo(fd, buffer.data(), size, 0, reinterpret_cast<sockaddr*>(&peer), length);
  }
}

// Opens both sockets of the late service; with `at_once` closes them again.
void OpenLateService(uint32_t host_id, uint16_t port, bool at_once) {
  const int listener = BoundSocket(SOCK_STREAM, host_id, port);
  if (LumoListen(listener, kBacklog) != 0) {
    Announce("cannot listen on port " + std::to_string(port));
    ExitProcess(EXIT_FAILURE);
  }
  const int datagrams = BoundSocket(SOCK_DGRAM, host_id, port + 1);
  if (at_once) {
    LumoClose(listener);
    LumoClose(datagrams);
    Announce("late service opened and closed");
    return;
  }
  std::thread(AcceptLate, listener).detach();
  std::thread(EchoLateDatagrams, datagrams).detach();
  Announce("late service listening on port " + std::to_string(port));
}

// Reads the connection's figures on its own thread; does nothing while it has no session.
void Sample(platform::AppServerSystem& server, uint64_t connection_id, Figures& figures) {
  lumoSocketNode* node = server.L2LumoSocketBase()->getLumoSocketbyQuicConnectionID(connection_id);
  if (node == nullptr || node->GetProtocolRunTime() == nullptr) return;
  const uint64_t records = server.AppSocketManager()->ConnectRecordCount(connection_id);
  figures.records = records;
  figures.most_records = std::max<uint64_t>(figures.most_records, records);
  node->GetProtocolRunTime()->PostTask(FROM_HERE, [node, &figures] {
    const net::TeskQuicSession* session = node->GetQuicSession();
    if (session == nullptr) return;
    const uint64_t held = session->bytes_held_by_frames();
    figures.held = held;
    figures.most_held = std::max<uint64_t>(figures.most_held, held);
    figures.limit = session->HeldFramesLimit();
  });
}

void Report(platform::AppServerSystem& server, const Figures& figures) {
  Announce("held " + std::to_string(figures.held) + " most " + std::to_string(figures.most_held) +
           " limit " + std::to_string(figures.limit) + " records " +
           std::to_string(figures.records) + " most " + std::to_string(figures.most_records) +
           " total " + std::to_string(net::HeldFramesTotal::Shared().held()) + " dropped " +
           std::to_string(server.AppSocketManager()->dropped_connect_records()));
}

}  // namespace

int main(int argc, char** argv) {
  const platform::Launcher launcher(argc, argv, std::string(kUsage) + platform::kEndpointUsage);
  const uint16_t port = platform::ReadEchoPort(launcher);
  const auto late_port = static_cast<uint16_t>(launcher.Number("late-port", 1, 65534));
  const bool flash = launcher.Number("flash", 0, 1, 0) != 0;
  const std::vector<uint32_t> devices = launcher.HostIds("devices");
  if (devices.size() != 1) launcher.Refuse("--devices names one device");

  platform::StagePrinter stages;
  platform::AppServerSystem server(platform::ReadEndpointSettings(launcher), {devices}, &stages);
  if (!server.Start()) ExitProcess(EXIT_FAILURE);
  Announce("app server started");
  while (!stages.WaitUntilUp(kLayerOneConnectionResult, kWaitingNotice)) {
    Announce("still waiting for the gateway");
  }
  if (!platform::StartEchoService(server.host_id(), port)) ExitProcess(EXIT_FAILURE);
  std::signal(SIGUSR1, [](int) { g_steps_asked = g_steps_asked + 1; });
  std::signal(SIGUSR2, [](int) { g_reports_asked = g_reports_asked + 1; });
  Announce("echo service listening on port " + std::to_string(port));

  const uint64_t connection_id = platform::LayerTwoConnectionId(devices.front(), server.host_id());
  // Lives for good: tasks on the connection's thread write to it.
  static Figures figures;
  int steps_taken = 0;
  int reports_given = 0;
  for (;;) {
    Sample(server, connection_id, figures);
    while (steps_taken < g_steps_asked) {
      const bool at_once = flash && steps_taken == 0;
      OpenLateService(server.host_id(), late_port, at_once);
      ++steps_taken;
    }
    while (reports_given < g_reports_asked) {
      Report(server, figures);
      ++reports_given;
    }
    std::this_thread::sleep_for(kSampleEvery);
  }
}
