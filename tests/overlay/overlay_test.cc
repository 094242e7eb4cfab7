// The whole overlay on loopback: a device sends through its gateway, the relay and the app
// server's gateway to the app server's echo service and checks what comes back, while keys
// rotate, over slave links, and after each program in turn is killed and started again.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/appSocket/agent/descriptor_pool.h"
#include "common/dbservice/database_service.h"
#include "support/overlay/overlay_test.h"
#include "support/wait.h"

namespace test {
namespace {

namespace fs = std::filesystem;

// The connection ids: the device's layer 1 is its host id above 32 zero bits, the app server's
// the same in network byte order, and their layer 2 joins both ids.
constexpr uint64_t kDeviceLink = 0x0000'0105'0000'0000;
constexpr uint64_t kAppServerLink = 0x0602'0000'0000'0000;
constexpr uint64_t kLayerTwo = 0x0000'0105'0000'0206;
// The app server's slave links 1 to 3 carry the slave index in bits 28 to 30 of their host id.
constexpr uint64_t kSlaveLinks[] = {0x0602'0010'0000'0000, 0x0602'0020'0000'0000,
                                    0x0602'0030'0000'0000};

// What the relay simulator and the stores give every new connection.
constexpr char kPlaceholderKey[] = "9051906290519062";
constexpr char kSqliteHeader[] = "SQLite format 3";

// A connection's keys and next packet-number hops, as its store holds them.
struct Stored {
  std::string master_key, transport_key, old_transport_key, auth_key, old_auth_key;
  uint64_t next_send_hop = 0;
  uint64_t next_recv_hop = 0;
};

std::optional<Stored> ReadStore(kry::DatabaseService& store, uint64_t connection_id) {
  Stored stored;
  int64_t start_time = 0;
  if (store.LoadAllKey(connection_id, stored.master_key, stored.transport_key,
                       stored.old_transport_key, start_time, stored.auth_key,
                       stored.old_auth_key) != kry::DatabaseServiceIf::kSuccess) {
    return std::nullopt;
  }
  NextHopInfo hops;
  if (store.GetNextHopInfo(connection_id, hops) == kry::DatabaseServiceIf::kSuccess) {
    stored.next_send_hop = hops.next_send_hop;
    stored.next_recv_hop = hops.next_recv_hop;
  }
  return stored;
}

// The store's file and whatever journal SQLite left beside it, as anyone who can read them sees
// them: no plain SQLite header and none of the secrets.
testing::AssertionResult LooksEncrypted(const std::string& path,
                                        const std::vector<std::string>& secrets) {
  int files = 0;
  const fs::path store(path);
  for (const auto& entry : fs::directory_iterator(store.parent_path())) {
    if (!entry.path().filename().string().starts_with(store.filename().string())) continue;
    ++files;
    const std::string bytes = ReadFile(entry.path());
    if (bytes.starts_with(kSqliteHeader)) {
      return testing::AssertionFailure() << entry.path() << " has a plain header";
    }
    for (const std::string& secret : secrets) {
      if (!secret.empty() && bytes.find(secret) != std::string::npos) {
        return testing::AssertionFailure() << entry.path() << " shows a secret";
      }
    }
  }
  if (files == 0) return testing::AssertionFailure() << "no " << path;
  return testing::AssertionSuccess();
}

// The time at the start of a log line.
std::string TimeOf(std::string_view line) {
  const size_t date_end = line.find(' ');
  return std::string(line.substr(0, line.find(' ', date_end + 1)));
}

// The time of each thread's first line in the log (`last` false) or of its last one, by thread id.
// A line takes its time when it is begun, so lines of different threads may land out of order;
// each thread's own lines never do.
std::map<std::string, std::string> ThreadLineTimes(const std::string& log, bool last) {
  constexpr size_t kPrefix = 27;  // "2026-12-31 02:07:58:536722 "
  std::map<std::string, std::string> times;
  for (size_t start = 0; start < log.size();) {
    const size_t end = std::min(log.find('\n', start), log.size());
    const std::string_view line(log.data() + start, end - start);
    start = end + 1;
    // The further lines of a message of many lines have no prefix.
    if (line.size() <= kPrefix || line[kPrefix] != '[') continue;
    const size_t id_end = line.find(':', kPrefix);
    if (id_end == line.npos) continue;
    const std::string thread(line.substr(kPrefix + 1, id_end - kPrefix - 1));
    if (last || !times.contains(thread)) times[thread] = TimeOf(line);
  }
  return times;
}

// The times, as the log writes them, at which a rotation of the connection's keys completed.
std::vector<std::string> RotationTimes(const std::string& log, uint64_t connection_id) {
  char id[48];
  std::snprintf(id, sizeof id, "connection_id = 0x%lx ,", connection_id);
  std::vector<std::string> times;
  for (size_t start = 0; start < log.size();) {
    const size_t end = std::min(log.find('\n', start), log.size());
    const std::string_view line(log.data() + start, end - start);
    if (line.find("HandleClientEventInStateWaitNewKeyDecryptOk") != line.npos &&
        line.find(id) != line.npos && line.find("new absolute_expiry_time_") != line.npos) {
      times.push_back(TimeOf(line));
    }
    start = end + 1;
  }
  return times;
}

// The time of the first line that holds `text`; empty without one.
std::string TimeOfLine(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return {};
  const size_t start = at == 0 ? 0 : log.rfind('\n', at) + 1;
  return TimeOf(std::string_view(log).substr(start));
}

class Overlay : public OverlayTest {
 protected:
  std::unique_ptr<kry::DatabaseService> OpenStore(const char* name) {
    return kry::DatabaseService::Open(File(name), kStoreKey);
  }

  // Each endpoint's layer 1 and its end of layer 2, with the store that holds it.
  static std::vector<std::pair<kry::DatabaseService*, uint64_t>> EveryConnection(
      kry::DatabaseService& device, kry::DatabaseService& server) {
    return {{&device, kDeviceLink},
            {&device, kLayerTwo},
            {&server, kAppServerLink},
            {&server, kLayerTwo}};
  }

  // Ends the app server, whose rounds the device has already checked, so that its store is read
  // as it lies on disk.
  void KillAppServer() {
    Process(kAppServer).Signal(SIGKILL);
    EXPECT_TRUE(Process(kAppServer).Wait());
  }

  std::string WriteParameters(const std::string& lines) {
    WriteFile(File("overlay.params"), lines);
    return "--parameters=" + File("overlay.params");
  }
};

TEST_F(Overlay, CarriesStreamsAndDatagramsIntactAndKeepsKeysAndHopsInEncryptedStores) {
  ASSERT_TRUE(StartGateways());
  ASSERT_TRUE(StartAppServer());
  StartDevice({"--rounds=3", "--bytes=3000000", "--datagrams=20"});
  ASSERT_TRUE(DeviceSays("20 datagrams came back unchanged", 3)) << Output(kDevice);
  EXPECT_EQ(Process(kDevice).Wait(), 0) << Output(kDevice);
  EXPECT_EQ(Count(Output(kDevice), "3000000 bytes came back unchanged"), 3);
  KillAppServer();

  const auto device_store = OpenStore(kDeviceStore);
  const auto server_store = OpenStore(kAppServerStore);
  ASSERT_TRUE(device_store && server_store);
  for (const auto& [store, id] : EveryConnection(*device_store, *server_store)) {
    const std::optional<Stored> stored = ReadStore(*store, id);
    ASSERT_TRUE(stored) << std::hex << id;
    EXPECT_EQ(stored->transport_key, kPlaceholderKey) << std::hex << id;
    EXPECT_EQ(stored->auth_key, kPlaceholderKey) << std::hex << id;
    // A hop is a multiple of 200,000 above the numbers already used.
    EXPECT_GE(stored->next_send_hop, 400'000u) << std::hex << id;
    EXPECT_EQ(stored->next_send_hop % 200'000, 0u) << std::hex << id;
    EXPECT_GE(stored->next_recv_hop, 400'000u) << std::hex << id;
  }
  for (const char* store : {kDeviceStore, kAppServerStore}) {
    EXPECT_TRUE(LooksEncrypted(File(store), {kPlaceholderKey, kStoreKey}));
    EXPECT_FALSE(kry::DatabaseService::Open(File(store), "another key")) << store;
  }
}

// Keys that live for five seconds on every layer rotate several times while one slow stream runs.
TEST_F(Overlay, CarriesAStreamIntactWhileTheKeysOfEveryLayerRotate) {
  const std::string parameters = WriteParameters("param.system:key_exchange_interval=5\n");
  ASSERT_TRUE(StartGateways());
  ASSERT_TRUE(StartAppServer({parameters}));
  StartDevice({parameters, "--rounds=1", "--bytes=2000000", "--rate=100000", "--datagrams=5"});
  ASSERT_TRUE(DeviceSays("5 datagrams came back unchanged")) << Output(kDevice);
  EXPECT_EQ(Process(kDevice).Wait(), 0) << Output(kDevice);
  KillAppServer();

  const std::string device_log = ReadFile(File(kDeviceLog));
  const std::string server_log = ReadFile(File(kAppServerLog));
  const std::string stream_start = TimeOfLine(device_log, "stream echo of 2000000 bytes starts");
  const std::string stream_end =
      TimeOfLine(device_log, "stream echo of 2000000 bytes ends unchanged");
  ASSERT_FALSE(stream_start.empty() || stream_end.empty()) << device_log;
  for (const auto& [log, id] : {std::pair{&device_log, kDeviceLink},
                                {&device_log, kLayerTwo},
                                {&server_log, kAppServerLink}}) {
    int during_the_stream = 0;
    for (const std::string& time : RotationTimes(*log, id)) {
      if (time > stream_start && time < stream_end) ++during_the_stream;
    }
    EXPECT_GE(during_the_stream, 2)
        << std::hex << id << " between " << stream_start << " and " << stream_end;
  }

  const auto device_store = OpenStore(kDeviceStore);
  const auto server_store = OpenStore(kAppServerStore);
  ASSERT_TRUE(device_store && server_store);
  std::vector<std::string> secrets{kPlaceholderKey, kStoreKey};
  for (const auto& [store, id] : EveryConnection(*device_store, *server_store)) {
    const std::optional<Stored> stored = ReadStore(*store, id);
    ASSERT_TRUE(stored) << std::hex << id;
    EXPECT_NE(stored->transport_key, kPlaceholderKey) << std::hex << id;
    EXPECT_NE(stored->auth_key, kPlaceholderKey) << std::hex << id;
    secrets.insert(secrets.end(), {stored->master_key, stored->transport_key, stored->auth_key,
                                   stored->old_transport_key, stored->old_auth_key});
  }
  // Both ends of layer 2 keep the same keys; the rotation under way at the end may have reached
  // one of them only.
  const Stored device_end = *ReadStore(*device_store, kLayerTwo);
  const Stored server_end = *ReadStore(*server_store, kLayerTwo);
  EXPECT_TRUE(device_end.transport_key == server_end.transport_key ||
              device_end.transport_key == server_end.old_transport_key ||
              device_end.old_transport_key == server_end.transport_key);
  for (const char* store : {kDeviceStore, kAppServerStore}) {
    EXPECT_TRUE(LooksEncrypted(File(store), secrets));
  }
}

// The bytes of layer-2 packets that the app server wrote through the node of a slave link, as
// its packet history counts them. Zero without such a link.
uint64_t BytesSentOverSlave(const std::string& log, int slave_index) {
  const std::string enabled = "EnableLayerOneSlaveNode, node_id: 0x";
  const std::string index = " slave_idx=0x" + std::to_string(slave_index) + "\n";
  uint64_t node_id = 0;
  for (size_t at = log.find(enabled); at != std::string::npos; at = log.find(enabled, at + 1)) {
    const size_t end = log.find('\n', at);
    if (end == std::string::npos) break;
    const size_t id_start = at + enabled.size();
    const size_t id_end = log.find(' ', id_start);
    if (log.compare(id_end, index.size(), index) == 0) {
      node_id = std::stoull(log.substr(id_start, id_end - id_start), nullptr, 16);
    }
  }
  if (node_id == 0) return 0;
  const std::string sent = std::to_string(node_id) + " send L2 packet cnt ";
  const std::string size = " total size=";
  uint64_t bytes = 0;
  for (size_t at = log.find(sent); at != std::string::npos; at = log.find(sent, at + 1)) {
    const size_t size_at = log.find(size, at);
    if (size_at == std::string::npos || size_at > log.find('\n', at)) continue;
    bytes += std::stoull(log.substr(size_at + size.size()));
  }
  return bytes;
}

// The number that follows `before` in the text, or that `after` follows on its line; -1 without it.
int NumberAfter(const std::string& text, const std::string& before) {
  const size_t at = text.find(before);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + before.size());
}
int NumberBefore(const std::string& text, const std::string& after) {
  const size_t at = text.find(after);
  if (at == std::string::npos) return -1;
  const size_t line = text.rfind('\n', at);
  return std::atoi(text.c_str() + (line == std::string::npos ? 0 : line + 1));
}

// The device opens more connections at once than the app server lets its peers hold: each one past
// twice the share is refused with a reset, and the device's socket fails with the error of a reset
// stream at once instead of waiting out its patience, while those within the share echo.
TEST_F(Overlay, ConnectsBeyondTheAppServersPeerShareFailVisiblyAtTheDevice) {
  // No smaller, since past the share a device keeps a few of the peers' part of the pool. A device
  // that holds more than a few gets more only until peers hold twice the share.
  constexpr int kShare = PeerShare::kFewPerHost;
  constexpr int kHeld = 2 * kShare;
  constexpr int kConnects = 20;
  ASSERT_TRUE(StartGateways());
  ASSERT_TRUE(StartAppServer(
      {WriteParameters("param.system:peer_socket_share=" + std::to_string(kShare) + "\n")}));
  // Far more patience than the story needs, so that a socket left waiting shows as unanswered.
  StartFloodDevice({"--connects=" + std::to_string(kConnects), "--patience=20"});
  ASSERT_TRUE(DeviceSays("connects unopened")) << Output(kDevice);
  EXPECT_EQ(Process(kDevice).Wait(), 0) << Output(kDevice);
  const std::string said = Output(kDevice);
  const int echoed = NumberAfter(said, "connects echoed ");
  const int refused = NumberBefore(said, " connects refused: " + std::string(std::strerror(EPIPE)));
  // The device holds one connection of its own throughout, and the one with which it checked the
  // echo may not have given its descriptor back yet.
  EXPECT_GE(echoed, kHeld - 2) << said;
  EXPECT_LE(echoed, kHeld - 1) << said;
  EXPECT_EQ(echoed + refused, kConnects) << said;
  EXPECT_EQ(Count(said, " connects refused: "), 1) << said;
  EXPECT_EQ(NumberAfter(said, "connects unanswered "), 0) << said;
  EXPECT_EQ(NumberAfter(said, "connects unopened "), 0) << said;
}

// Two links that carry data to the device and one that carries data from it, beside the master.
// With six threads the app server's layer-2 connection sends over the first downlink slave.
TEST_F(Overlay, CarriesStreamsAndDatagramsOverSlaveLinks) {
  ASSERT_TRUE(StartGateways());
  ASSERT_TRUE(StartAppServer({WriteParameters("param.system:enable_packet_history=1\n"),
                              "--downlink-slaves=2", "--uplink-slaves=1", "--threads=6",
                              "--vmodule=slave_data_links=3"}));
  ASSERT_TRUE(
      WaitUntil([&] { return Count(Output(kAppServer), "slave link 3 up") > 0; }, kSlowPatience))
      << Output(kAppServer);
  StartDevice({"--rounds=3", "--datagrams=10"});
  ASSERT_TRUE(DeviceSays("10 datagrams came back unchanged", 3)) << Output(kDevice);
  EXPECT_EQ(Process(kDevice).Wait(), 0) << Output(kDevice);
  for (const char* link : {"slave link 1 up", "slave link 2 up", "slave link 3 up"}) {
    EXPECT_EQ(Count(Output(kAppServer), link), 1) << link;
  }
  const std::string server_log = ReadFile(File(kAppServerLog));
  EXPECT_GT(CountLines(server_log, "GetCorrespondSlaveIdx", "slave_idx=1"), 100);
  // The three MB that came back went through the first downlink slave's own node.
  EXPECT_GE(BytesSentOverSlave(server_log, 1), 3'000'000u);
  KillAppServer();

  // Each link has its own keys and hops.
  const auto server_store = OpenStore(kAppServerStore);
  ASSERT_TRUE(server_store);
  for (const uint64_t id : kSlaveLinks) {
    const std::optional<Stored> stored = ReadStore(*server_store, id);
    ASSERT_TRUE(stored) << std::hex << id;
    EXPECT_EQ(stored->transport_key, kPlaceholderKey) << std::hex << id;
    EXPECT_GE(stored->next_send_hop, 400'000u) << std::hex << id;
  }
}

// Each endpoint program on its own, its peers silent, at the default level but for a small
// limit: its log goes aside as FILE.bak and a new one begins where it ended, again and again,
// and neither file grows past the limit by more than a line.
TEST_F(Overlay, EveryProgramsLogIsMovedAsideAtItsLimitAndANewOneBegins) {
  constexpr uint64_t kLimit = 3000;
  constexpr uint64_t kLongestLine = 1000;
  const std::string parameters =
      WriteParameters("param.system:ue_max_log_size=" + std::to_string(kLimit) + "\n");
  const std::string silent = Address(FreePort());
  const struct {
    const char* program;
    std::vector<std::string> switches;
  } kPrograms[] = {
      {"fenrow-device",
       {std::string("--host=") + kDeviceId, std::string("--server=") + kAppServerId,
        "--gateway=" + silent, "--store=" + File(kDeviceStore), "--local=127.0.0.1"}},
      {"fenrow-app-server",
       {std::string("--host=") + kAppServerId, std::string("--devices=") + kDeviceId,
        "--gateway=" + silent, "--store=" + File(kAppServerStore),
        "--port=" + std::to_string(echo_port_), "--local=127.0.0.1"}},
      {"fenrow-back-gateway", {"--listen=" + Address(back_port_), "--relay=" + silent}},
  };
  const auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
  for (const auto& program : kPrograms) {
    SCOPED_TRACE(program.program);
    const std::string log = File(std::string(program.program) + ".log");
    const std::string backup = log + ".bak";
    std::vector<std::string> command{ProgramPath(program.program), "--log=" + log, parameters};
    command.insert(command.end(), program.switches.begin(), program.switches.end());
    ChildProcess process(command, {.environment = {std::string("FENROW_STORE_KEY=") + kStoreKey}});

    // Each rotation removes the backup before the log takes its name, so for a moment there is
    // none: what is checked is what each wait saw.
    std::string moved;
    ASSERT_TRUE(WaitUntil([&] { return !(moved = ReadFile(backup)).empty(); })) << process.Output();
    const std::string earlier = first_line(moved);
    ASSERT_TRUE(WaitUntil([&] {
      moved = ReadFile(backup);
      return !moved.empty() && first_line(moved) != earlier;
    })) << process.Output();
    // In this order, since for a moment after each rotation there is no log either.
    std::string begun;
    ASSERT_TRUE(WaitUntil([&] { return !(begun = ReadFile(log)).empty(); }));
    // Each thread went on in the new log where it stopped in the one moved aside.
    const std::map<std::string, std::string> stopped = ThreadLineTimes(moved, /*last=*/true);
    for (const auto& [thread, time] : ThreadLineTimes(begun, /*last=*/false)) {
      if (stopped.contains(thread)) {
        EXPECT_LE(stopped.at(thread), time) << thread;
      }
    }
    EXPECT_EQ(Count(begun, earlier), 0);
    for (const std::string& text : {moved, begun}) {
      EXPECT_LE(text.size(), kLimit + kLongestLine);
      EXPECT_TRUE(text.ends_with('\n'));
    }
    EXPECT_TRUE(process.Running()) << process.Output();
  }
}

// Each program in turn is killed, and started again with the store and switches that it had; the
// others go on as they were. Keys rotate every five seconds, so the stores hold rotated keys when
// a program starts again. Without traffic a dead peer shows after ten seconds on layer 1 and
// twenty on layer 2.
class Restarts : public Overlay, public testing::WithParamInterface<OverlayTest::Role> {
 protected:
  bool EveryLayerHasRotated() {
    const std::string device_log = ReadFile(File(kDeviceLog));
    return !RotationTimes(device_log, kDeviceLink).empty() &&
           !RotationTimes(device_log, kLayerTwo).empty() &&
           !RotationTimes(ReadFile(File(kAppServerLog)), kAppServerLink).empty();
  }
};

TEST_P(Restarts, ANewTransferSucceedsAfterAProgramIsKilledAndStartedAgain) {
  const std::string parameters = WriteParameters(
      "param.system:key_exchange_interval=5\n"
      "param.system:quic_connection_timeout_ue=10\n"
      "param.system:quic_connection_timeout=10\n");
  ASSERT_TRUE(StartGateways());
  ASSERT_TRUE(StartAppServer({parameters}));
  StartDevice({parameters, "--failures=1000", "--patience=20"});
  ASSERT_TRUE(MoreRoundsPass(2)) << Output(kDevice);
  ASSERT_TRUE(WaitUntil([&] { return EveryLayerHasRotated(); }, kSlowPatience));
  std::vector<pid_t> others;
  for (int role = 0; role < kRoles; ++role) {
    if (role != GetParam()) others.push_back(Process(static_cast<Role>(role)).pid());
  }

  const int layer_one_downs = Count(Process(kDevice).Output(), "layer 1 down");
  const int layer_one_ups = Count(Process(kDevice).Output(), "layer 1 up");

  ASSERT_TRUE(Restart(GetParam()));
  // A gateway that died without warning, as in a power cut, shows to the device as its layer 1
  // going down, and the device brings it up again by itself.
  if (GetParam() == kFrontGateway) {
    ASSERT_TRUE(DeviceSays("layer 1 down", layer_one_downs + 1)) << Output(kDevice);
    ASSERT_TRUE(DeviceSays("layer 1 up", layer_one_ups + 1)) << Output(kDevice);
  }
  // The second of these began after the first, and so after the restart.
  EXPECT_TRUE(MoreRoundsPass(2)) << Output(kDevice);
  std::vector<pid_t> others_now;
  for (int role = 0; role < kRoles; ++role) {
    if (role == GetParam()) continue;
    EXPECT_TRUE(Process(static_cast<Role>(role)).Running()) << role << ":\n"
                                                            << Output(static_cast<Role>(role));
    others_now.push_back(Process(static_cast<Role>(role)).pid());
  }
  EXPECT_EQ(others_now, others);
  // Through the relay that runs now, which may be the new one.
  const std::optional<uint64_t> routed = RelayRouted();
  ASSERT_TRUE(routed) << Output(kRelay);
  EXPECT_GT(*routed, 0u);

  Process(kDevice).Signal(SIGUSR2);
  EXPECT_EQ(Process(kDevice).Wait(), 0) << Output(kDevice);
}

// An app server killed without warning and started again with its store forgets the device's
// layer-2 connection. At the default time-outs the device would wait a minute for its idle
// time-out; the app server asks it to connect again when the first packet that it no longer knows
// arrives, so the device's rounds come back without that time-out ever firing.
TEST_F(Overlay, ADeviceConnectsAgainAtOnceToAnAppServerKilledAndStartedAgainAtTheDefaults) {
  constexpr char kIdleTimeOut[] = "OnConnectionTimeoutEvt in L2";
  constexpr char kAsked[] = "asks device 0x105 to connect again, connection_id = 0x10500000206";
  constexpr char kAsksAgain[] =
      "host_id: 0x206 asks to connect again, connection_id = 0x10500000206";
  ASSERT_TRUE(StartGateways());
  ASSERT_TRUE(StartAppServer());
  StartDevice({"--failures=1000", "--patience=20"});
  ASSERT_TRUE(MoreRoundsPass(2)) << Output(kDevice);
  const int layer_two_ups = Count(Output(kDevice), "layer 2 up");

  ASSERT_TRUE(Restart(kAppServer));
  ASSERT_TRUE(DeviceSays("layer 2 up", layer_two_ups + 1)) << Output(kDevice);
  EXPECT_TRUE(MoreRoundsPass(2)) << Output(kDevice);
  const std::string device_log = ReadFile(File(kDeviceLog));
  EXPECT_EQ(Count(device_log, kIdleTimeOut), 0) << "the device waited out its idle time-out";
  EXPECT_GE(Count(device_log, kAsksAgain), 1);
  EXPECT_GE(Count(ReadFile(File(kAppServerLog)), kAsked), 1);

  Process(kDevice).Signal(SIGUSR2);
  EXPECT_EQ(Process(kDevice).Wait(), 0) << Output(kDevice);
}

// A front gateway killed in its first seconds, in the middle of a round, before any key or hop has
// moved on: at once (true) or right after the first round (false). The rounds that the device goes
// on with come back through the gateway that replaces it.
class FirstSeconds : public Overlay, public testing::WithParamInterface<bool> {};

TEST_P(FirstSeconds, AFrontGatewayKilledInItsFirstSecondsCarriesTheRoundsAgain) {
  const std::string parameters = WriteParameters(
      "param.system:quic_connection_timeout_ue=10\n"
      "param.system:quic_connection_timeout=10\n");
  ASSERT_TRUE(StartGateways());
  ASSERT_TRUE(StartAppServer({parameters}));
  StartDevice({parameters, "--failures=1000", "--patience=20"});
  ASSERT_TRUE(GetParam() ? DeviceSays("layer 2 up") : MoreRoundsPass(1)) << Output(kDevice);
  const int layer_one_ups = Count(Process(kDevice).Output(), "layer 1 up");

  ASSERT_TRUE(Restart(kFrontGateway));
  ASSERT_TRUE(DeviceSays("layer 1 up", layer_one_ups + 1)) << Output(kDevice);
  EXPECT_TRUE(MoreRoundsPass(2)) << Output(kDevice);

  Process(kDevice).Signal(SIGUSR2);
  EXPECT_EQ(Process(kDevice).Wait(), 0) << Output(kDevice);
}

INSTANTIATE_TEST_SUITE_P(BeforeAndAfterTheFirstRound, FirstSeconds, testing::Bool());

std::string NameOf(const testing::TestParamInfo<OverlayTest::Role>& info) {
  static constexpr const char* kNames[] = {"Relay", "FrontGateway", "BackGateway", "AppServer",
                                           "Device"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(EachProgram, Restarts,
                         testing::Values(OverlayTest::kRelay, OverlayTest::kFrontGateway,
                                         OverlayTest::kBackGateway, OverlayTest::kAppServer,
                                         OverlayTest::kDevice),
                         NameOf);

}  // namespace
}  // namespace test
