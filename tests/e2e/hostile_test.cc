// What strangers and a misbehaving host can and cannot do to the gateway and its other hosts.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "base/strings/string_util.h"
#include "common/TeskEpollSubSystem/udp_packet_item.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/tesk_quic_dispatcher.h"
#include "support/descriptors.h"
#include "support/gateway/gateway_test.h"

namespace test {
namespace {

constexpr uint32_t kAlice = 0x105;
constexpr uint32_t kBob = 0x206;
constexpr uint32_t kMallory = 0x307;

// The sanitizers keep freed memory for themselves, so under them a long flood shows no more.
#ifdef FENROW_SANITIZED
constexpr bool kWeighsMemory = false;
#else
constexpr bool kWeighsMemory = true;
#endif
constexpr int kRounds = kWeighsMemory ? 400 : 150;

// What the gateway's status line says strangers make it hold, by name.
using Holdings = std::map<std::string, size_t, std::less<>>;

constexpr std::string_view kHoldingsStatus = "fgw:held for strangers: ";

// Nothing for a line that is not a whole holdings status.
std::optional<Holdings> ParseHoldings(std::string_view line) {
  if (!line.starts_with(kHoldingsStatus)) return std::nullopt;
  line.remove_prefix(kHoldingsStatus.size());
  Holdings held;
  while (!line.empty()) {
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string name(line.substr(0, colon));
    line.remove_prefix(colon + 2);
    const size_t end = std::min(line.find("  "), line.size());
    size_t count = 0;
    const std::string digits(line.substr(0, end));
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    count = std::stoull(digits);
    held[name] = count;
    line.remove_prefix(std::min(end + 2, line.size()));
  }
  return held;
}

std::string Describe(const Holdings& held) {
  std::string text;
  for (const auto& [name, count] : held) text += name + "=" + std::to_string(count) + " ";
  return text;
}

// What every flood leaves, once it is over, as it found it.
constexpr std::string_view kReturning[] = {
    "datagrams",           "waiting addresses", "host queries", "unestablished connections",
    "evicted connections", "waiting datagrams", "kept answers", "backlog"};
// The caches, each to its bound: the shared stack of spare buffers and what the receive thread took
// of it, and the ids that layer 2 reported.
const std::pair<std::string_view, size_t> kBounded[] = {
    {"spare buffers", 2 * UdpPacketList::kMaxSpareItems},
    {"unknown ids", net::TeskQuicDispatcher::kMaxReportedIds}};
// What a kept spare buffer costs, with the allocator's 64 bytes.
constexpr size_t kSpareBufferCost = sizeof(UdpPacketItem) + 64;

// Seeded, so that a failing flood can be repeated.
class Dice {
 public:
  uint32_t Below(size_t limit) { return engine_() % limit; }

  std::string Bytes(size_t size) {
    std::string bytes(size, '\0');
    std::ranges::generate(bytes, std::ref(engine_));
    return bytes;
  }

  // Mostly near the start, where the headers are. Some come through unharmed.
  std::string Mutate(std::string bytes) {
    for (int changes = Below(3); changes > 0 && !bytes.empty(); --changes) {
      const size_t at = Below(Below(2) ? std::min<size_t>(bytes.size(), 24) : bytes.size());
      switch (Below(4)) {
        case 0:
          bytes.resize(at);
          break;
        case 1:
          bytes.replace(at, 4, 4, '\xff');
          break;
        default:
          bytes[at] = static_cast<char>(engine_());
      }
    }
    return bytes;
  }

 private:
  std::mt19937 engine_;
};

// How many lines each statement wrote, by the file and line in their prefixes.
std::map<std::string, size_t> LinesByStatement(const std::string& log) {
  std::map<std::string, size_t> counts;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t end = line.find(")]");
    if (end == std::string::npos) continue;
    const size_t start = line.rfind(':', end) + 1;
    ++counts[line.substr(start, end + 1 - start)];
  }
  return counts;
}

class Hostile : public GatewayTest {
 protected:
  static constexpr uint32_t kFirstIdleHost = 0x1000;
  static constexpr uint32_t kIdleHosts = 64;
  // Two status lines' time, on a machine under load.
  static constexpr std::chrono::seconds kStatusPatience{60};

  void SendAsStranger(std::string_view datagram) { stranger_.Send(gateway_.port(), datagram); }

  void SendJunk() {
    SendAsStranger(dice_.Bytes(dice_.Below(1500)));
    SendAsStranger(dice_.Bytes(dice_.Below(12)));
    SendAsStranger(dice_.Bytes(1) + LittleEndian(alice_.connection_id(), 8) +
                   dice_.Bytes(dice_.Below(3000)));
  }

  void SendForgedFirstPackets() {
    const auto id = [&](uint64_t host) { return host << 32 | dice_.Below(1000); };
    // Ever new hosts that are refused once the relay has answered, hosts that it admits but that
    // are away, and one that is connected.
    SendAsStranger(ForgedFirstPacket(id(++last_invented_host_), 31 + dice_.Below(70)));
    SendAsStranger(ForgedFirstPacket(id(kFirstIdleHost + dice_.Below(kIdleHosts)), 400'001,
                                     dice_.Bytes(300), dice_.Below(4) ? "Q025" : "Q099"));
    SendAsStranger(ForgedFirstPacket(id(kAlice), 200'001 + 200'000 * dice_.Below(1000)));
    SendAsStranger(ForgedFirstPacket(id(0), 1));
  }

  // One of the device's `latest` datagrams, as it was and damaged.
  void Replay(TestDevice& device, size_t latest) {
    std::vector<std::string>& sent = device.sent();
    if (sent.size() > latest) sent.erase(sent.begin(), sent.end() - latest);
    SendAsStranger(sent[dice_.Below(sent.size())]);
    SendAsStranger(dice_.Mutate(sent[dice_.Below(sent.size())]));
  }

  // Older ones can end a connection, by weaknesses of the protocol: one that is 5,000 numbers old
  // under any suite, and under SM4, whose tag omits the full number, one that is 128 old.
  void ReplayDatagrams() {
    Replay(alice_, 4000);
    Replay(bob_, 100);
  }

  std::string RecordFor(uint32_t stream) {
    const uint32_t source = dice_.Below(4) ? kMallory : kAlice;
    const uint32_t target = dice_.Below(2) ? kMallory : kBob;
    const std::string data = dice_.Bytes(dice_.Below(200));
    if (stream == stream_id::kControl) {
      const uint8_t types[] = {0x40, 0x42, 0x44, 0x47, 0x50, 0x51, 0x03, 0xee};
      return ControlIndication{target, source, types[dice_.Below(std::size(types))],
                               LittleEndian(source) + data}
          .Encode();
    }
    if (stream == stream_id::kTransfer) {
      const auto type = static_cast<uint8_t>(dice_.Below(17));
      // Signed with a wrong key: a real rotation is no mutation, and is rightly logged in full.
      const bool request = type == transfer_type::kKeyRequest;
      return TransferMessage{type, request ? KeyRotation(kMallory, 1, {}).Request() : data}
          .Encode();
    }
    return Frame(dice_.Below(1000), LayerTwoPacket(target, source, data));
  }

  // Streams that nobody reads use up Mallory's window, and then she starts again.
  void SendMutatedRecords() {
    const uint32_t streams[] = {2, 3, 7, 10, 2, 3, 7, 10, 2, 3, 7, 10, 4, 5, 6, 8, 9, 300};
    const uint32_t stream = streams[dice_.Below(std::size(streams))];
    if (mallory_.close_error() || mallory_.Unsent(stream) > 1000) {
      ++connections_;
      return mallory_.Connect();
    }
    if (!mallory_.connected()) return;
    if (dice_.Below(500) == 0) return mallory_.Reset(stream);
    mallory_.Write(stream, dice_.Mutate(RecordFor(stream)));
  }

  // The two hosts' exchange paces the flood, so that it is equally heavy on every machine.
  testing::AssertionResult Flood(int rounds) {
    for (int round = 0; round < rounds; ++round) {
      traffic_.Send(1);
      traffic_.Step();
      for (int i = 0; i < 10; ++i) {
        SendJunk();
        SendForgedFirstPackets();
        ReplayDatagrams();
        SendMutatedRecords();
        SendMutatedRecords();
      }
      if (testing::AssertionResult carried = Carry(traffic_); !carried) return carried;
      relay_.ClearReceived();
    }
    return testing::AssertionSuccess();
  }

  // Every ten seconds or so the gateway's status line counts its connections and the hosts that
  // they hold, whatever waits for the relay or for a hello among them. True once a line printed
  // from now on counts only the three devices'.
  testing::AssertionResult AwaitOnlyTheDevicesConnected() {
    constexpr std::string_view kStatus = "fgw:total online client count: ";
    const std::string settled = std::string(kStatus) + "3  connected client: 3";
    const size_t from = gateway_.process().Output().size();
    std::string last = "no status line";
    const testing::AssertionResult settles = Await(
        [&] {
          const std::string output = gateway_.process().Output();
          const size_t at = output.rfind(kStatus);
          if (at == std::string::npos || at < from) return false;
          last = output.substr(at, output.find('\n', at) - at);
          return last == settled;
        },
        kStatusPatience);
    return settles ? settles : testing::AssertionFailure() << "the last status: " << last;
  }

  // A holdings status printed from now on in which every figure that a flood can raise is back to
  // no more than it was in `before`, and every cache within its bound.
  testing::AssertionResult AwaitHoldings(const Holdings* before, Holdings& held) {
    const size_t from = gateway_.process().Output().size();
    std::string last = "no holdings line";
    const auto settled = [&](const Holdings& now) {
      for (std::string_view name : kReturning) {
        const auto count = now.find(name);
        if (count == now.end()) return false;
        if (before && count->second > before->find(name)->second) return false;
      }
      for (const auto& [name, bound] : kBounded) {
        const auto count = now.find(name);
        if (count == now.end() || count->second > bound) return false;
      }
      return true;
    };
    const testing::AssertionResult settles = Await(
        [&] {
          const std::string output = gateway_.process().Output();
          const size_t at = output.rfind(kHoldingsStatus);
          if (at == std::string::npos || at < from) return false;
          const std::string line = output.substr(at, output.find('\n', at) - at);
          const std::optional<Holdings> now = ParseHoldings(line);
          last = line;
          if (!now || !settled(*now)) return false;
          held = *now;
          return true;
        },
        kStatusPatience);
    if (settles) return settles;
    return testing::AssertionFailure()
           << "the last: " << last << (before ? "; before: " + Describe(*before) : "");
  }

  // A statement may write ten lines a second (one in a template for each of up to three instances),
  // and a few for each connection that authenticates.
  void ExpectRationedLog() {
    const auto lines = LinesByStatement(gateway_.Log());
    const size_t seconds =
        (std::chrono::steady_clock::now() - start_) / std::chrono::seconds(1) + 2;
    EXPECT_FALSE(lines.empty());
    for (const auto& [statement, count] : lines) {
      EXPECT_LE(count, 3 * 10 * seconds + 8 * connections_) << statement;
    }
  }

  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  TestDevice& alice_ = AddKnownDevice({.host = kAlice, .word = 7, .keys = KeysOfHost(kAlice)});
  TestDevice& bob_ = AddKnownDevice({.host = kBob, .suite = 3, .keys = KeysOfHost(kBob)});
  TestDevice& mallory_ = AddKnownDevice({.host = kMallory, .keys = KeysOfHost(kMallory)});
  DeviceSocket stranger_{loop_};
  Traffic traffic_;
  Dice dice_;
  uint32_t last_invented_host_ = 0x10000;
  size_t connections_ = 3;
};

TEST_F(Hostile, AFloodAndAMisbehavingHostHarmNobodyElse) {
  alice_.SetRecording(true);
  bob_.SetRecording(true);
  ASSERT_TRUE(StartGateway());
  for (TestDevice* device : {&alice_, &bob_, &mallory_}) ASSERT_TRUE(Connect(*device));
  traffic_.AddFlowsBetween(alice_, bob_);
  traffic_.Tolerate(kMallory);  // Under her own name she may write to anyone.
  // What the flood could leave behind are sockets; the gateway's other descriptors come and go
  // with its logs and threads, whatever the flood does.
  const DescriptorSnapshot descriptors(gateway_.process().pid());
  Holdings before;
  ASSERT_TRUE(AwaitHoldings(nullptr, before));

  // Each count once the flood has gone: nothing that it opened is left but the devices'
  // connections, and nothing that strangers can fill holds more than it did before the flood.
  Holdings after_first;
  ASSERT_TRUE(Flood(kRounds));
  ASSERT_TRUE(AwaitOnlyTheDevicesConnected());
  ASSERT_TRUE(AwaitHoldings(&before, after_first));
  const size_t resident = gateway_.ResidentBytes();
  Holdings after_second;
  ASSERT_TRUE(Flood(2 * kRounds));
  ASSERT_TRUE(AwaitOnlyTheDevicesConnected());
  ASSERT_TRUE(AwaitHoldings(&before, after_second));

  // The counts above are the test. The resident size is only a loose bound on what they miss:
  // the allocator keeps some of what a flood freed, a few MiB under load, so this catches a leak
  // of tens of bytes for each datagram of the longer flood, beyond what the kept buffers explain.
  const size_t spares_grown = after_second["spare buffers"] > after_first["spare buffers"]
                                  ? after_second["spare buffers"] - after_first["spare buffers"]
                                  : 0;
  const size_t allowed = resident + spares_grown * kSpareBufferCost + 8 * 1024 * 1024;
  EXPECT_TRUE(!kWeighsMemory || gateway_.ResidentBytes() < allowed)
      << "from " << resident << " to " << gateway_.ResidentBytes() << "; " << Describe(after_first)
      << "then " << Describe(after_second);
  EXPECT_EQ(descriptors.OpenedSince("socket:"), std::vector<std::string>{});

  ExpectRationedLog();

  // A host in whose name the flood came gets in.
  EXPECT_TRUE(Connect(AddDevice({.host = kFirstIdleHost, .word = 1000})));
}

TEST_F(Hostile, AHostCannotFillTheLogWithWellFormedRecords) {
  constexpr uint32_t kEach = 500;
  ASSERT_TRUE(StartGateway());
  ASSERT_TRUE(Connect(mallory_));
  const std::string own_id = LittleEndian(kMallory);
  const std::string notification = own_id + LittleEndian(0) + LittleEndian(12);
  const KeyRotation wrongly_signed(kMallory, 1, {});
  KeyRotation without_nonce(kMallory, 1, KeysOfHost(kMallory));
  without_nonce.client_nonce.clear();
  KeyRotation with_short_key(kMallory, 1, KeysOfHost(kMallory));
  with_short_key.public_key.resize(31);

  for (uint32_t i = 0; i < kEach; ++i) {
    for (uint8_t type : {0x03, 0x07, 0x40, 0x44, 0x47, 0x50, 0xee}) {
      mallory_.SendControl(i % 2 ? kMallory : kBob, type, own_id);
      mallory_.SendControl(kBob, type, "");
    }
    mallory_.SendControl(0, 0x42, own_id + LittleEndian(i % 2 ? 0 : 9));
    mallory_.SendControl(0, 0x51, notification);
    for (uint8_t type : {0, 1, 2, 3, 4, 6, 10, 99}) {
      mallory_.SendTransfer(type, wrongly_signed.Ping().substr(0, i % 2 ? 40 : 3));
    }
    for (const KeyRotation& rotation : {wrongly_signed, without_nonce, with_short_key}) {
      mallory_.SendTransfer(transfer_type::kKeyRequest, rotation.Request());
    }
    mallory_.Write(1001 + 2 * i, "x");
    mallory_.Reset(1001 + 2 * i);
    mallory_.SendFrame(stream_id::kStreamUp, LayerTwoPacket(kBob, i % 2 ? kMallory : kAlice, ""));
    ASSERT_TRUE(Await([&] { return mallory_.transfers_received().size() == 3 * (i + 1); }));
  }
  ExpectRationedLog();
}

TEST_F(Hostile, NoKeyIsInAnyLogAtTheHighestVerboseLevel) {
  ASSERT_TRUE(StartGateway({.parameters = {{"system:logLevel", "-9"},
                                           {"system:placeholder_key", "Pl4ceH0lderKey16"},
                                           {"system:enable_packet_history", "1"},
                                           {"system:DumpAllL2Data", "1"},
                                           {"system:DumpHop", "1"},
                                           {"system:epoll_port", "1"},
                                           {"cipher:Infor", "1"},
                                           {"Server:QuicServer", "1"}},
                            .switches = {"--v=9"}}));
  std::vector<std::string> secrets = {"Pl4ceH0lderKey16", DeviceKeys::kPlaceholder};
  const auto remember = [&](const KeyRotation& rotation) {
    secrets.insert(secrets.end(),
                   {rotation.old_keys.master, rotation.old_keys.transport, rotation.old_keys.auth,
                    rotation.secret, rotation.new_keys->transport, rotation.new_keys->auth});
  };

  // Whole rotations under both suites, with traffic.
  for (TestDevice* device : {&alice_, &bob_}) {
    ASSERT_TRUE(Connect(*device));
    device->RotateKeys();
    ASSERT_TRUE(AwaitAtRelay(relay_type::kSetKey, device->host()));
    remember(*device->rotation());
  }
  traffic_.AddFlowsBetween(alice_, bob_);
  traffic_.Send(3);
  ASSERT_TRUE(Carry(traffic_));

  // Rotations that are cut off: one is rolled back by the next hello, the other confirmed.
  for (const bool returns_with_new_keys : {false, true}) {
    TestDevice& device = returns_with_new_keys ? bob_ : alice_;
    device.options().follows_rotation = false;
    device.RotateKeys();
    ASSERT_TRUE(AwaitAtRelay(relay_type::kAddKey, device.host(), 2));
    ASSERT_TRUE(Await([&] { return device.rotation()->new_keys.has_value(); }));
    remember(*device.rotation());
    if (returns_with_new_keys) device.options().keys = *device.rotation()->new_keys;
    device.Close();
    ASSERT_TRUE(Connect(device));
  }

  // A refused rotation and a refused hello.
  const DeviceKeys keys = KeysOfHost(kMallory);
  secrets.insert(secrets.end(), {keys.master, keys.transport, keys.auth});
  ASSERT_TRUE(Connect(mallory_));
  mallory_.RotateKeys(KeyRotation(kMallory, 1, KeysOfHost(kAlice)));
  ASSERT_TRUE(Await([&] { return !mallory_.transfers_received().empty(); }));
  mallory_.options().keys.auth = KeysOfHost(kAlice).auth;
  mallory_.Connect();
  ASSERT_TRUE(AwaitAnswer(mallory_));
  EXPECT_EQ(mallory_.answer()->cause, 10010u);
  ASSERT_TRUE(AwaitAtRelay(relay_type::kUnregister, kMallory));

  const std::string written = gateway_.EverythingWritten();
  ASSERT_NE(written.find("Received packet header"), std::string::npos) << "not verbose";
  // Dumps may use either case and put blanks between the bytes.
  std::string digits = base::ToLowerASCII(written);
  std::erase_if(digits, [](char c) { return c == ' ' || c == ':'; });
  for (const std::string& secret : secrets) {
    for (const std::string& half : {secret.substr(0, 8), secret.substr(8)}) {
      EXPECT_EQ(written.find(half), std::string::npos) << LowerHex(secret);
      EXPECT_EQ(digits.find(LowerHex(half)), std::string::npos) << LowerHex(secret);
    }
  }
}

}  // namespace
}  // namespace test
