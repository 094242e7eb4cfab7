// A device in this process reaches an app server end to end, through a front gateway, the relay
// and a back gateway, each a program of this build, all on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings/stringprintf.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client_endpoint.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/TeskQuicSubSytem/layer_engine/tesk_quic_L2_client_system.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/util/parameters.h"
#include "layer_two_messages.h"
#include "platform/device_system.h"
#include "platform/echo.h"
#include "support/child_process.h"
#include "support/io/loopback.h"
#include "support/io/loops.h"
#include "support/log_capture.h"
#include "support/overlay/overlay_test.h"
#include "support/paths.h"
#include "support/run_on_loop.h"
#include "support/wait.h"

namespace test {
namespace {

constexpr uint32_t kDeviceHost = 0x105;
constexpr uint32_t kAppServerHost = 0x206;
constexpr uint64_t kLayerTwoId = platform::LayerTwoConnectionId(kDeviceHost, kAppServerHost);
constexpr uint8_t kRelayStream = 6;

// Stands between the gateways and the relay, passes everything on unchanged, and keeps the start of
// each stream message that a gateway sends the relay.
class RelayTap {
 public:
  struct Stream {
    uint32_t target;
    uint32_t source;
    std::string head;  // The first bytes of the data.
  };

  explicit RelayTap(uint16_t relay_port) : relay_port_(relay_port) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = LoopbackAddress(port_);
    EXPECT_EQ(bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~RelayTap() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& pump : pumps_) pump.join();
    close(listener_);
  }

  uint16_t port() const { return port_; }

  std::vector<Stream> Streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
  }

 private:
  static constexpr size_t kHeader = 4;
  static constexpr size_t kAddresses = 8;
  static constexpr size_t kKeptBytes = 4;

  static sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

  static uint32_t Word(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = at; i < at + 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes[i]);
    return value;
  }

  static bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
      const ssize_t written = write(fd, data, length);
      if (written <= 0) return false;
      data += written;
      length -= static_cast<size_t>(written);
    }
    return true;
  }

  void Accept() {
    while (!stop_) {
      pollfd waiting{.fd = listener_, .events = POLLIN, .revents = 0};
      if (poll(&waiting, 1, 20) <= 0) continue;
      const int gateway = accept(listener_, nullptr, nullptr);
      if (gateway < 0) continue;
      const int relay = socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in address = LoopbackAddress(relay_port_);
      if (connect(relay, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(relay);
        close(gateway);
        continue;
      }
      pumps_.emplace_back([this, gateway, relay] { Pump(gateway, relay); });
    }
  }

  void Pump(int gateway, int relay) {
    std::string unparsed;
    char buffer[65536];
    while (!stop_) {
      std::array<pollfd, 2> fds{pollfd{.fd = gateway, .events = POLLIN, .revents = 0},
                                pollfd{.fd = relay, .events = POLLIN, .revents = 0}};
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t got = read(gateway, buffer, sizeof buffer);
        if (got <= 0 || !WriteAll(relay, buffer, static_cast<size_t>(got))) break;
        unparsed.append(buffer, static_cast<size_t>(got));
        Parse(unparsed);
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t got = read(relay, buffer, sizeof buffer);
        if (got <= 0 || !WriteAll(gateway, buffer, static_cast<size_t>(got))) break;
      }
    }
    close(gateway);
    close(relay);
  }

  // A message is a version byte, its type, the length of its body in two bytes and the body; the
  // body of a stream message begins with its target and source.
  void Parse(std::string& unparsed) {
    size_t at = 0;
    while (unparsed.size() - at >= kHeader) {
      const size_t length =
          static_cast<uint8_t>(unparsed[at + 2]) << 8 | static_cast<uint8_t>(unparsed[at + 3]);
      if (unparsed.size() - at < kHeader + length) break;
      if (static_cast<uint8_t>(unparsed[at + 1]) == kRelayStream && length >= kAddresses) {
        const std::string message = unparsed.substr(at, kHeader + length);
        std::lock_guard lock(mutex_);
        streams_.push_back({Word(message, kHeader), Word(message, kHeader + 4),
                            message.substr(kHeader + kAddresses, kKeptBytes)});
      }
      at += kHeader + length;
    }
    unparsed.erase(0, at);
  }

  const uint16_t relay_port_;
  const uint16_t port_ = FreePort();
  int listener_ = -1;
  std::atomic<bool> stop_ = false;
  std::thread acceptor_;
  std::list<std::thread> pumps_;  // Acceptor thread only, until it has been joined.
  mutable std::mutex mutex_;
  std::vector<Stream> streams_;
};

// What the device tells its endpoint engine, in the order it happens.
class Timeline final : public platform::EndpointObserver {
 public:
  void OnEngineEvent(const platform::EngineEvent& event) override {
    if (event.from != TESK_LAYER_2) return;
    if (event.subject == kLayerTwoId) entries.Add(base::StringPrintf("event %d", event.type));
    if (event.type == kEngineEventTargetRemoved) {
      entries.Add(
          base::StringPrintf("event %d %x", event.type, static_cast<uint32_t>(event.subject)));
    }
  }
  void OnConnectionResult(const platform::ConnectionResult& result) override {
    entries.Add(base::StringPrintf("kind %d %s %d", result.kind, result.success ? "up" : "failed",
                                   result.error_code));
  }

  Collector<std::string> entries;
};

// The relay, both gateways and the app server run as programs; the device runs here.
class LayerTwoPathTest : public OverlayTest {
 protected:
  static constexpr char kLayerOneUp[] = "kind 3 up 0";
  static constexpr char kLayerTwoUp[] = "kind 4 up 0";

  // The gateways reach the relay through the tap.
  testing::AssertionResult StartNetwork() {
    if (auto started = StartGateways(tap_.port()); !started) return started;
    return StartAppServer();
  }

  // With app server 0 only layer 1 connects by itself.
  platform::DeviceSystem& StartDeviceHere(uint32_t app_server) {
    platform::DeviceSystem& device = Immortal<platform::DeviceSystem>(
        platform::EndpointSettings{.host_id = kDeviceHost,
                                   .local_address = {127, 0, 0, 1},
                                   .gateways = {Loopback(front_port_)},
                                   .store_path = File(kDeviceStore)},
        app_server, &timeline_);
    EXPECT_TRUE(device.Start());
    return device;
  }

  // The entries so far, once `entry` is among them `times` times.
  std::vector<std::string> AwaitEntry(const std::string& entry, int times = 1) {
    const auto count = [&] { return std::ranges::count(timeline_.entries.Await(0), entry); };
    static_cast<void>(WaitUntil([&] { return count() >= times; }));
    return timeline_.entries.Await(0);
  }

  // As the endpoint engine does, with the results in the timeline.
  void ConnectLayerTwo(platform::DeviceSystem& device, const std::string& token) {
    const auto notify = [](uint32_t, CONNECTION_NOTIFY_TYPE kind, bool success, int error_code,
                           void* context) {
      static_cast<Timeline*>(context)->OnConnectionResult({kind, success, error_code});
    };
    RunOn(device.engine_loop(), [&] {
      ASSERT_EQ(device.layer_two().createLayerTwoEndPoint(kDeviceHost, kLayerTwoId, kDeviceHost,
                                                          kAppServerHost),
                kLayerTwoId);
      device.layer_two().StartUeClientL2Connect(
          kLayerTwoId, {kDeviceHost, kAppServerHost, notify, &timeline_}, token, 0);
    });
  }

  std::string ServerLog() const { return ReadFile(File(kAppServerLog)); }

  RelayTap tap_{relay_port_};
  Timeline& timeline_ = Immortal<Timeline>();
};

TEST_F(LayerTwoPathTest, CarriesAStreamBothWaysAndRefreshesTheTokenWhenItRunsOut) {
  ASSERT_TRUE(StartNetwork());
  platform::DeviceSystem& device = StartDeviceHere(kAppServerHost);
  const std::vector<std::string> entries = AwaitEntry(kLayerTwoUp);
  const auto layer_one = std::ranges::find(entries, kLayerOneUp);
  ASSERT_NE(layer_one, entries.end());
  ASSERT_NE(std::find(layer_one, entries.end(), kLayerTwoUp), entries.end()) << ServerLog();

  constexpr uint64_t kBytes = 3 * 1024 * 1024;
  EXPECT_EQ(platform::CheckStreamEcho(
                {.from = kDeviceHost, .to = kAppServerHost, .port = echo_port_}, kBytes),
            "");
  // Each layer-2 frame that crosses the relay carries its marker.
  int to_server = 0;
  int to_device = 0;
  for (const RelayTap::Stream& stream : tap_.Streams()) {
    if (stream.source == kDeviceHost && stream.target == kAppServerHost) ++to_server;
    if (stream.source == kAppServerHost && stream.target == kDeviceHost) ++to_device;
    EXPECT_EQ(stream.head.substr(2), "\xCD\xAB")
        << std::hex << stream.source << "->" << stream.target;
  }
  EXPECT_GT(to_server, 0);
  EXPECT_GT(to_device, 0);

  // Without a lifetime, the success asked for a new token at once; the request holds the host, the
  // version and the token's length, with the empty token.
  EXPECT_TRUE(WaitUntil([&] {
    return Count(ServerLog(), "ProcessTransferMessage , msg_type: 6 msg_len: 12") == 1;
  })) << ServerLog();

  // Nobody sends a response, so it comes from here, as the connection would hand it over.
  const LAYERTWO_CLIENT_INFO client =
      device.layer_two().GetClientLayerTwoInforByConnectionID(kLayerTwoId);
  const auto injected = std::chrono::steady_clock::now();
  RunOn(client.runtime, [&] {
    device.layer_two().HandleRefreshJWTResp(
        kLayerTwoId, base::AsBytes(RefreshResponse(kDeviceHost, "fresh", 5, /*expire_seconds=*/1)));
  });
  EXPECT_EQ(device.layer_two().GetClientLayerTwoInforByConnectionID(kLayerTwoId).jwt, "fresh");
  EXPECT_TRUE(WaitUntil([&] {
    return Count(ServerLog(), "ProcessTransferMessage , msg_type: 6 msg_len: 17") == 1;
  })) << ServerLog();
  EXPECT_GE(std::chrono::steady_clock::now() - injected, std::chrono::seconds(1));
}

// The endpoint engine creates and connects it again once the removal is reported.
TEST_F(LayerTwoPathTest, ARemovedConnectionCanBeCreatedAndConnectedAgain) {
  ASSERT_TRUE(StartNetwork());
  platform::DeviceSystem& device = StartDeviceHere(kAppServerHost);
  AwaitEntry(kLayerTwoUp);

  RunOn(device.engine_loop(),
        [&] { device.layer_two().RemoveClientByTargetID(kDeviceHost, kAppServerHost); });
  const std::vector<std::string> entries = AwaitEntry(kLayerTwoUp, 2);
  const auto first_up = std::ranges::find(entries, kLayerTwoUp);
  EXPECT_EQ(std::vector<std::string>(first_up + 1, entries.end()),
            (std::vector<std::string>{"event 1", "event 14 206", "event 2", kLayerTwoUp}));
  EXPECT_EQ(platform::CheckStreamEcho(
                {.from = kDeviceHost, .to = kAppServerHost, .port = echo_port_}, 64 * 1024),
            "");
}

// A server refuses every token, so the device leaves out the option when it has none.
TEST_F(LayerTwoPathTest, AHelloWithATokenIsRefused) {
  ASSERT_TRUE(StartNetwork());
  platform::DeviceSystem& device = StartDeviceHere(0);
  AwaitEntry(kLayerOneUp);

  ConnectLayerTwo(device, "a token");
  // The event comes on the connection's thread before the result is posted; the closure that
  // follows the refusal may come before or after the result.
  std::vector<std::string> entries = AwaitEntry("kind 4 failed 10017");
  std::erase(entries, "event 1");
  EXPECT_EQ(entries, (std::vector<std::string>{kLayerOneUp, "event 15", "kind 4 failed 10017"}));
  // The closure removes the record, and nothing came up.
  EXPECT_TRUE(
      WaitUntil([&] { return !device.layer_two().GetClientL2InforByTargetId(kAppServerHost); }));
  EXPECT_EQ(std::ranges::count(timeline_.entries.Await(0), "event 2"), 0);
}

// One idle time-out is notified twice, and each notification resets and connects again; the answer
// to the abandoned hello is kept out, and the second one brings the connection back.
TEST_F(LayerTwoPathTest, AnIdleTimeOutIsNotifiedTwiceAndTheConnectionComesBack) {
  ASSERT_TRUE(StartNetwork());
  const LogCapture log;
  platform::DeviceSystem& device = StartDeviceHere(0);
  AwaitEntry(kLayerOneUp);
  // Only layer 2 is to time out soon: a connection reads its time-out when its hello ends.
  param_quic_connection_timeout_ue.set(2);
  ConnectLayerTwo(device, "");
  AwaitEntry(kLayerTwoUp);

  // The app server stops answering; what the device sends meanwhile waits in its socket.
  const std::string reconnect = base::StringPrintf("reconnect connectionID=%llu count=",
                                                   static_cast<unsigned long long>(kLayerTwoId));
  Process(kAppServer).Signal(SIGSTOP);
  const bool counted_twice = WaitUntil([&] { return log.Count(reconnect + "2") == 1; });
  Process(kAppServer).Signal(SIGCONT);
  ASSERT_TRUE(counted_twice);
  const std::vector<std::string> entries = AwaitEntry(kLayerTwoUp, 2);
  ASSERT_EQ(std::ranges::count(entries, kLayerTwoUp), 2) << ServerLog();

  EXPECT_EQ(log.Count("OnConnectionTimeoutNotify layer 2"), 2);
  EXPECT_EQ(log.Count(reconnect + "1"), 1);
  EXPECT_EQ(log.Count("quic connection reset successfully"), 2);
  EXPECT_EQ(log.Count("connectL2SocketLayer, connectionID"), 3) << "the first and two more";
  // Each notification is an event of its own.
  const auto first_up = std::ranges::find(entries, kLayerTwoUp);
  const auto second_up = std::find(first_up + 1, entries.end(), kLayerTwoUp);
  EXPECT_GE(std::count(first_up, second_up, "event 1"), 2) << testing::PrintToString(entries);
  EXPECT_EQ(std::count(first_up, second_up, "event 3"), 0);
}

// The device asks for new layer-2 keys and then takes no part in the rotation: it never reads the
// answer and goes on under its old key. The app server waits out its rotation window, takes its key
// for expired and asks the device to connect again, which the device does at once instead of
// waiting out its idle time-out; its new hello under the old key rolls the app server's keys back,
// which ends the rotation.
TEST_F(LayerTwoPathTest, AKeyRotationLeftUnconfirmedMakesTheDeviceConnectAgainAtOnce) {
  constexpr char kAskedByKeys[] = "connection_id = 0x10500000206 key exchange failed!!!";
  constexpr char kAsked[] = "asks device 0x105 to connect again, connection_id = 0x10500000206";
  constexpr char kAsksAgain[] =
      "host_id: 0x206 asks to connect again, connection_id = 0x10500000206";
  constexpr char kIdleTimeOut[] = "OnConnectionTimeoutEvt in L2";
  ASSERT_TRUE(StartNetwork());
  const LogCapture log;
  platform::DeviceSystem& device = StartDeviceHere(kAppServerHost);
  AwaitEntry(kLayerTwoUp);

  const LAYERTWO_CLIENT_INFO record =
      device.layer_two().GetClientLayerTwoInforByConnectionID(kLayerTwoId);
  RunOn(record.runtime, [&] {
    const std::shared_ptr<TeskQuicClient> client =
        device.L2QuicEngine()->client_ep()->GetClientByConnectionId(kLayerTwoId);
    ASSERT_TRUE(client);
    // Its own state stays where it was, so the answer is an event that it does not handle.
    client->GetKeyExchangeManager()->SendKeyExchangeReq(client.get());
  });
  ASSERT_TRUE(
      WaitUntil([&] { return CountLines(ServerLog(), "RequestL2ToReconnect", kAskedByKeys) > 0; },
                kSlowPatience))
      << ServerLog();
  ASSERT_TRUE(WaitUntil([&] { return log.Count(kAsksAgain) > 0; })) << ServerLog();
  AwaitEntry(kLayerTwoUp, 2);

  const std::string server_log = ServerLog();
  EXPECT_EQ(Count(server_log, "trigger UE to reconnect."), 1) << server_log;
  EXPECT_EQ(Count(server_log, kAsked), 1) << server_log;
  EXPECT_EQ(log.Count(kAsksAgain), 1);
  EXPECT_EQ(log.Count(kIdleTimeOut), 0) << "the device waited out its idle time-out";
  EXPECT_EQ(std::ranges::count(timeline_.entries.Await(0), kLayerTwoUp), 2);
  EXPECT_TRUE(WaitUntil([&] { return Count(ServerLog(), "rollback to old_transport_key!") == 1; }))
      << ServerLog();
  EXPECT_EQ(platform::CheckStreamEcho(
                {.from = kDeviceHost, .to = kAppServerHost, .port = echo_port_}, 64 * 1024),
            "");
}

}  // namespace
}  // namespace test
