#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/tesk_base_network_layer.h"
#include "common/SharedOutInterface/tesk_low_socket_port_interface.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/TeskEpollProxy/tesk_epoll_proxy.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_packet_writer.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"
#include "common/dbservice/database_service_if.h"
#include "net/quic/connection/packet_number_hop.h"
#include "support/io/loopback.h"
#include "support/io/loops.h"
#include "support/log_capture.h"
#include "support/quic/simulated_link.h"
#include "support/quic/test_session.h"
#include "support/run_on_loop.h"

namespace net {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr int kFd = 100'001;
constexpr QuicConnectionId kId = 0x105'00000000;
constexpr uint32_t kUeId = 0x105;

// All that lies around a device's writer: socket system, port, store and layer engine.
class Surroundings : public TeskQuicSocketSystem,
                     public TeskLowSocketPortInterface,
                     public kry::DatabaseServiceIf,
                     public TeskBaseNetworkLayer {
 public:
  int send_socket_data(int, TeskLowSocketPriority, const char* data, int length, const IPEndPoint&,
                       const IPEndPoint&, const base::Callback<void(int)>&) override {
    if (send_error) return send_error;
    sent.emplace_back(data, length);
    return length;
  }
  bool SaveNextSendHopInfo(uint64_t, uint64_t hop) override {
    saved_hops.push_back(hop);
    if (store_works) kept_hop = hop;
    return store_works;
  }
  uint32_t GetUeIdByConnectionID(TESK_LAYER, uint64_t id) override { return id >> 32; }
  void OnSaveDBError(uint32_t host_id) override { store_errors.push_back(host_id); }

  bool sends_in_batches() const override { return batches; }

  int send_error = 0;
  bool batches = false;
  bool store_works = true;
  std::vector<std::string> sent;
  std::vector<uint64_t> saved_hops;
  uint64_t kept_hop = 0;
  std::vector<uint32_t> store_errors;

 private:
  using Text = std::string;
  void CoordinateEngineEvent(TESK_LAYER, TESK_LAYER, PROTOCOL_ENGINE_EVENT_TYPE, void*) override {}
  void GetJWSKeyPair(const Text&, Text&, Text&, uint32_t&) override {}
  int create_udp_socket(int, UniqueFdDirection) override { return -1; }
  int bind_and_listen(int, const IPEndPoint&, uint16_t&) override { return -1; }
  void bind_fd_ConnectionID(int, uint64_t, const IPEndPoint*) override {}
  void register_event_callback(int, void*, bool, SocketEventCallback) override {}
  int read_socket_data(int, char*, int&, IPEndPoint&) override { return 0; }
  int close_socket(int) override { return -1; }
  base::MessageLoop* get_runtime_loop(int) override { return nullptr; }
  int GetNextHopInfo(uint64_t, NextHopInfo&) override { return kFailure; }
  bool SaveNextRecvHopInfo(uint64_t, uint64_t) override { return false; }
  int LoadAllKey(uint64_t, Text&, Text&, Text&, int64_t&, Text&, Text&) override { return -1; }
  int SaveAllKey(uint64_t, const Text&, const Text&) override { return kFailure; }
  int SaveNewKey(uint64_t, const Text&, const Text&) override { return kFailure; }
  int SaveOldKey(uint64_t, const Text&, const Text&) override { return kFailure; }
  int LoadCipherSuite(uint64_t, Text&) override { return kFailure; }
  void OnConnectionTimeoutNotify(uint64_t, uint32_t) override {}
  void OnConnectionResultNotify(uint64_t, uint32_t, int, int, bool, int) override {}
  void OnConnectionClosedNotify(uint64_t, uint32_t, int) override {}
  base::MessageLoop* GetKryEngineRunTime() override { return nullptr; }
  TeskQuicSocketSystem* GetTeskQuicSocketSystem() override { return this; }
};

class TriggerSession : public test::TestSession {
 public:
  using TestSession::TestSession;
  void OnKeyExchangeTrigger(int reason) override { triggers.push_back(reason); }
  std::vector<int> triggers;
};

// A device's connection with the real writer.
struct Device {
  explicit Device(int layer) : engine(test::Immortal<QuicEngine>(&around, layer, &around)) {
    engine.set_db(&around);
    engine.SetTeskBaseNetworkLayer(&around);
    const TeskPacketWriterFactory factory(&engine, test::Loopback(1), test::Loopback(2));
    session = std::make_unique<TriggerSession>(std::make_unique<QuicConnection>(
        kId, test::Loopback(2), &clock, factory, true, IS_CLIENT, false, QuicSupportedVersions()));
    writer = TeskQuicPacketWriter::Of(session->connection());
    writer->SetSocketFd(kFd);
    writer->SetTagHostId(kUeId);
  }

  WriteResult Write(QuicPacketNumber number) {
    char packet[] = "\x0C packet";
    const QuicPacketView view{.connection_id = kId, .packet_number = number};
    return writer->WritePacket(packet, sizeof(packet), {}, test::Loopback(2), &view);
  }

  Surroundings& around = test::Immortal<Surroundings>();
  QuicEngine& engine;
  test::SimulatedLink clock;
  std::unique_ptr<TriggerSession> session;
  TeskQuicPacketWriter* writer = nullptr;
};

class PacketWriter : public testing::Test {
 protected:
  PacketWriter() { qc_epoll_module_init({.total = 1}); }
};

TEST_F(PacketWriter, StoresTheSendHopOnceForEachMove) {
  Device device(1);
  device.writer->SetNextSendHop(400'000);
  device.Write(300'000);
  EXPECT_THAT(device.around.saved_hops, IsEmpty());
  for (const QuicPacketNumber number : {300'001, 300'002, 500'000, 500'001, 1'100'000}) {
    device.Write(number);
  }
  EXPECT_THAT(device.around.saved_hops, ElementsAre(600'000, 800'000, 1'200'000));
  EXPECT_THAT(device.around.store_errors, IsEmpty());

  device.around.store_works = false;
  device.Write(1'100'001);
  device.Write(1'100'002);
  EXPECT_THAT(device.around.store_errors, ElementsAre(kUeId));
}

TEST_F(PacketWriter, ARestorableHostKeepsNoHopsOnLayerTwo) {
  for (const int layer : {1, 2}) {
    Device device(layer);
    device.writer->SetTagHostId(static_cast<int>(0x80000105));
    device.Write(450'000);
    EXPECT_EQ(device.around.saved_hops.size(), layer == 1 ? 1u : 0u);
    EXPECT_EQ(device.session->connection()->max_packet_length(), layer == 1 ? 1252u : 1080u);
  }
}

TEST_F(PacketWriter, SetsTheReserveBitsAndAsksForKeysNearTheLastPacketNumber) {
  Device device(1);
  device.Write(0xFFFE'FFFFFFFF);
  EXPECT_THAT(device.session->triggers, IsEmpty());
  device.writer->SetReserveBits(0x40);
  device.Write(0xFFFF'00000000);
  EXPECT_THAT(device.session->triggers, ElementsAre(3));
  EXPECT_EQ(device.around.sent.at(0)[0], 0x0C);
  EXPECT_EQ(device.around.sent.at(1)[0], 0x4C);
}

// Layer 2 keeps the refused packet queued, and layer 1 counts it as lost.
TEST_F(PacketWriter, ARefusedPacketLeavesAfterTheDescriptorIsWritableAgain) {
  test::RunOn(QuicThreadPoolGetMessageLoop(kFd), [] {
    for (const int layer : {1, 2}) {
      Device device(layer);
      TeskEpollProxy* const proxy = device.engine.epoll_proxy();
      proxy->ResetUdpEvent(kFd);
      device.around.send_error = -1;
      device.session->stream(4)->WriteOrBufferData("payload", false, nullptr);
      EXPECT_TRUE(device.writer->IsWriteBlocked());

      device.around.send_error = 0;
      proxy->processUdpCanWrite(kFd, {});
      EXPECT_FALSE(device.writer->IsWriteBlocked());
      EXPECT_EQ(device.around.sent.size(), layer == 1 ? 0u : 1u);
      ASSERT_TRUE(device.clock.RunUntil([&] { return !device.around.sent.empty(); }));
      EXPECT_THAT(device.around.sent.front(), testing::HasSubstr("payload"));

      // The proxy still has the callback of a writer that is gone.
      device.session.reset();
      proxy->processUdpCanWrite(kFd, {});
    }
  });
}

// A port that gains by batches gets the packets of a layer-1 writer once the turn is over, or
// when the writer goes; the packets of layer 2 leave at once.
TEST_F(PacketWriter, ALayerOneWriterLeavesItsPacketsInTheBatchUntilItGoes) {
  for (const int layer : {1, 2}) {
    test::RunOn(QuicThreadPoolGetMessageLoop(kFd), [layer] {
      Device device(layer);
      device.around.batches = true;
      EXPECT_EQ(device.Write(1).status, WRITE_OK);
      EXPECT_EQ(device.around.sent.size(), layer == 1 ? 0u : 1u);
      device.session.reset();
      EXPECT_EQ(device.around.sent.size(), 1u);
    });
  }
  // A packet that the port refuses once the turn is over blocks the writer.
  auto& device = test::Immortal<Device>(1);
  test::RunOn(QuicThreadPoolGetMessageLoop(kFd), [&] {
    device.around.batches = true;
    device.around.send_error = -1;
    EXPECT_EQ(device.Write(1).status, WRITE_OK);
    EXPECT_FALSE(device.writer->IsWriteBlocked());
  });
  EXPECT_TRUE(test::RunOn(QuicThreadPoolGetMessageLoop(kFd),
                          [&] { return device.writer->IsWriteBlocked(); }));
}

// After a restart a connection starts above the hop that the store kept, so a packet above it
// would be sent a second time under the same key, with the same nonce. Nor does the packet that
// moves the peer's hop leave before the store keeps that hop: the peer, or the relay, would then
// be a hop ahead of the store, and the restarted sender's first packets would be refused until a
// new attempt.
TEST_F(PacketWriter, SendsNothingAboveTheStoredHopUntilTheStoreKeepsTheNextOne) {
  const struct {
    const char* story;
    int layer;
    uint64_t start_hop;
    QuicPacketNumber first, last_sent;
  } kCases[] = {
      {"a hop that moves while packets still fit below the stored one", 1, 400'000, 299'990,
       300'000},
      {"the same on layer 2", 2, 400'000, 299'990, 300'000},
      {"a new connection whose very first packet needs a new hop", 1, 400'000, 400'001, 0},
      {"a connection restored from a later hop", 2, 1'000'000, 899'990, 900'000},
  };
  // The receiver's rule: the hop that it stores, or reports to the relay, once a packet comes.
  const auto peer_hop_after = [](uint64_t hop, QuicPacketNumber number) {
    return hop >= number + kPacketNumberHopLead ? hop : HopAheadOf(number, hop);
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.story);
    test::RunOn(QuicThreadPoolGetMessageLoop(kFd), [&c, &peer_hop_after] {
      const test::LogCapture log;
      Device device(c.layer);
      device.engine.epoll_proxy()->ResetUdpEvent(kFd);
      device.writer->SetNextSendHop(c.start_hop);
      device.around.kept_hop = c.start_hop;
      device.around.store_works = false;
      QuicPacketNumber last_sent = 0;
      uint64_t peer_hop = c.start_hop;
      for (QuicPacketNumber number = c.first; number <= c.start_hop + 2; ++number) {
        if (device.Write(number).status != WRITE_OK) continue;
        last_sent = number;
        peer_hop = peer_hop_after(peer_hop, number);
      }
      EXPECT_EQ(last_sent, c.last_sent);
      EXPECT_LE(last_sent, device.around.kept_hop);
      // A restart while the store still fails starts where the peer expects it.
      EXPECT_EQ(peer_hop, device.around.kept_hop);
      EXPECT_TRUE(device.writer->IsWriteBlocked());
      EXPECT_THAT(device.around.store_errors, ElementsAre(kUeId));

      // The writer keeps trying; meanwhile a packet above the kept hop still waits.
      device.clock.RunFor(TeskQuicPacketWriter::kStoreRetryInterval.Multiply(3));
      EXPECT_GE(device.around.saved_hops.size(), 3u);
      EXPECT_EQ(device.Write(c.start_hop + 1).status, WRITE_BLOCKED);
      EXPECT_EQ(log.Count("the store cannot keep the next send hop"), 1);

      device.around.store_works = true;
      device.clock.RunFor(TeskQuicPacketWriter::kStoreRetryInterval);
      EXPECT_EQ(device.around.kept_hop, device.writer->GetNextSendHop());
      EXPECT_FALSE(device.writer->IsWriteBlocked());
      EXPECT_EQ(device.Write(c.start_hop + 1).status, WRITE_OK);
      // The peer derives the same hop from that packet, so a restart now gets in at once.
      EXPECT_EQ(device.around.kept_hop, HopAheadOf(c.start_hop + 1, c.start_hop));
      const size_t saves = device.around.saved_hops.size();
      device.clock.RunFor(TeskQuicPacketWriter::kStoreRetryInterval.Multiply(3));
      EXPECT_EQ(device.around.saved_hops.size(), saves);
    });
  }
}

// What the connection wrote while the store failed leaves once the store works again: layer 2
// sends the held packet itself, layer 1 its frames in a new one.
TEST_F(PacketWriter, DataHeldForTheStoreLeavesOnceTheStoreWorks) {
  test::RunOn(QuicThreadPoolGetMessageLoop(kFd), [] {
    for (const int layer : {1, 2}) {
      Device device(layer);
      device.engine.epoll_proxy()->ResetUdpEvent(kFd);
      device.writer->SetNextSendHop(400'000);
      device.session->connection()->reset_send_packet_number(400'000);
      device.around.store_works = false;
      device.session->stream(4)->WriteOrBufferData("payload", false, nullptr);
      EXPECT_FALSE(device.clock.RunUntil([&] { return !device.around.sent.empty(); },
                                         QuicTime::Delta::FromSeconds(5)));

      device.around.store_works = true;
      ASSERT_TRUE(device.clock.RunUntil([&] { return !device.around.sent.empty(); }));
      EXPECT_THAT(device.around.sent.front(), testing::HasSubstr("payload"));
      EXPECT_EQ(device.around.kept_hop, 600'000u);
    }
  });
}

}  // namespace
}  // namespace net
