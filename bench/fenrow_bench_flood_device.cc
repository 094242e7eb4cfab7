// fenrow_bench_flood_device --host=ID --server=ID --gateway=IP:PORT --store=FILE [--records=N]
//   [--first=ID] [--gaps=N]
// A device that announces connections to the app server's echo service on stream ids that it never
// opens, as a hostile device could, and then checks that a connection of its own still echoes on
// the same layer-2 connection. Prints "flood records N" and "flood honest echo 1" (or 0) for the
// script that reads the app server's descriptors and memory meanwhile (bench/record_flood). With
// --gaps it asks for fetch-ahead in its hello and sends, on each of N streams, a frame that starts
// one byte in, and prints "flood gaps closed 1" when the app server has closed the connection.
// With --connects it opens N connections to the echo service at once, each a socket of its own,
// sends on every one and prints how many echoed, how many the app server refused and with which
// error ("N connects refused: <error>"), and how many had no answer within the patience.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/app_socket_connect_info.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_control_stream_socket.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/appSocket/agent/lumo_socket_agent.h"
#include "common/appSocket/api/lumo_socket.h"
#include "common/appSocket/socket/lumo_base_socket.h"
#include "common/util/parameters.h"
#include "common/util/process_exit.h"
#include "net/quic/connection/quic_connection.h"
#include "overlay_connect.h"
#include "platform/device_system.h"
#include "platform/echo.h"
#include "platform/launchers/common/endpoint_launcher.h"

namespace {

constexpr char kUsage[] =
    R"(usage: fenrow_bench_flood_device --host=ID --server=ID --gateway=IP:PORT --store=FILE
  --server=ID             the app server's host id
  --records=N             connect records for streams never opened (30000)
  --first=ID              the stream id of the first, odd (1000001)
  --gaps=N                instead, ask for fetch-ahead and leave data behind a gap on N streams
  --connects=N            instead, open N connections at once and say how each ended
  --patience=SECONDS      how long a connection of --connects waits for its echo (30)
)";

constexpr std::chrono::seconds kPatience{30};
// Far above the ids that the device's own sockets take, and of the device's parity.
constexpr uint32_t kFirstFloodStream = 1'000'001;
constexpr uint32_t kLastFloodStream = 0x7FFFFFFF;
constexpr uint32_t kRecordsPerTask = 1000;
constexpr char kMessage[] = "still answered";
// Within a stream's first window, after a gap of one byte.
constexpr size_t kGapPiece = 15'000;
constexpr uint32_t kFirstGapStream = 2'000'001;

[[noreturn]] void Fail(const std::string& problem) {
  std::printf("FAILED: %s\n", problem.c_str());
  std::fflush(stdout);
  ExitProcess(EXIT_FAILURE);
}

// Whether the message comes back whole on a new connection.
bool Echoes(const platform::EchoRoute& route) {
  const int fd = bench::ConnectThroughOverlay(route, kPatience);
  if (fd < 0) return false;
  const std::string message = kMessage;
  bool echoed = LumoSend(fd, message.data(), message.size(), 0) == static_cast<int>(message.size());
  std::string answer;
  while (echoed && answer.size() < message.size()) {
    char buffer[sizeof kMessage];
    const int received = LumoReceive(fd, buffer, sizeof buffer, 0);
    if (received <= 0) break;
    answer.append(buffer, received);
  }
  LumoClose(fd);
  return answer == message;
}

// Writes the records on the connect-record stream of `socket`'s connection, on its loop.
void Flood(const LumoBaseSocket& socket, const platform::EchoRoute& route, uint32_t first_stream,
           uint32_t records) {
  AppSocketConnectInfo record;
  record.protocol = 6;
  record.connection_id = socket.GetQuicConnectionId();
  record.source = socket.GetLocalAddress();
  const sockaddr_in destination = bench::HostPort(route.to, route.port);
  if (!record.destination.FromSockAddr(reinterpret_cast<const sockaddr*>(&destination),
                                       sizeof destination)) {
    Fail("no address for the echo service");
  }
  lumoSocketNode* node = socket.GetLumoNode();
  for (uint32_t first = 0; first < records; first += kRecordsPerTask) {
    std::promise<void> written;
    socket.GetMessageLoop()->PostTask(FROM_HERE, [&] {
      for (uint32_t i = first; i < std::min(records, first + kRecordsPerTask); ++i) {
        record.stream_id = first_stream + 2 * i;
        node->getL2ControlStreamSocket()->write(record);
      }
      written.set_value();
    });
    written.get_future().wait();
  }
}

// What became of a connection that sent its message: "" when the message came back whole, "no
// answer" when nothing came within the patience, or the error with which the socket failed.
std::string Fate(int fd) {
  const std::string message = kMessage;
  if (LumoSend(fd, message.data(), message.size(), 0) != static_cast<int>(message.size())) {
    return std::strerror(errno);
  }
  std::string answer;
  while (answer.size() < message.size()) {
    char buffer[sizeof kMessage];
    const int received = LumoReceive(fd, buffer, sizeof buffer, 0);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return "no answer";
    if (received < 0) return std::strerror(errno);
    if (received == 0) break;
    answer.append(buffer, received);
  }
  if (answer == message) return {};
  // Closed under it: a write says how.
  if (LumoSend(fd, message.data(), message.size(), 0) < 0) return std::strerror(errno);
  return "closed early";
}

// Holds all the connections open together, so that each counts against the app server's limits.
void OpenConnects(const platform::EchoRoute& route, uint32_t connects,
                  std::chrono::seconds patience) {
  std::vector<int> fds;
  uint32_t unopened = 0;
  for (uint32_t i = 0; i < connects; ++i) {
    const int fd = bench::ConnectThroughOverlay(route, patience);
    if (fd < 0) {
      ++unopened;
    } else {
      fds.push_back(fd);
    }
  }
  uint32_t echoed = 0;
  uint32_t unanswered = 0;
  std::map<std::string, uint32_t> refused;
  for (const int fd : fds) {
    const std::string fate = Fate(fd);
    if (fate.empty()) {
      ++echoed;
    } else if (fate == "no answer") {
      ++unanswered;
    } else {
      ++refused[fate];
    }
  }
  std::printf("connects echoed %u\n", echoed);
  for (const auto& [error, count] : refused)
    std::printf("%u connects refused: %s\n", count, error.c_str());
  std::printf("connects unanswered %u\n", unanswered);
  std::printf("connects unopened %u\n", unopened);
  std::fflush(stdout);
  for (const int fd : fds) LumoClose(fd);
}

template <typename Function>
auto RunOn(base::MessageLoop* loop, Function function) {
  std::packaged_task<decltype(function())()> task(std::move(function));
  auto result = task.get_future();
  loop->PostTask(FROM_HERE, [&task] { task(); });
  return result.get();
}

// Sends, below the streams, what no stream of ours would: data that starts after a gap. The
// connection takes what it can send at once, so this goes round the streams until all is out.
void LeaveGaps(const LumoBaseSocket& socket, uint32_t streams) {
  lumoSocketNode* node = socket.GetLumoNode();
  const std::string piece(kGapPiece, 'g');
  std::vector<size_t> sent(streams, 0);
  const void* flooded = nullptr;
  for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
       std::chrono::steady_clock::now() < deadline;) {
    const bool done = RunOn(socket.GetMessageLoop(), [&] {
      net::TeskQuicSession* session = node->GetQuicSession();
      if (!session || (flooded && session != flooded)) return true;
      flooded = session;
      bool all = true;
      for (uint32_t i = 0; i < streams && session->connection()->connected(); ++i) {
        if (sent[i] == piece.size()) continue;
        const iovec data{const_cast<char*>(piece.data()) + sent[i], piece.size() - sent[i]};
        sent[i] += session->connection()
                       ->SendStreamData(kFirstGapStream + 2 * i, {&data, 1, data.iov_len},
                                        /*offset=*/1 + sent[i], /*fin=*/false, net::MAY_FEC_PROTECT,
                                        nullptr, /*carry_datagram=*/false)
                       .bytes_consumed;
        all = all && sent[i] == piece.size();
      }
      return all || !session->connection()->connected();
    });
    if (done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("flood gaps %u\n", streams);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // Only compared: a closed connection's session may be gone.
  const bool closed = RunOn(socket.GetMessageLoop(), [&] {
    const net::TeskQuicSession* session = node->GetQuicSession();
    return session != flooded || !session->connection()->connected();
  });
  std::printf("flood gaps closed %d\n", closed ? 1 : 0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const platform::Launcher launcher(argc, argv, std::string(kUsage) + platform::kEndpointUsage);
  const platform::EndpointSettings settings = ReadEndpointSettings(launcher);
  const platform::EchoRoute route = bench::RouteToServer(launcher, settings.host_id, kPatience);
  const auto records = static_cast<uint32_t>(launcher.Number("records", 1, 1'000'000, 30'000));
  const auto gaps = static_cast<uint32_t>(launcher.Number("gaps", 0, 100'000, 0));
  const auto connects = static_cast<uint32_t>(launcher.Number("connects", 0, 100'000, 0));
  if (gaps > 0) enable_l2_large_window.set(1);
  const auto first_stream = static_cast<uint32_t>(
      launcher.Number("first", 257, kLastFloodStream - 2'000'000, kFirstFloodStream) | 1);

  platform::StagePrinter stages;
  platform::DeviceSystem device(settings, route.to, &stages);
  if (!device.Start()) Fail("the device cannot start");
  if (!stages.WaitUntilUp(kLayerTwoConnectionResult, kPatience)) {
    Fail("no connection to the app server");
  }
  // A connection of the device's own names the layer-2 connection to flood.
  const int fd = bench::ConnectThroughOverlay(route, kPatience);
  const auto socket = LumoSocketAgent::GetInstance()->GetSocketObj(fd);
  if (!socket || !socket->GetLumoNode() || !Echoes(route)) Fail("the echo service does not answer");
  if (connects > 0) {
    OpenConnects(route, connects,
                 std::chrono::seconds(launcher.Number("patience", 1, 3600, kPatience.count())));
    ExitProcess(EXIT_SUCCESS);
  }
  if (gaps > 0) {
    LeaveGaps(*socket, gaps);
  } else {
    Flood(*socket, route, first_stream, records);
    std::printf("flood records %u\n", records);
    std::fflush(stdout);
  }
  // The app server takes its time over them; what it holds then is the script's to read.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::printf("flood honest echo %d\n", Echoes(route) ? 1 : 0);
  std::fflush(stdout);
  ExitProcess(EXIT_SUCCESS);
}
