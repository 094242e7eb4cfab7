/*
 * Brings up a whole overlay on loopback, with a child process for each role, and takes its
 * measurements from what the bench device prints. Both measuring functions build an Overlay first,
 * then start the device against the front gateway's port with a store in the same scratch
 * directory. One waits for the device to finish and parses all its figures; the other follows the
 * output as it grows and passes each rate to a callback. A process that fails to start or ends too
 * early surfaces as a Failure.
 */
#include "overlay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/files/scoped_file.h"
#include "support/gateway/gateway_process.h"
#include "support/wait.h"
#include "workload.h"

namespace bench {
namespace {

constexpr char kDevice[] = "0x101";
constexpr char kAppServer[] = "0x201";
constexpr size_t kChunkSize = 64 * 1024;
constexpr std::chrono::minutes kDeviceTime{2};

std::string Address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

test::ChildProcess::Options Keyed() {
  return {.environment = {"FENROW_STORE_KEY=bench store key"}};
}

// Fills `process` and returns once its output contains `ready`, so that a process started next can
// rely on this one listening. Otherwise the Failure carries the child's own output, which usually
// tells why.
void StartAndAwait(std::optional<test::ChildProcess>& process, std::vector<std::string> command,
                   const std::string& ready, const char* name) {
  process.emplace(std::move(command), Keyed());
  if (!process->WaitForOutput(ready)) {
    throw Failure(std::string("the ") + name + " does not start:\n" + process->Output());
  }
}

// Echoes every connection on a thread of its own, until the process ends.
class TcpEcho {
 public:
  TcpEcho() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is still zero here, so bind lets the kernel choose a free one, and getsockname
    // writes the choice back into `address`.
    Require(bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                listen(listener_.get(), 8) == 0 &&
                getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0,
            "the TCP echo service cannot listen");
    port_ = ntohs(address.sin_port);
    std::thread(Accept, listener_.get()).detach();
  }

  uint16_t port() const { return port_; }

 private:
  static void Accept(int listener) {
    for (;;) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      constexpr int kOn = 1;
      // Without this, small echoes could be held back to be merged with later data, which would
      // lengthen the measured round trips.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &kOn, sizeof kOn);
      std::thread(Echo, base::ScopedFD(fd)).detach();
    }
  }

  static void Echo(base::ScopedFD fd) {
    std::vector<char> buffer(kChunkSize);
    // Zero means that the peer has closed and a negative size is an error; either ends the thread,
    // and the ScopedFD closes the connection.
    for (ssize_t size; (size = recv(fd.get(), buffer.data(), buffer.size(), 0)) > 0;) {
      // A send may take less than it is given: if 40000 of 65536 bytes go out, the next send
      // starts at offset 40000 with the remaining 25536.
      for (ssize_t sent = 0, more; sent < size; sent += more) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; a SIGPIPE would by
        // default end the whole bench process.
        more = send(fd.get(), buffer.data() + sent, size - sent, MSG_NOSIGNAL);
        if (more <= 0) return;
      }
    }
  }

  // Open until the process ends, as its thread may still use it.
  base::ScopedFD listener_;
  uint16_t port_ = 0;
};

}  // namespace

// The relay, both gateways and the app server, up and waiting for a device.
struct Overlay {
  // The order matters: both gateways are told the relay's port, and the app server is told the
  // back gateway's, so each starts after the one it connects to.
  explicit Overlay(const std::string& front_program) {
    const uint16_t relay_port = test::FreePort();
    const uint16_t back_port = test::FreePort();
    StartAndAwait(relay,
                  {test::ProgramPath("fenrow-relay"), "--port=" + std::to_string(relay_port)},
                  "relay listening", "relay");
    Require(
        front.Start({.config = {{"relay", "127.0.0.1"}, {"relay_port", std::to_string(relay_port)}},
                     .program = front_program}),
        "the front gateway does not start");
    StartAndAwait(back,
                  {test::ProgramPath("fenrow-back-gateway"), "--listen=" + Address(back_port),
                   "--relay=" + Address(relay_port)},
                  "back gateway listening", "back gateway");
    StartAndAwait(server,
                  {test::ProgramPath("fenrow-app-server"), std::string("--host=") + kAppServer,
                   std::string("--devices=") + kDevice, "--gateway=" + Address(back_port),
                   "--store=" + scratch.File("server.db")},
                  "echo service listening", "app server");
  }

  // Declared first and so destroyed last, after the app server that keeps its store in it.
  const test::ScratchDir scratch;
  std::optional<test::ChildProcess> relay, back, server;
  test::GatewayProcess front;
};

void MeasureOverlayTurns(
    const std::string& front_program,
    const std::function<bool(double rate, test::GatewayProcess& front)>& step) {
  Overlay overlay(front_program);
  const test::ScratchDir& scratch = overlay.scratch;
  test::GatewayProcess& front = overlay.front;
  // Declared after the overlay and so destroyed before it, while the directory of the device's
  // store still exists.
  std::optional<test::ChildProcess> device;
  device.emplace(std::vector<std::string>{test::ProgramPath("fenrow_bench_device"),
                                          std::string("--host=") + kDevice,
                                          std::string("--server=") + kAppServer,
                                          "--gateway=" + Address(front.port()),
                                          "--store=" + scratch.File("device.db"),
                                          "--tcp=127.0.0.1:9", "--turns=1000", "--each-turn=1"},
                 Keyed());
  constexpr char kTurnLine[] = "overlay turn rate ";
  // Where the search resumes: the end of the last line consumed, so that no turn is reported
  // twice.
  size_t at = 0;
  for (;;) {
    const std::string output = device->Output();
    const size_t found = output.find(kTurnLine, at);
    // A rate counts only once its newline has arrived. Output that stops at "overlay turn rate 12"
    // may be the start of 1250000.
    const size_t end = found == std::string::npos ? found : output.find('\n', found);
    if (end == std::string::npos) {
      if (!device->Running()) throw Failure("the device has ended:\n" + output);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    at = end;
    // sizeof counts the terminating zero, so 19 - 1 = 18 skips exactly the label and leaves the
    // number.
    if (!step(std::stod(output.substr(found + sizeof(kTurnLine) - 1)), front)) return;
  }
}

std::map<std::string, double> MeasureOverlay() {
  // Static, because the detached accept thread outlives this call; later calls reuse the same
  // service and port.
  static TcpEcho tcp_echo;
  Overlay overlay("");
  const test::ScratchDir& scratch = overlay.scratch;
  test::GatewayProcess& front = overlay.front;
  std::optional<test::ChildProcess> device;
  device.emplace(
      std::vector<std::string>{
          test::ProgramPath("fenrow_bench_device"), std::string("--host=") + kDevice,
          std::string("--server=") + kAppServer, "--gateway=" + Address(front.port()),
          "--store=" + scratch.File("device.db"), "--tcp=" + Address(tcp_echo.port())},
      Keyed());
  Require(test::WaitUntil([&] { return !device->Running(); }, kDeviceTime),
          "the device does not finish");
  const std::string output = device->Output();
  if (device->Wait() != 0) throw Failure("the device failed:\n" + output);
  // The device's success alone is not enough: the figures are given only if the other processes
  // have also lasted the whole run.
  for (auto* process : {&overlay.relay, &overlay.back, &overlay.server}) {
    Require((*process)->Running(), "a process of the overlay has ended");
  }
  Require(!front.Died(), "the front gateway has ended");

  // Lines of a name and a number; the device's stages are among them.
  std::map<std::string, double> figures;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Names contain spaces, so the last space is the separator: "tcp round trip median 85.5" gives
    // the key "tcp round trip median" and 85.5. A line that passes the prefix test has at least
    // one space.
    const size_t space = line.rfind(' ');
    if (!line.starts_with("overlay ") && !line.starts_with("tcp ")) continue;
    figures[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  // This counts distinct names, as a repeated line overwrites its entry.
  Require(figures.size() == 8, "the device does not give all its figures");
  return figures;
}

}  // namespace bench
