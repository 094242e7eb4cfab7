// Both negotiators and the packet port's hooks, around an engine that only notes its requests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings/stringprintf.h"
#include "byPassL1/tesk_quic_client_bypass_help.h"
#include "byPassL1/tesk_quic_server_bypass_help.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/lumosocket/port/lumo_socket_low_port.h"
#include "common/util/parameters.h"
#include "support/hex.h"
#include "support/io/loops.h"
#include "support/nodes/node_link.h"

namespace {

using test::FromHex;
using test::RunOn;
using testing::ElementsAre;
using testing::IsEmpty;
using Cfg = LayerOneDirectConnectCfg;
using Client = TeskQuicClientByPassHelp;
using Visitor = LayerOneDirectConnectVisitorInterface;

constexpr uint64_t kConnection = 0x105'00000002;

constexpr char kCheckRequest[] =
    "01000000 03000000 c6336401 439c0000 0a000001 8b130000"
    "409c0000 419c0000 429c0000 88130000 89130000 8a130000";
constexpr char kCheckResponse[] = "00000000 01000000 02000000 cb007102 50c30000 0a000002 70170000";
const Cfg kServerNat{true, 2, {{10, 0, 0, 2}, 6000}, {{203, 0, 113, 2}, 50000}};

Cfg ClientNat(int nat_type, uint16_t detection) {
  return {true,
          nat_type,
          {{10, 0, 0, 1}, static_cast<uint16_t>(5000 + detection)},
          {{198, 51, 100, 1}, static_cast<uint16_t>(40000 + detection)}};
}

std::string Describe(const Cfg& cfg) {
  return std::to_string(cfg.nat_type) + "/" + cfg.self_local_address.ToString() + "/" +
         cfg.self_real_address.ToString();
}

std::string Sent(int type, std::string_view hex) {
  return "send " + std::to_string(type) + " " + test::ToHex(FromHex(hex));
}

// What the engine and the connection were asked, in order.
class Journal {
 public:
  void Note(std::string entry) { entries_.Add(std::move(entry)); }
  std::vector<std::string> Take(size_t count = 0) {
    const std::vector<std::string> all = entries_.Await(taken_ + count);
    return {all.begin() + std::exchange(taken_, all.size()), all.end()};
  }

 private:
  test::Collector<std::string> entries_;
  size_t taken_ = 0;
};

struct Engine final : LayerOneDirectConnectInterface {
  explicit Engine(Journal* notes) : journal(notes) {}

  void SetHostIp(std::string ip) override { host_ip = ip; }
  void SetVistor(LayerOneByPassVisitorInterface* visitor) override { port = visitor; }
  void EnableSocketRx(int, uint64_t id) override {
    EXPECT_EQ(id, kConnection);
    journal->Note("rx");
  }
  void EnableSocketTx(int, uint64_t) override {
    direct = true;
    journal->Note("tx");
  }
  void StopSocket(int) override {
    direct = false;
    journal->Note("stop");
  }
  int send_socket_data(int, TeskLowSocketPriority, const char* data, int len,
                       const net::IPEndPoint&, const net::IPEndPoint&,
                       const base::Callback<void(int)>&) override {
    journal->Note("direct " + std::string(data, len));
    return len;
  }
  void StartNewHoleDetect(int stun_index, int, Visitor*, uint32_t) override {
    journal->Note("detect " + std::to_string(stun_index));
  }
  void StartNewHoleDetectOnHost(int, Visitor*, uint32_t, int) override {}
  bool StartHoleTest(int, Visitor*, int seconds, Cfg self, Cfg remote) override {
    journal->Note("test " + std::to_string(seconds) + " " + Describe(self) + " " +
                  Describe(remote));
    return true;
  }
  bool CanByPassTxData(int) override { return direct; }
  bool CanByPassRxData(int) override { return direct; }
  void ResetSTUNClient() override {}

  Journal* const journal;
  LayerOneByPassVisitorInterface* port = nullptr;
  std::string host_ip;
  bool direct = false;
};

// What both kinds of connection do for their negotiator.
template <typename Interface, typename Negotiator>
class Connection : public Interface, public testing::Test {
 public:
  uint64_t connection_id() const override { return kConnection; }
  LumoSocketLowPort* GetLayerTwoPort() const override { return port_; }
  int GetSocketFd() const override { return fd_; }
  void SendTransferMessage(uint8_t type, const char* data, uint32_t length) override {
    journal_.Note(Sent(type, test::ToHex({data, length})));
  }
  void OnNATNewHoleDone(Cfg cfg) override {
    EXPECT_EQ(base::MessageLoop::current(), loop_);
    help_.OnNATNewHoleDone(cfg);
  }

 protected:
  Connection() {
    logging::SetMinLogLevel(logging::kWarning);
    qc_epoll_module_init({0, 0, 2});
    port_->EnabledLayerOneByPass(engine_);
    port_->CreateUdpDevice(system_.L1LumoSocketBase()->reservedL2DataSocket(1, {}, 1));
    fd_ = port_->create_udp_socket(0, kDirectionDUL);
    loop_ = port_->get_runtime_loop(fd_);
    uint16_t port = 0;
    port_->bind_and_listen(fd_, {}, port);
    port_->bind_fd_ConnectionID(fd_, kConnection, nullptr);
  }

  void TearDown() override { test::Flush(loop_); }

  void Detected(const Cfg& cfg) {
    engine_->port->OnNATNewHoleDone(fd_, this, cfg);
    test::Flush(loop_);
  }

  bool Receive(uint8_t type, std::string_view hex) {
    return RunOn(loop_, [&] { return help_.HandleMessage(type, base::AsBytes(FromHex(hex))); });
  }

  void StopAtPort() {
    port_->StopLayerOneDirectConnect(this);
    help_.Reset();
  }

  Journal journal_;
  TeskQuicSocketSystem& system_ = test::NewSystem(UE_CLIENT_MODE);
  LumoSocketLowPort* const port_ = system_.LumoSocketPort();
  const std::shared_ptr<Engine> engine_ = std::make_shared<Engine>(&journal_);
  int fd_ = 0;
  base::MessageLoop* loop_ = nullptr;
  Negotiator help_{this};
};

class ClientNegotiation : public Connection<ByPassClientIf, Client> {
 protected:
  int GetLayer() const override { return TESK_LAYER_2; }
  void OnHoleTestDone(HoleTestResult) override {}
  void StopLayerOneByPassMode(bool report) override {
    StopAtPort();
    if (report) journal_.Note("reported");
  }
  void SendL1ByPassResultToKry(bool success, uint32_t code) override {
    journal_.Note(base::StringPrintf("result %d %u", success, code));
  }

  void DetectFourTimes(int nat_type) {
    RunOn(loop_, [&] {
      help_.StartNewNATHoleDetect();
      port_->StartLayerOneNATNewHole(this);
    });
    for (uint16_t i = 0; i < 4; ++i) Detected(ClientNat(i == 3 ? nat_type : 1, i));
  }
};

class ServerNegotiation : public Connection<ByPassServerIf, TeskQuicServerByPassHelp> {
 protected:
  void OnHoleTestDone(HoleTestResult result) override { help_.OnHoleTestDone(result); }
  void StopLayerOneByPassMode() override { StopAtPort(); }

  void Tested(HoleTestResult result) {
    engine_->port->OnHoleTestDone(fd_, this, result);
    test::Flush(loop_);
  }

  // Notes "waited" once a hole test that is delayed now would have started.
  void OutwaitTheDelay() {
    loop_->PostDelayedTask(
        FROM_HERE, [this] { journal_.Note("waited"); }, base::TimeDelta::FromMilliseconds(1001));
  }
};

TEST_F(ClientNegotiation, GoesDirectAfterFourDetectionsAndTheServersTest) {
  EXPECT_EQ(engine_->host_ip, "0.0.0.0");
  DetectFourTimes(3);
  EXPECT_THAT(journal_.Take(),
              ElementsAre("detect 0", "detect 1", "detect 2", "detect 3", Sent(10, kCheckRequest)));
  EXPECT_TRUE(Receive(11, kCheckResponse));
  EXPECT_THAT(journal_.Take(),
              ElementsAre("test 5 " + Describe(ClientNat(3, 3)) + " " + Describe(kServerNat),
                          Sent(12, "02000000 05000000")));
  EXPECT_TRUE(Receive(13, "01000000 01000000 03000000 09000000"));
  EXPECT_THAT(journal_.Take(), ElementsAre(Sent(14, "03000000"), "tx", "rx"));
  EXPECT_EQ(help_.GetNatType(), 3);
  EXPECT_EQ(help_.GetRemoteNatType(), 2);

  // Nothing that comes late or twice starts anything.
  Detected(ClientNat(1, 0));
  Receive(11, kCheckResponse);
  Receive(13, "01000000 01000000 03000000 09000000");
  EXPECT_FALSE(Receive(15, "00000000"));
  EXPECT_THAT(journal_.Take(), IsEmpty());
  EXPECT_EQ(help_.status(), Client::kByPassStartSent);

  RunOn(loop_, [&] { port_->send_socket_data(fd_, kPriorityStreamData, "abc", 3, {}, {}, {}); });
  EXPECT_THAT(journal_.Take(), ElementsAre("direct abc"));
}

TEST_F(ClientNegotiation, StopsAtEachFailureAndReportsOnlyItsOwn) {
  DetectFourTimes(0);
  EXPECT_THAT(journal_.Take(), ElementsAre("detect 0", "detect 1", "detect 2", "detect 3", "stop",
                                           "reported", "result 0 0"));
  int sequence = 0;
  for (const char* ability : {"00000000 02000000", "01000000 00000000", "01000000 03000000",
                              "01000000 04000000", "01000000 ffffffff"}) {
    DetectFourTimes(3);
    EXPECT_THAT(journal_.Take().back(),
                testing::StartsWith(base::StringPrintf("send 10 %02x000000", ++sequence)));
    Receive(11, std::string("00000000") + ability + "cb007102 50c30000 0a000002 70170000");
    EXPECT_THAT(journal_.Take(), ElementsAre("stop")) << ability;
    EXPECT_EQ(help_.GetRemoteNatType(), 0);
  }

  DetectFourTimes(3);
  Receive(11, kCheckResponse);
  journal_.Take();
  Receive(13, "01000000 00000000 19000000 00000000");
  EXPECT_THAT(journal_.Take(), ElementsAre("stop"));
  EXPECT_EQ(help_.status(), Client::kIdle);
}

TEST_F(ServerNegotiation, AnswersEachRequestAndBoundsTheTest) {
  EXPECT_TRUE(Receive(10, kCheckRequest));
  Detected(kServerNat);
  EXPECT_THAT(journal_.Take(), ElementsAre("detect 0", Sent(11, kCheckResponse)));

  const auto asked = std::chrono::steady_clock::now();
  Receive(12, "02000000 05000000");
  const std::string ends = Describe(kServerNat) + " " + Describe(ClientNat(3, 3));
  EXPECT_THAT(journal_.Take(1), ElementsAre("test 5 " + ends));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(999));
  Tested({false, 99, 25, 0});
  EXPECT_THAT(journal_.Take(),
              ElementsAre("stop", Sent(13, "01000000 00000000 19000000 00000000")));

  Receive(12, "03000000 ffffffff");
  EXPECT_THAT(journal_.Take(1), ElementsAre("test 60 " + ends));
  Tested({true, 99, 3, 9});
  Receive(14, "07000000");
  Receive(15, "08000000");
  EXPECT_THAT(journal_.Take(),
              ElementsAre("rx", Sent(13, "02000000 01000000 03000000 09000000"), "tx", "stop"));
  Detected({});
  EXPECT_THAT(journal_.Take(), ElementsAre(Sent(11, std::string(56, '0'))));
}

// The peer names whom the test probes; asking again must not keep the probes going.
TEST_F(ServerNegotiation, ARepeatedHoleRequestNeitherRestartsNorAddsATest) {
  Receive(10, kCheckRequest);
  Detected(kServerNat);
  journal_.Take(2);
  const std::string test = "test 5 " + Describe(kServerNat) + " " + Describe(ClientNat(3, 3));
  Receive(12, "02000000 05000000");
  Receive(12, "03000000 05000000");
  EXPECT_THAT(journal_.Take(1), ElementsAre(test));
  Receive(12, "04000000 3c000000");
  Receive(10, kCheckRequest);
  Receive(12, "05000000 3c000000");
  OutwaitTheDelay();
  EXPECT_THAT(journal_.Take(2), ElementsAre("detect 0", "waited"));

  // Once the test has ended, or the bypass has stopped, another may run.
  Tested({true, 99, 3, 9});
  EXPECT_THAT(journal_.Take(2), ElementsAre("rx", Sent(13, "01000000 01000000 03000000 09000000")));
  Receive(12, "06000000 05000000");
  EXPECT_THAT(journal_.Take(1), ElementsAre(test));
  RunOn(loop_, [&] {
    StopLayerOneByPassMode();
    Receive(12, "07000000 05000000");
  });
  EXPECT_THAT(journal_.Take(2), ElementsAre("stop", test));
}

TEST_F(ServerNegotiation, RefusesAnswersAndWrongLengths) {
  for (const auto& [type, size] : {std::pair{10, 48}, {12, 8}, {14, 4}, {15, 4}}) {
    for (const int length : {0, size - 1, size + 1, size + 4}) {
      EXPECT_FALSE(Receive(type, std::string(2 * length, '0'))) << type << " " << length;
    }
  }
  EXPECT_FALSE(Receive(11, kCheckResponse));
  EXPECT_THAT(journal_.Take(), IsEmpty());
}

TEST_F(ServerNegotiation, NothingReachesAConnectionThatHasStoppedOrClosed) {
  RunOn(loop_, [&] {
    Receive(12, "02000000 05000000");
    StopLayerOneByPassMode();
  });
  OutwaitTheDelay();
  EXPECT_THAT(journal_.Take(2), ElementsAre("stop", "waited"));

  RunOn(loop_, [&] {
    Receive(12, "03000000 05000000");
    port_->close_socket(fd_);
  });
  Detected(kServerNat);
  Tested({true, 99, 3, 9});
  OutwaitTheDelay();
  EXPECT_THAT(journal_.Take(1), ElementsAre("waited"));
}

TEST_F(ServerNegotiation, DirectPacketsEnterTheReceivePath) {
  const SocketEventCallback read = [](int fd, const net::IPEndPoint&, int, void* argument) {
    auto& self = *static_cast<decltype(this)>(argument);
    char buffer[udpPacket::kBufferSize];
    int length = 0;
    net::IPEndPoint peer;
    self.port_->read_socket_data(fd, buffer, length, peer);
    self.journal_.Note(std::string(buffer, length));
  };
  port_->register_event_callback(fd_, this, false, read);
  const std::string bytes = FromHex("0c 02000000 05010000 aabb");
  L2PacketList packets;
  packets.push_back(std::make_unique<udpPacket>());
  packets[0]->length = bytes.copy(packets[0]->buffer(), bytes.size());
  engine_->port->OnL2ByPassDataIn(fd_, std::move(packets));
  EXPECT_THAT(journal_.Take(1), ElementsAre(bytes));
}

TEST(ByPassEngine, OutlivesItsPort) {
  param_enable_statistic.set(0);  // The statistics never forget a reporter.
  Journal journal;
  const auto first = std::make_shared<Engine>(&journal);
  const auto second = std::make_shared<Engine>(&journal);
  LumoSocketLowPort().EnabledLayerOneByPass(first);
  LumoSocketLowPort().EnabledLayerOneByPass(second);
  EXPECT_EQ(first->port, nullptr);
  EXPECT_EQ(GetLayerOneDirectConnectInterface(), first);
  EXPECT_EQ(GetLayerOneDirectConnectInterface(), second);
  EXPECT_EQ(GetLayerOneDirectConnectInterface(), nullptr);
}

}  // namespace
