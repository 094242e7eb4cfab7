#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_io.h"
#include "base/strings/stringprintf.h"
#include "base/threading/thread.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client_endpoint.h"
#include "common/TeskQuicSubSytem/layer_engine/refresh_timer.h"
#include "common/TeskQuicSubSytem/layer_engine/tesk_quic_L2_client_system.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"
#include "common/appSocket/manager/lumo_socket_manager.h"
#include "common/dbservice/database_service.h"
#include "common/util/parameters.h"
#include "engine_rig.h"
#include "layer_two_messages.h"
#include "support/io/loops.h"
#include "support/log_capture.h"
#include "support/paths.h"
#include "support/run_on_loop.h"

namespace test {
namespace {

constexpr uint32_t kDevice = 0x01020304;
constexpr uint32_t kServer = 0x05060708;
constexpr uint64_t kId = uint64_t{kDevice} << 32 | kServer;
constexpr uint32_t kOther = 0x090a0b0c;

class RecordingSystem final : public TeskQuicSocketSystem {
 public:
  void CoordinateEngineEvent(TESK_LAYER from, TESK_LAYER to, PROTOCOL_ENGINE_EVENT_TYPE event,
                             void*) override {
    events.Add(base::StringPrintf("event %d L%d>L%d", event, from, to));
  }
  void GetJWSKeyPair(const std::string&, std::string&, std::string&, uint32_t&) override {}

  Collector<std::string> events;
};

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

  void Connect(Collector<std::string>* notices = nullptr) {
    RunOn(thread_.message_loop(), [&] {
      engine_.StartUeClientL2Connect(
          kId, {kDevice, kServer, notices ? &RecordNotice : nullptr, notices}, "", 0);
    });
  }

  // Removes the connection from the client endpoint too, and waits until it has gone.
  void Remove() {
    RunOn(thread_.message_loop(), [&] { engine_.RemoveClientByTargetID(kDevice, kServer); });
    ASSERT_TRUE(WaitUntil([&] {
      return !Exists() && !engine_.L2QuicEngine()->GetEndPointAddrById(kId, nullptr, nullptr);
    }));
  }

  static void RecordNotice(uint32_t ue_id, CONNECTION_NOTIFY_TYPE kind, bool success,
                           int error_code, void* context) {
    static_cast<Collector<std::string>*>(context)->Add(base::StringPrintf(
        "ue %x kind %d %s %d", ue_id, kind, success ? "up" : "failed", error_code));
  }

  bool Exists() const { return engine_.GetClientL2InforByTargetId(kServer).has_value(); }
  std::string Token() const { return engine_.GetClientLayerTwoInforByConnectionID(kId).jwt; }
};

TEST_F(LayerTwoEngineTest, ARemovedTargetIsReportedAndItsIdCanBeUsedAgain) {
  ASSERT_EQ(Create(), kId);
  EXPECT_EQ(Create(), 0u) << "the id is still held";
  // Nor does a refused create leave a node, an address or a record behind.
  const size_t nodes = system_.L2LumoSocketBase()->node_count();
  EXPECT_EQ(RunOn(thread_.message_loop(),
                  [&] { return engine_.createLayerTwoEndPoint(kDevice, kId, kDevice, kOther); }),
            0u);
  EXPECT_EQ(system_.L2LumoSocketBase()->node_count(), nodes);
  net::IPEndPoint address;
  EXPECT_FALSE(system_.AppSocketManager()->GetHostIp(kOther, address));
  EXPECT_FALSE(engine_.GetClientL2InforByTargetId(kOther));
  EXPECT_EQ(engine_.GetTargetIdByConnectionID(kId), kServer);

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
  Connect();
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

// An app server that has lost the connection asks for it again: only its own current connection
// takes the path of a time-out, and any other id or sender changes nothing.
TEST_F(LayerTwoEngineTest, ATargetThatLostTheConnectionResetsOnlyTheConnectionToIt) {
  EXPECT_FALSE(engine_.OnTargetLostConnection(kServer, kId)) << "no connection yet";
  ASSERT_EQ(Create(), kId);
  Connect();
  const struct {
    uint32_t target;
    uint64_t connection_id;
    bool resets;
  } kCases[] = {
      {kServer, uint64_t{kDevice} << 32 | kOther, false},  // An id that the device does not hold.
      {kServer, uint64_t{kOther} << 32 | kServer, false},  // Another device's.
      {kOther, kId, false},                                // Named by another host.
      {kServer, kId, true},
  };
  int resets = 0;
  for (const auto& c : kCases) {
    EXPECT_EQ(engine_.OnTargetLostConnection(c.target, c.connection_id), c.resets)
        << std::hex << c.target << " " << c.connection_id;
    RunOn(engine_.GetClientLayerTwoInforByConnectionID(kId).runtime, [] {});
    RunOn(thread_.message_loop(), [] {});
    if (c.resets) ++resets;
    EXPECT_EQ(engine_.GetClientLayerTwoInforByConnectionID(kId).connect_count, resets);
    // The layer goes down, once for the time-out and perhaps again as the reset closes it.
    const std::vector<std::string> events = system_.events.Await(0);
    EXPECT_EQ(std::ranges::count(events, std::string("event 1 L2>L2")) > 0, resets > 0);
  }
  Remove();
}

// A connection that runs over a direct path leaves it as on its own idle time-out: it tells its
// layer 1, which asks the app server to stop sending there, and connects again over layer 1.
TEST_F(LayerTwoEngineTest, ATargetThatLostTheConnectionEndsItsDirectPathAsAnIdleTimeOutDoes) {
  ASSERT_EQ(Create(), kId);
  Connect();
  const LAYERTWO_CLIENT_INFO record = engine_.GetClientLayerTwoInforByConnectionID(kId);
  const auto client = engine_.L2QuicEngine()->client_ep()->GetClientByConnectionId(kId);
  ASSERT_TRUE(client);
  RunOn(record.runtime, [&] { client->OnHoleTestDone({.success = true, .socket_fd = 7}); });
  ASSERT_TRUE(RunOn(record.runtime, [&] { return client->InByPassMode(); }));
  const size_t before = system_.events.size();

  EXPECT_TRUE(engine_.OnTargetLostConnection(kServer, kId));
  RunOn(record.runtime, [] {});
  RunOn(thread_.message_loop(), [] {});
  const std::vector<std::string> events = system_.events.Await(0);
  EXPECT_EQ(std::count(events.begin() + static_cast<long>(before), events.end(), "event 9 L2>L1"),
            1);
  EXPECT_FALSE(RunOn(record.runtime, [&] { return client->InByPassMode(); }));
  EXPECT_EQ(engine_.GetClientLayerTwoInforByConnectionID(kId).connect_count, 1);
  Remove();
}

// Only a whole response for this host replaces the token.
TEST_F(LayerTwoEngineTest, ARefreshResponseIsCheckedBeforeItsTokenIsTaken) {
  ASSERT_EQ(Create(), kId);
  Connect();

  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::string whole = RefreshResponse(kDevice, "new", 3);
  const std::vector<Case> refused = {
      {"19 bytes", whole.substr(0, 19)},
      {"a length past the end", RefreshResponse(kDevice, "new", 4)},
      {"a length that wraps", RefreshResponse(kDevice, "new", 0xFFFFFFF0)},
      {"another host", RefreshResponse(kServer, "new", 3)},
      {"a refusal", RefreshResponse(kDevice, "new", 3, 0, 1)},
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

// A rejection is followed at once by its closure on the connection's thread, which removes the
// record before the engine thread has reported the result.
TEST_F(LayerTwoEngineTest, AFailureIsReportedAlsoWhenItsClosureHasRemovedTheRecord) {
  Collector<std::string> notices;
  ASSERT_EQ(Create(), kId);
  Connect(&notices);
  LoopStall stall(thread_.message_loop());
  constexpr int kRejected = 10015;
  engine_.OnConnectionResultNotify(kId, kDevice, 0, -1, false, kRejected);
  engine_.OnConnectionClosedNotify(kId, kDevice, kRejected);
  EXPECT_FALSE(Exists());
  stall.Release();
  EXPECT_EQ(notices.Await(1), std::vector<std::string>{"ue 1020304 kind 4 failed 10015"});

  engine_.L2QuicEngine()->client_ep()->SendDeleteClientRequest(kId, kQcEngineClose);
  ASSERT_TRUE(WaitUntil(
      [&] { return !engine_.L2QuicEngine()->GetEndPointAddrById(kId, nullptr, nullptr); }));
}

// Hears nothing, so that the engine keeps a record that the client endpoint has dropped.
class DeafLayer final : public TeskBaseNetworkLayer {
 public:
  explicit DeafLayer(TeskQuicSocketSystem* system) : system_(system) {}
  void OnSaveDBError(uint32_t) override {}
  void OnConnectionTimeoutNotify(uint64_t, uint32_t) override {}
  void OnConnectionResultNotify(uint64_t, uint32_t, int, int, bool, int) override {}
  void OnConnectionClosedNotify(uint64_t, uint32_t, int) override {}
  uint32_t GetUeIdByConnectionID(TESK_LAYER, uint64_t) override { return 0; }
  base::MessageLoop* GetKryEngineRunTime() override { return nullptr; }
  TeskQuicSocketSystem* GetTeskQuicSocketSystem() override { return system_; }

 private:
  TeskQuicSocketSystem* const system_;
};

// The client endpoint drops the connection while `deaf` stands in for `engine`, which therefore
// keeps its record. `deaf` stays with the caller, for what may still be on its way to it.
testing::AssertionResult DropAtTheEndpointOnly(TeskClientLayerTwoEngine& engine, DeafLayer& deaf) {
  QuicEngine* const quic = engine.L2QuicEngine();
  quic->SetTeskBaseNetworkLayer(&deaf);
  quic->client_ep()->SendDeleteClientRequest(kId, kQcEngineClose);
  const bool dropped = WaitUntil([&] { return !quic->GetEndPointAddrById(kId, nullptr, nullptr); });
  quic->SetTeskBaseNetworkLayer(&engine);
  if (dropped) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the endpoint still holds the connection";
}

// As when a closure overtakes a time-out: the endpoint has dropped the connection, the engine not
// yet. The time-out is counted, but nothing waits for a reset that will not come, and nothing
// connects a connection that is gone.
TEST_F(LayerTwoEngineTest, ATimeOutOfAConnectionThatTheEndpointHasDroppedNeitherWaitsNorConnects) {
  ASSERT_EQ(Create(), kId);
  Connect();
  Flush(engine_.GetClientLayerTwoInforByConnectionID(kId).runtime);
  const LAYERTWO_CLIENT_INFO connecting = engine_.GetClientLayerTwoInforByConnectionID(kId);
  ASSERT_EQ(connecting.L2conStatus, QUIC_L2_STATUS_CONNECTING);

  DeafLayer deaf(&system_);
  ASSERT_TRUE(DropAtTheEndpointOnly(engine_, deaf));

  const LogCapture log;
  engine_.OnConnectionTimeoutNotify(kId, kDevice);
  Flush(thread_.message_loop());
  Flush(connecting.runtime);
  const LAYERTWO_CLIENT_INFO after = engine_.GetClientLayerTwoInforByConnectionID(kId);
  EXPECT_EQ(after.connect_count, 1);
  EXPECT_EQ(after.L2conStatus, QUIC_L2_STATUS_CONNECTING);
  EXPECT_EQ(after.option, connecting.option) << "a new connect request was made";
  EXPECT_EQ(log.Count("the connection has gone"), 1);

  // Without a thread to close it on, the record goes at once.
  Remove();
  EXPECT_EQ(system_.events.Await(0).back(), "event 14 L2>L2");
}

// Holds up the thread that logs that a reset was applied, until the test opens it.
struct ResetGate {
  static bool Hold(int, const char*, int, size_t, const std::string& text) {
    if (text.find("quic connection reset successfully") == std::string::npos) return false;
    ResetGate& gate = Get();
    std::unique_lock lock(gate.mutex);
    gate.reached = true;
    gate.changed.notify_all();
    gate.changed.wait(lock, [&] { return gate.open; });
    return false;
  }

  static ResetGate& Get() {
    static ResetGate* const gate = new ResetGate;
    return *gate;
  }

  void AwaitReached() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return reached; });
  }

  void Open() {
    const std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;
  bool open = false;
};

// The closure comes between the reset and the engine's look at the connection's thread.
TEST_F(LayerTwoEngineTest, AClosureThatOvertakesAResetLeavesTheEngineRunning) {
  ASSERT_EQ(Create(), kId);
  Connect();
  Flush(engine_.GetClientLayerTwoInforByConnectionID(kId).runtime);

  const logging::LogMessageHandler previous = logging::GetLogMessageHandler();
  logging::SetLogMessageHandler(&ResetGate::Hold);
  engine_.OnConnectionTimeoutNotify(kId, kDevice);
  ResetGate::Get().AwaitReached();
  DeafLayer deaf(&system_);
  ASSERT_TRUE(DropAtTheEndpointOnly(engine_, deaf));
  ResetGate::Get().Open();
  logging::SetLogMessageHandler(previous);

  EXPECT_TRUE(RunOn(thread_.message_loop(), [] { return true; }));
  EXPECT_EQ(engine_.GetClientLayerTwoInforByConnectionID(kId).connect_count, 1);
  Remove();
}

// Protocol threads report on connections while the engine thread resets, removes and creates them.
TEST_F(LayerTwoEngineTest, ReportsFromOtherThreadsMeetRemovalsAndResetsSafely) {
  constexpr int kTargets = 3;
  constexpr int kRounds = 10;
  const auto id_of = [](int target) { return uint64_t{kDevice} << 32 | (kServer + target); };
  const auto create_all = [&] {
    for (int target = 0; target < kTargets; ++target) {
      const uint64_t id = id_of(target);
      ASSERT_TRUE(WaitUntil([&] {
        return RunOn(thread_.message_loop(), [&] {
          return engine_.createLayerTwoEndPoint(kDevice, id, kDevice, kServer + target) == id;
        });
      }));
      RunOn(thread_.message_loop(), [&] {
        engine_.StartUeClientL2Connect(id, {kDevice, kServer + target, nullptr, nullptr}, "", 0);
      });
    }
  };
  create_all();

  std::atomic<bool> stop = false;
  std::vector<std::thread> reporters;
  for (int target = 0; target < kTargets; ++target) {
    reporters.emplace_back([&, id = id_of(target)] {
      const std::string response = RefreshResponse(kDevice, "token", 5, /*expire_seconds=*/1);
      for (int round = 0; !stop; ++round) {
        engine_.HandleRefreshJWTResp(id, base::AsBytes(response));
        engine_.OnConnectionResultNotify(id, kDevice, 0, -1, false, 10015);
        if (round % 8 == 0) engine_.OnConnectionTimeoutNotify(id, kDevice);
        static_cast<void>(engine_.GetUeIdByConnectionID(TESK_LAYER_2, id));
        // No faster than the engine thread can follow.
        Flush(thread_.message_loop());
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    RunOn(thread_.message_loop(), [&] {
      for (int target = 0; target < kTargets; ++target) {
        engine_.RemoveClientByTargetID(kDevice, kServer + target);
      }
    });
    ASSERT_TRUE(WaitUntil([&] {
      for (int target = 0; target < kTargets; ++target) {
        if (engine_.L2QuicEngine()->GetEndPointAddrById(id_of(target), nullptr, nullptr)) {
          return false;
        }
      }
      return true;
    }));
    create_all();
  }
  stop = true;
  for (std::thread& reporter : reporters) reporter.join();

  RunOn(thread_.message_loop(), [&] { engine_.RemoveClientByHostID(kDevice, kQcEngineClose); });
  EXPECT_TRUE(WaitUntil([&] {
    for (int target = 0; target < kTargets; ++target) {
      if (engine_.GetClientL2InforByTargetId(kServer + target) ||
          engine_.L2QuicEngine()->GetEndPointAddrById(id_of(target), nullptr, nullptr)) {
        return false;
      }
    }
    return true;
  }));
}

// The timer behind a token belongs to the connection's thread, whichever thread starts or stops
// it.
TEST(RefreshTimerTest, RunsAndIsDestroyedOnItsLoopWhicheverThreadHandlesIt) {
  base::Thread connection("connection");
  base::Thread engine("engine");
  ASSERT_TRUE(connection.Start());
  ASSERT_TRUE(engine.Start());
  Collector<base::MessageLoop*> ran;
  const auto task = [&ran] { ran.Add(base::MessageLoop::current()); };

  std::unique_ptr<RefreshTimer> first;
  RunOn(engine.message_loop(), [&] {
    first = std::make_unique<RefreshTimer>(connection.message_loop(),
                                           base::TimeDelta::FromMilliseconds(1), task);
  });
  EXPECT_EQ(ran.Await(1), std::vector{connection.message_loop()});
  RunOn(engine.message_loop(), [&] { first.reset(); });

  // Stopped before its loop has even made it.
  LoopStall stall(connection.message_loop());
  auto second = std::make_unique<RefreshTimer>(connection.message_loop(), base::TimeDelta(), task);
  second.reset();
  stall.Release();
  Flush(connection.message_loop());
  Flush(connection.message_loop());
  EXPECT_EQ(ran.size(), 1u);
}

// Layer-2 addresses hold the id least significant byte first, unlike the socket calls.
TEST(LayerTwoAddressTest, HoldsTheIdLeastSignificantByteFirst) {
  EXPECT_EQ(LayerTwoAddressOf(0x0100000a).ToString(), "10.0.0.1:0");
}

}  // namespace
}  // namespace test
