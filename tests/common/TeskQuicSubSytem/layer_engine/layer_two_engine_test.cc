#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_io.h"
#include "base/strings/stringprintf.h"
#include "base/threading/thread.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client_endpoint.h"
#include "common/TeskQuicSubSytem/layer_engine/tesk_quic_L2_client_system.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"
#include "common/dbservice/database_service.h"
#include "common/util/parameters.h"
#include "engine_rig.h"
#include "support/io/loops.h"
#include "support/paths.h"
#include "support/run_on_loop.h"

namespace test {
namespace {

constexpr uint32_t kDevice = 0x01020304;
constexpr uint32_t kServer = 0x05060708;
constexpr uint64_t kId = uint64_t{kDevice} << 32 | kServer;

class RecordingSystem final : public TeskQuicSocketSystem {
 public:
  void CoordinateEngineEvent(TESK_LAYER from, TESK_LAYER to, PROTOCOL_ENGINE_EVENT_TYPE event,
                             void*) override {
    events.Add(base::StringPrintf("event %d L%d>L%d", event, from, to));
  }
  void GetJWSKeyPair(const std::string&, std::string&, std::string&, uint32_t&) override {}

  Collector<std::string> events;
};

// A refresh response: host id, version 1, result, expiry, the token's length and the token.
std::string Response(uint32_t host, std::string_view token, uint32_t length) {
  std::vector<uint8_t> bytes(20 + token.size());
  base::LittleEndianWriter(bytes)
      .Write<uint32_t>(host)
      .Write<uint32_t>(1)
      .Write<uint32_t>(0)
      .Write<uint32_t>(0)
      .Write<uint32_t>(length)
      .WriteBytes(base::AsBytes(token));
  return std::string(bytes.begin(), bytes.end());
}

// A device whose layer 2 has nobody to talk to: nothing carries its packets.
class LayerTwoEngineTest : public ::testing::Test,
                           protected EngineRig<RecordingSystem, TeskClientLayerTwoEngine> {
 protected:
  LayerTwoEngineTest() {
    param_quic_handshake_timeout.set(600);
    StartEngine(UE_CLIENT_MODE);
  }

  ~LayerTwoEngineTest() override { param_quic_handshake_timeout.set(10); }

  uint64_t Create() {
    return RunOn(thread_.message_loop(),
                 [&] { return engine_.createLayerTwoEndPoint(kDevice, kId, kDevice, kServer); });
  }

  bool Exists() const { return engine_.GetClientL2InforByTargetId(kServer).has_value(); }
  std::string Token() const { return engine_.GetClientLayerTwoInforByConnectionID(kId).jwt; }
};

TEST_F(LayerTwoEngineTest, ARemovedTargetIsReportedAndItsIdCanBeUsedAgain) {
  ASSERT_EQ(Create(), kId);
  EXPECT_EQ(Create(), 0u) << "the id is still held";

  RunOn(thread_.message_loop(), [&] { engine_.RemoveClientByTargetID(kDevice, kServer); });
  EXPECT_EQ(system_.events.Await(2), (std::vector<std::string>{"event 1 L2>L2", "event 14 L2>L2"}));
  ASSERT_TRUE(WaitUntil(
      [&] { return !engine_.L2QuicEngine()->GetEndPointAddrById(kId, nullptr, nullptr); }));
  EXPECT_FALSE(Exists());

  ASSERT_EQ(Create(), kId);
  EXPECT_EQ(
      RunOn(
          thread_.message_loop(),
          [&] {
            return engine_.StartUeClientL2Connect(kId, {kDevice, kServer, nullptr, nullptr}, "", 0);
          }),
      0);
  RunOn(thread_.message_loop(), [&] { engine_.RemoveClientByTargetID(kDevice, kServer); });
  ASSERT_TRUE(WaitUntil([&] { return !Exists(); }));
}

// Each notification resets and reconnects; only the fourth in a row is reported.
TEST_F(LayerTwoEngineTest, TheFourthTimeOutInARowIsReported) {
  ASSERT_EQ(Create(), kId);
  RunOn(thread_.message_loop(), [&] {
    engine_.StartUeClientL2Connect(kId, {kDevice, kServer, nullptr, nullptr}, "", 0);
  });
  const auto reported = [&] {
    const std::vector<std::string> all = system_.events.Await(0);
    return std::ranges::count(all, std::string("event 3 L2>L2"));
  };
  std::vector<long> counts;
  for (int i = 0; i < 5; ++i) {
    engine_.OnConnectionTimeoutNotify(kId, kDevice);
    RunOn(thread_.message_loop(), [] {});
    counts.push_back(reported());
  }
  EXPECT_EQ(counts, (std::vector<long>{0, 0, 0, 1, 1}));

  RunOn(thread_.message_loop(), [&] { engine_.RemoveClientByTargetID(kDevice, kServer); });
  ASSERT_TRUE(WaitUntil([&] { return !Exists(); }));
}

// Only a whole response for this host replaces the token.
TEST_F(LayerTwoEngineTest, ARefreshResponseIsCheckedBeforeItsTokenIsTaken) {
  ASSERT_EQ(Create(), kId);
  RunOn(thread_.message_loop(), [&] {
    engine_.StartUeClientL2Connect(kId, {kDevice, kServer, nullptr, nullptr}, "", 0);
  });

  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::string whole = Response(kDevice, "new", 3);
  const std::vector<Case> refused = {
      {"19 bytes", whole.substr(0, 19)},
      {"a length past the end", Response(kDevice, "new", 4)},
      {"a length that wraps", Response(kDevice, "new", 0xFFFFFFF0)},
      {"another host", Response(kServer, "new", 3)},
  };
  for (const Case& c : refused) {
    engine_.HandleRefreshJWTResp(kId, base::AsBytes(c.bytes));
    EXPECT_EQ(Token(), "") << c.what;
  }
  engine_.HandleRefreshJWTResp(kId, base::AsBytes(whole));
  EXPECT_EQ(Token(), "new");

  RunOn(thread_.message_loop(), [&] { engine_.RemoveClientByTargetID(kDevice, kServer); });
  ASSERT_TRUE(WaitUntil([&] { return !Exists(); }));
}

}  // namespace
}  // namespace test
