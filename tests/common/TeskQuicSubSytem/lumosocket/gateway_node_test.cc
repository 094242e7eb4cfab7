// A gateway's node between a client's streams and a real link to a scripted relay.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "base/log_rate_limiter.h"
#include "base/message_loop/message_loop.h"
#include "base/synchronization/waitable_event.h"
#include "common/TeskEpollSubSystem/epoll_loop_thread_pool.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/gateway_socket_system.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/ctrl_indication_handle_dispatch.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_data_req_socket.h"
#include "common/TeskQuicSubSytem/qc_module.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay_ctrl.h"
#include "common/util/module_threads.h"
#include "common/util/parameters.h"
#include "support/child_process.h"
#include "support/hex.h"
#include "support/io/loopback.h"
#include "support/log_capture.h"
#include "support/nodes/node_link.h"
#include "support/relay/scripted_relay.h"
#include "support/run_on_loop.h"
#include "support/wait.h"

namespace {

namespace relay_type = test::relay_type;
using test::Frame;
using test::FromHex;
using testing::ElementsAre;
using Strings = std::vector<std::string>;

// The flags and the connection id of a layer-2 packet from host 0x105 to host 2.
std::string Packet(std::string_view payload, std::string_view sender = "05010000") {
  return FromHex("0c 02000000") + FromHex(sender) + std::string(payload);
}

std::string Indication(uint8_t type, const std::string& data,
                       std::string_view sender = "05010000") {
  const size_t length = 9 + data.size();
  return std::string{static_cast<char>(length & 0xff), static_cast<char>(length >> 8)} +
         FromHex("02000000") + FromHex(sender) + static_cast<char>(type) + data;
}

class GatewayNode : public testing::Test {
 protected:
  void Start(TESK_SOCKET_WORK_MODE mode = FRONT_GATEWAY_MODE,
             uint64_t connection_id = uint64_t{0x105} << 32) {
    relay_.SetVersion(relay_type::kNotify, 1);
    relay_.UseForThisProcess();
    qc_module_init(mode);
    tesk_module_thread_init();
    qc_epoll_module_init({.total = 1});
    port_ = test::FreePort();
    if (mode == FRONT_GATEWAY_MODE) {
      qc_create_front_gate_way("127.0.0.1", port_);
      registry_ = QuicTeskFrontGWSystem::GetInstance()->L1LumoSocketBase();
    } else {
      qc_create_back_gate_way("127.0.0.1", port_);
      registry_ = QuicTeskBackGWSystem::GetInstance()->L1LumoSocketBase();
    }
    registry_->createSeverLumoNode(connection_id, 0x105, {}, {});
    node_ = registry_->getLumoSocketbyQuicConnectionID(connection_id);
    Reconnect();
  }

  void Reconnect() { link_.emplace(*registry_, node_->getQuicConnectionId()); }

  void EnableForwarding() {
    node_->getL2DataReqSocket(kPriorityStreamData)->EnabledSendDataToRelay();
    node_->getL2DataReqSocket(kPriorityDatagramData)->EnabledSendDataToRelay();
  }

  // All messages of the type, once there are `count`. The link keeps their order, so whatever was
  // sent before the last one and is not among them has been dropped.
  Strings Relayed(uint8_t type, size_t count) {
    loop_.RunUntilIdle();
    EXPECT_TRUE(relay_.WaitFor(type, count));
    Strings messages;
    for (const test::RelayMessage& message : relay_.Received(type)) {
      messages.push_back(message.bytes);
    }
    return messages;
  }

  // First packets of strangers until the budget of their lines has refused one. Its clock stands
  // still, so that the budget stays spent.
  bool SpendTheStrangersBudget() {
    base::LogBudget& budget = base::LogBudget::Shared();
    budget.SetForTesting(base::LogBudget::kBytesPerSecond, [] { return uint32_t{0xffff'fff0}; });
    const test::UdpPeer stranger;
    uint64_t id = 0x7000'0000'0000'0001;
    return test::WaitUntil([&] {
      stranger.Send(test::Loopback(port_), test::Datagram(id += 0x1'0000'0000, "junk"));
      return budget.refused() != 0;
    });
  }

  // Lets the add-multi-host request that the server endpoint holds, if any, come back, with the
  // node gone, so that it starts no other and nothing of it reaches this loop after the test.
  void EndAddMultiHostRequests() {
    for (base::MessageLoop* loop : net::EpollLoopThreadPool::GetInstance()->getMessageLoopPool()) {
      test::RunOn(loop, [] {});
    }
    link_.reset();
    loop_.RunUntilIdle();
  }

  static std::string StreamMessage(const std::string& frame, uint32_t source = 0x105) {
    return test::RelayStream(2, source, frame);
  }

  base::MessageLoop loop_;
  test::ScriptedRelay relay_;
  uint16_t port_ = 0;
  lumoSocketBase* registry_ = nullptr;
  lumoSocketNode* node_ = nullptr;
  std::optional<test::NodeLink> link_;
};

TEST_F(GatewayNode, ForwardsWholeFramesAsStreamDataAndAsDatagrams) {
  Start();
  EnableForwarding();
  const std::string frame = FromHex("6c00cdab 01000000") + Packet(std::string(91, 'p'));
  const std::string longest = Frame(Packet(std::string(2895, 'q')), 9);
  link_->Arrive(3, frame + longest);
  link_->Arrive(7, frame);
  EXPECT_THAT(Relayed(relay_type::kStream, 2),
              ElementsAre(FromHex("01060074 00000002 00000105") + frame, StreamMessage(longest)));
  EXPECT_THAT(Relayed(relay_type::kDatagram, 1),
              ElementsAre(FromHex("01070078 00000002 00000105 01000000") + frame));
}

TEST_F(GatewayNode, ForwardsTheSameFramesHoweverTheBytesAreCut) {
  Start();
  EnableForwarding();
  const std::string frames[] = {Frame(Packet("first")), Frame(Packet(""), 2),
                                Frame(Packet("third"), 3)};
  const std::string bytes = frames[0] + frames[1] + frames[2];
  Strings expected;
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    link_->Arrive(3, bytes.substr(0, cut));
    link_->Arrive(3, bytes.substr(cut));
    for (const std::string& frame : frames) expected.push_back(StreamMessage(frame));
  }
  for (const char byte : bytes) link_->Arrive(3, {&byte, 1});
  for (const std::string& frame : frames) expected.push_back(StreamMessage(frame));
  EXPECT_EQ(Relayed(relay_type::kStream, expected.size()), expected);
}

TEST_F(GatewayNode, FramesWaitInTheStreamUntilTheRelayKnowsTheHost) {
  Start();
  const std::string first = Frame(Packet("first")), second = Frame(Packet("second"), 2);
  link_->Arrive(3, first + second);
  EXPECT_EQ(link_->Unread(3), first.size() + second.size());
  EnableForwarding();
  EXPECT_THAT(Relayed(relay_type::kStream, 2),
              ElementsAre(StreamMessage(first), StreamMessage(second)));

  Reconnect();
  link_->Arrive(3, first);
  EXPECT_EQ(link_->Unread(3), first.size());
}

TEST_F(GatewayNode, DropsFramesThatItCannotVouchFor) {
  Start();
  EnableForwarding();
  const std::string good = Frame(Packet("")), from_slave = Frame(Packet("", "05010070"));
  link_->Arrive(3, Frame(Packet("forged", "06010000")) + Frame(Packet("forged", "05010080")) +
                       Frame(Packet("").substr(0, 8)) + Frame("x") + from_slave);
  link_->ArriveAtOnce(3, FromHex("1100ceab 01000000") + std::string(5000, 'x') + good);
  param_relay_enabled.set(0);
  link_->Arrive(3, Frame(Packet("no relay")));
  param_relay_enabled.set(1);
  link_->Arrive(3, good);
  EXPECT_THAT(Relayed(relay_type::kStream, 2),
              ElementsAre(StreamMessage(from_slave, 0x7000'0105), StreamMessage(good)));
  EXPECT_EQ(node_->getL2DataReqSocket(kPriorityStreamData)->forged_frames(), 2u);
}

TEST_F(GatewayNode, TheBackGatewayNamesTheSenderItselfAndNeedsNoRegistration) {
  Start(BACK_GATEWAY_MODE, uint64_t{0x0501'0020} << 32);
  Reconnect();
  const std::string frame = Frame(FromHex("0c 05010000 02000000"));
  link_->Arrive(3, Frame("short") + frame);
  EXPECT_THAT(Relayed(relay_type::kStream, 1), ElementsAre(StreamMessage(frame)));

  link_->Arrive(2, Indication(0x44, "swapped", "00000105") + Indication(0x44, "own"));
  EXPECT_THAT(Relayed(relay_type::kControl, 1),
              ElementsAre(test::RelayControl(2, 0x105, 0x44, "own")));
}

// A restart indication asks a device to drop its layer-2 connection, so a gateway passes it on only
// in the name of the host whose connection it came in on: of the app server to its back gateway,
// and never of a device that names an app server to its front gateway.
TEST_F(GatewayNode, TheBackGatewayPassesARestartIndicationOnlyInTheAppServersOwnName) {
  Start(BACK_GATEWAY_MODE, uint64_t{0x0501'0000} << 32);
  const std::string id = FromHex("06020000 05010000");
  link_->Arrive(2, Indication(0x47, id, "06010000") + Indication(0x47, id, "05010010") +
                       Indication(0x47, id, "06020000") + Indication(0x47, id));
  EXPECT_THAT(Relayed(relay_type::kControl, 2),
              ElementsAre(test::RelayControl(2, 0x10000105, 0x47, id),
                          test::RelayControl(2, 0x105, 0x47, id)));
}

TEST_F(GatewayNode, TheFrontGatewayDropsARestartIndicationThatADeviceSendsInAnotherName) {
  Start();
  const std::string id = FromHex("06020000 05010000");
  link_->Arrive(2, Indication(0x47, id, "06020000") + Indication(0x47, id));
  EXPECT_THAT(Relayed(relay_type::kControl, 1),
              ElementsAre(test::RelayControl(2, 0x105, 0x47, id)));
}

// An app server must not put frames into the connections of another with their devices.
TEST_F(GatewayNode, TheBackGatewayDropsFramesInTheNameOfAnotherAppServer) {
  Start(BACK_GATEWAY_MODE, uint64_t{0x0501'0020} << 32);
  Reconnect();
  test::LogCapture log;
  const std::string own = Frame(FromHex("0c 05010000 02000000"));
  const std::string own_link = Frame(FromHex("0c 05010010 03000000"), 2);
  link_->Arrive(3, Frame(FromHex("0c 06010000 02000000")) + own +
                       Frame(FromHex("0c 05010001 02000000")) + own_link);
  link_->Arrive(7, Frame(FromHex("0c 06010000 02000000")));
  EXPECT_THAT(Relayed(relay_type::kStream, 2),
              ElementsAre(StreamMessage(own), test::RelayStream(3, 0x105, own_link)));
  EXPECT_EQ(node_->getL2DataReqSocket(kPriorityStreamData)->forged_frames(), 2u);
  EXPECT_EQ(node_->getL2DataReqSocket(kPriorityDatagramData)->forged_frames(), 1u);
  EXPECT_EQ(log.Count("drop packet that names another sender"), 3);
}

// The strangers' budget of log lines is spent by strangers alone: a host's forged frame is still
// written, after a flood of first packets has filled the budget of the second.
TEST_F(GatewayNode, AFloodOfStrangersHidesNoLineOfAForgedFrame) {
  Start(BACK_GATEWAY_MODE, uint64_t{0x0501'0020} << 32);
  Reconnect();
  test::LogCapture log;
  ASSERT_TRUE(SpendTheStrangersBudget());

  // A forged frame as stream data and as a datagram, and an indication in another host's name.
  const std::string own = Frame(FromHex("0c 05010000 02000000"));
  const std::string forged = Frame(FromHex("0c 06010000 02000000"));
  link_->Arrive(3, forged + own);
  link_->Arrive(7, forged);
  link_->Arrive(2, Indication(0x44, "swapped", "00000105") + Indication(0x44, "own"));
  EXPECT_THAT(Relayed(relay_type::kStream, 1), ElementsAre(StreamMessage(own)));
  EXPECT_THAT(Relayed(relay_type::kControl, 1),
              ElementsAre(test::RelayControl(2, 0x105, 0x44, "own")));
  EXPECT_EQ(node_->getL2DataReqSocket(kPriorityStreamData)->forged_frames(), 1u);
  EXPECT_EQ(node_->getL2DataReqSocket(kPriorityDatagramData)->forged_frames(), 1u);
  EXPECT_EQ(log.Count("drop packet that names another sender"), 2);
  EXPECT_EQ(log.Count("accessLog Indication: drop indication"), 1);
}

// The same holds for what the relay link writes: an indication and a datagram for a host that the
// gateway does not know are still said once the strangers have spent the budget.
TEST_F(GatewayNode, AFloodOfStrangersHidesNoLineOfTheRelayLink) {
  Start(BACK_GATEWAY_MODE, uint64_t{0x0501'0020} << 32);
  test::LogCapture log;
  ASSERT_TRUE(SpendTheStrangersBudget());

  ASSERT_TRUE(relay_.WaitFor(relay_type::kGateway));
  relay_.Send(test::RelayControl(0x999, 0x105, 0x40, "x") + test::RelayDatagram(0x999, 0x105, "y"));
  EXPECT_TRUE(test::WaitUntil([&] {
    loop_.RunUntilIdle();
    return log.Count("OnRelayControlIndication error host_id: 0x999") == 1 &&
           log.Count("host_id: 0x999 not found in host_node_map") == 1;
  }));
}

// Flow control holds the client back, and nothing is lost.
TEST_F(GatewayNode, FramesStayInTheirStreamsWhileTheRelayLinkIsBackedUpAndTheOtherStreamsFlow) {
  param_relay_backlog_high_water.set(64 * 1024);
  param_relay_backlog_low_water.set(16 * 1024);
  Start();
  EnableForwarding();
  // More than the socket buffers of both ends hold, from this thread, as other hosts' frames.
  relay_.LimitReading(0);
  constexpr int kFiller = 200;
  const std::string filler(60'000, 'f');
  for (int i = 0; i < kFiller; ++i) {
    node_->GetQuicEngine()->Relay()->sendStream(0x777, 2, filler.data(), filler.size());
  }
  loop_.RunUntilIdle();

  Strings expected;
  std::string frames;
  for (uint32_t i = 1; i <= 10; ++i) {
    frames += Frame(Packet(std::string(2000, static_cast<char>('a' + i))), i);
    expected.push_back(StreamMessage(frames.substr(frames.size() - 2017)));
  }
  const std::string datagram = Frame(Packet("datagram"));
  link_->Arrive(3, frames);
  link_->Arrive(7, datagram);
  const std::string indication = Indication(0x44, "abc");
  link_->Arrive(2, indication);
  EXPECT_EQ(link_->Unread(3), frames.size());
  EXPECT_EQ(link_->Unread(7), datagram.size());
  EXPECT_EQ(link_->Unread(2), indication.size());

  relay_.LimitReading(std::nullopt);
  ASSERT_TRUE(test::WaitUntil([&] {
    loop_.RunUntilIdle();
    return relay_.Count(relay_type::kStream) >= kFiller + expected.size() &&
           relay_.Count(relay_type::kDatagram) >= 1;
  }));
  Strings relayed;
  for (const std::string& message : Relayed(relay_type::kStream, kFiller + expected.size())) {
    if (message.substr(8, 4) == FromHex("00000105")) relayed.push_back(message);
  }
  EXPECT_EQ(relayed, expected);
  EXPECT_THAT(Relayed(relay_type::kControl, 1),
              ElementsAre(FromHex("0116000c 00000002 00000105 44 616263")));
  EXPECT_EQ(link_->Unread(3), 0u);
  EXPECT_EQ(link_->Unread(7), 0u);
  EXPECT_EQ(link_->Unread(2), 0u);
}

// Records that wait in stream 2 for the relay must not keep the connection's window shut. A device
// that has spent the whole window on stream 2 still gets a protocol message through on stream 10.
TEST_F(GatewayNode, IndicationsThatWaitForTheRelayGiveTheConnectionsWindowBack) {
  param_relay_backlog_high_water.set(64 * 1024);
  param_relay_backlog_low_water.set(16 * 1024);
  Start();
  relay_.LimitReading(0);
  const std::string filler(60'000, 'f');
  for (int i = 0; i < 200; ++i) {
    node_->GetQuicEngine()->Relay()->sendStream(0x777, 2, filler.data(), filler.size());
  }
  loop_.RunUntilIdle();

  // Records of 1,024 bytes, as many as the connection's window of 4 MiB holds.
  const std::string record = Indication(0x44, std::string(1024 - 11, 'i'));
  std::string records;
  while (records.size() < (size_t{4} << 20)) records += record;
  link_->Arrive(2, records);
  ASSERT_GT(link_->Unread(2), records.size() / 2);
  const std::string message = FromHex("db050000 ab010107") + std::string(1499, 'm');
  link_->Arrive(10, message);
  EXPECT_FALSE(link_->peer().stream(10)->HasBufferedData());
  ASSERT_NE(link_->session().FindDataStream(10), nullptr);
  EXPECT_EQ(link_->session().FindDataStream(10)->flow_controller()->highest_received_byte_offset(),
            message.size());
}

// Nor must add-multi-host requests that wait in stream 2 for the server endpoint, which takes one
// at a time: a device that has spent the whole window on them, while the endpoint's loop is busy,
// still gets a protocol message through on stream 10.
TEST_F(GatewayNode, AddMultiHostRequestsThatWaitForTheEndpointGiveTheConnectionsWindowBack) {
  Start();
  base::WaitableEvent busy(/*manual_reset=*/true, /*initially_signaled=*/false);
  for (base::MessageLoop* loop : net::EpollLoopThreadPool::GetInstance()->getMessageLoopPool()) {
    loop->PostTask(FROM_HERE, [&busy] { busy.Wait(); });
  }
  const std::string request = Indication(0x42, FromHex("05010000 01000000 01020000 00000000"));
  std::string requests;
  while (requests.size() < (size_t{4} << 20)) requests += request;
  link_->Arrive(2, requests);
  ASSERT_GT(link_->Unread(2), requests.size() / 2);
  const std::string message = FromHex("db050000 ab010107") + std::string(1499, 'm');
  link_->Arrive(10, message);
  EXPECT_FALSE(link_->peer().stream(10)->HasBufferedData());
  auto* const stream = link_->session().FindDataStream(10);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->flow_controller()->highest_received_byte_offset(), message.size());
  busy.Signal();
  EndAddMultiHostRequests();
}

// Every add-multi-host request costs the server endpoint's dispatch loop a task and the device's
// control stream an answer. A connection has one request at the endpoint at a time; the rest wait
// in the stream, where flow control holds the device back.
TEST_F(GatewayNode, AddMultiHostRequestsGoToTheEndpointOneAtATime) {
  Start();
  const std::string request = Indication(0x42, FromHex("05010000 01000000 01020000 00000000"));
  constexpr int kRequests = 100;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += request;

  // The endpoint's loop is busy.
  base::WaitableEvent busy(/*manual_reset=*/true, /*initially_signaled=*/false);
  for (base::MessageLoop* loop : net::EpollLoopThreadPool::GetInstance()->getMessageLoopPool()) {
    loop->PostTask(FROM_HERE, [&busy] { busy.Wait(); });
  }
  link_->Arrive(2, requests);
  EXPECT_EQ(link_->Unread(2), (kRequests - 1) * request.size());
  busy.Signal();
  EXPECT_TRUE(test::WaitUntil([&] {
    loop_.RunUntilIdle();
    return link_->Unread(2) == 0;
  }));
  EndAddMultiHostRequests();
}

// Nor do their answers pile up in the control stream of a device that reads nothing: while the
// stream holds what the device's window does not take, the next request waits in the stream, where
// flow control holds the device back, and goes to the endpoint once the device has read.
TEST_F(GatewayNode, AddMultiHostRequestsWaitWhileTheControlStreamHoldsWhatTheDeviceLeftUnread) {
  Start();
  // The device opens the stream with another host's plan, which gets no answer.
  link_->Arrive(2, Indication(0x42, FromHex("06020000 01000000 01020000 00000000")));
  link_->peer().stream(2)->reads = false;
  CtrlIndicationHandleDispatch* const control = node_->getCtrlIndicationReqSocket();
  const std::string filler(1000, 'f');
  for (size_t sent = 0; sent <= 4 * test::NodeLink::kSendWindow; sent += filler.size()) {
    control->SendCtrlToPeer(0x105, 0x105, static_cast<TESK_CONTROL_INDICATION_TYPE>(0x44),
                            filler.data(), filler.size());
  }
  net::TeskQuicDataStream* const stream = link_->session().FindDataStream(2);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->HasBufferedData());

  const std::string request = Indication(0x42, FromHex("05010000 01000000 01020000 00000000"));
  constexpr int kRequests = 10;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += request;
  link_->Arrive(2, requests);
  EXPECT_TRUE(stream->HasBufferedData());
  EXPECT_EQ(link_->Unread(2), requests.size());

  EXPECT_TRUE(test::WaitUntil([&] {
    link_->TakeSent(2);
    return link_->Unread(2) == 0;
  }));
  EndAddMultiHostRequests();
}

// A host may write indications for other hosts faster than the relay takes them. Past the
// high-water mark its stream is read no further, so that flow control holds the host back, and
// each record and the request that carries it count against the mark until the link has taken it.
// The mark holds however the host's records reach the gateway: a notify message, which the
// protocol thread queues itself, and records cut across arrivals, which the stream collects whole
// before it asks whether they may go.
struct HeldIndicationCase {
  const char* name;
  uint8_t type;
  bool cut;
};

class GatewayNodeHeldIndications : public GatewayNode,
                                   public testing::WithParamInterface<HeldIndicationCase> {
 protected:
  static constexpr size_t kHighWater = 64 * 1024;
  static constexpr size_t kDataSize = 1000;
  static constexpr int kRecords = 10 * kHighWater / kDataSize;

  // The relay reads nothing, and the link is full of what the relay thread sent itself.
  TeskRelayCtrl* StartWithTheLinkFull() {
    param_relay_backlog_high_water.set(kHighWater);
    param_relay_backlog_low_water.set(kHighWater / 4);
    Start();
    relay_.SetRecordData(false);
    TeskRelayCtrl* const ctrl = node_->GetQuicEngine()->Relay()->GetRelayCtrl();
    relay_.LimitReading(0);
    const std::string filler(60'000, 'f');
    test::RunOn(TeskRelayCtrl::GetCtrlThreadMain(), [&] {
      for (int i = 0; i < 200; ++i) ctrl->SendData(0x777, 2, filler.data(), filler.size());
    });
    return ctrl;
  }

  bool notify() const { return GetParam().type == 0x51; }

  // The most that one record adds to the backlog while it waits for the link: its relay message,
  // whose head is 16 bytes for a notify message of one item and 13 for an indication, and the room
  // that its list may take for it.
  size_t ChargeOfOne() const {
    return RelaySendQueue::CostOf((notify() ? 4 + 16 : 13) + kDataSize) +
           RelaySendQueue::ListCostOf(MAX_PACKET_NUM_PER_LIST);
  }

  // A host's record with the data, and the relay message that it becomes.
  std::pair<std::string, std::string> RecordAndMessage(const std::string& data,
                                                       uint32_t host = 0x105) const {
    const auto little = [](uint32_t value, size_t bytes) {
      std::string text;
      for (size_t i = 0; i < bytes; ++i) text += static_cast<char>(value >> (8 * i));
      return text;
    };
    const auto big = [](uint32_t value, size_t bytes) {
      std::string text;
      for (size_t i = bytes; i > 0; --i) text += static_cast<char>(value >> (8 * (i - 1)));
      return text;
    };
    const std::string sender = test::ToHex(little(host, 4));
    if (!notify()) {
      return {Indication(GetParam().type, data, sender),
              test::RelayControl(2, host, GetParam().type, data)};
    }
    const uint32_t total = 16 + kDataSize;
    return {Indication(0x51,
                       little(host, 4) + FromHex("01000000") + little(total, 4) + FromHex("0700") +
                           little(kDataSize, 2) + data,
                       sender),
            FromHex("012d") + big(total, 2) + big(host, 4) + FromHex("00000001 0000") +
                big(total, 2) + FromHex("0007") + big(kDataSize, 2) + data};
  }

  // Writes a host's record, whole or cut in two, and returns its size.
  size_t Write(test::NodeLink& link, Strings& expected, uint32_t host = 0x105) {
    std::string data = std::to_string(expected.size()) + std::string(kDataSize, '.');
    data.resize(kDataSize);
    auto [record, message] = RecordAndMessage(data, host);
    expected.push_back(std::move(message));
    if (GetParam().cut) {
      link.Arrive(2, record.substr(0, record.size() / 2));
      link.Arrive(2, record.substr(record.size() / 2));
    } else {
      link.Arrive(2, record);
    }
    return record.size();
  }

  // Writes kRecords records and returns their size.
  size_t Flood(Strings& expected) {
    size_t size = 0;
    for (int i = 0; i < kRecords; ++i) size += Write(*link_, expected);
    return size;
  }
};

TEST_P(GatewayNodeHeldIndications, PassTheHighWaterMarkByOneRecordAtMostAndAllGoOnceTheRelayReads) {
  TeskRelayCtrl* const ctrl = StartWithTheLinkFull();
  const uint8_t relayed_type = notify() ? relay_type::kNotify : relay_type::kControl;
  Strings expected;
  const size_t first = Flood(expected);
  const size_t held = ctrl->CurrentSendBacklog();
  EXPECT_GT(held, kHighWater);
  EXPECT_LE(held, kHighWater + ChargeOfOne());
  const size_t unread = link_->Unread(2);
  EXPECT_GT(unread, first / 2);
  // More of them, and a request that is not for the relay, all wait behind the first that waits.
  const size_t second = Flood(expected);
  const std::string request = Indication(0x42, FromHex("05010000 02000000"));
  link_->Arrive(2, request);
  EXPECT_EQ(ctrl->CurrentSendBacklog(), held);
  EXPECT_EQ(link_->Unread(2), unread + second + request.size());

  relay_.LimitReading(std::nullopt);
  Flood(expected);
  ASSERT_TRUE(test::WaitUntil([&] {
    loop_.RunUntilIdle();
    return relay_.Count(relayed_type) >= expected.size() && link_->Unread(2) == 0;
  }));
  EXPECT_EQ(Relayed(relayed_type, expected.size()), expected);
  EXPECT_TRUE(test::WaitUntil([&] {
    loop_.RunUntilIdle();
    return ctrl->CurrentSendBacklog() == 0;
  }));
}

// The backlog is the thread's: past the mark a second device on the thread waits too, so that two
// devices together pass it by one record at most, and each keeps its unsent records.
TEST_P(GatewayNodeHeldIndications, TwoDevicesOnOneThreadPassTheMarkByOneRecordBetweenThem) {
  TeskRelayCtrl* const ctrl = StartWithTheLinkFull();
  constexpr uint64_t kOther = uint64_t{0x106} << 32;
  registry_->createSeverLumoNode(kOther, 0x106, {}, {});
  test::NodeLink other(*registry_, kOther);
  const uint8_t relayed_type = notify() ? relay_type::kNotify : relay_type::kControl;

  Strings expected, expected_other;
  size_t written = 0, written_other = 0, most = 0;
  for (int i = 0; i < kRecords; ++i) {
    written += Write(*link_, expected);
    written_other += Write(other, expected_other, 0x106);
    most = std::max(most, ctrl->CurrentSendBacklog());
  }
  EXPECT_GT(most, kHighWater);
  EXPECT_LE(most, kHighWater + ChargeOfOne());
  const size_t unread = link_->Unread(2);
  const size_t unread_other = other.Unread(2);
  EXPECT_GT(unread, written / 2);
  EXPECT_GT(unread_other, written_other / 2);
  relay_.LimitReading(std::nullopt);
  ASSERT_TRUE(test::WaitUntil([&] {
    loop_.RunUntilIdle();
    return link_->Unread(2) == 0 && other.Unread(2) == 0 &&
           relay_.Count(relayed_type) >= 2 * expected.size();
  }));
  Strings relayed, relayed_other;
  for (const std::string& message : Relayed(relayed_type, 2 * expected.size())) {
    const bool from_other =
        message.find(notify() ? FromHex("00000106 00000001") : FromHex("00000002 00000106")) == 4;
    (from_other ? relayed_other : relayed).push_back(message);
  }
  EXPECT_EQ(relayed, expected);
  EXPECT_EQ(relayed_other, expected_other);
}

// A relay that reads, only slowly, makes the stream pause and resume again and again; at no point
// does the backlog pass the mark by more than a record, and nothing is lost or reordered.
TEST_P(GatewayNodeHeldIndications, ARelayThatReadsSlowlyHoldsTheBacklogAtTheMarkAndLosesNothing) {
  TeskRelayCtrl* const ctrl = StartWithTheLinkFull();
  const uint8_t relayed_type = notify() ? relay_type::kNotify : relay_type::kControl;
  relay_.LimitReading(64 * 1024);

  Strings expected;
  size_t most = 0;
  bool waited = false;
  for (int i = 0; i < 3 * kRecords; ++i) {
    Write(*link_, expected);
    most = std::max(most, ctrl->CurrentSendBacklog());
    waited = waited || link_->Unread(2) != 0;
    if (i % 16 == 0) loop_.RunUntilIdle();
  }
  EXPECT_TRUE(waited);
  EXPECT_LE(most, kHighWater + ChargeOfOne());
  ASSERT_TRUE(test::WaitUntil([&] {
    loop_.RunUntilIdle();
    most = std::max(most, ctrl->CurrentSendBacklog());
    return relay_.Count(relayed_type) >= expected.size() && link_->Unread(2) == 0;
  }));
  EXPECT_LE(most, kHighWater + ChargeOfOne());
  EXPECT_EQ(Relayed(relayed_type, expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(, GatewayNodeHeldIndications,
                         testing::Values(HeldIndicationCase{"Control", 0x44, false},
                                         HeldIndicationCase{"ControlCut", 0x44, true},
                                         HeldIndicationCase{"Notify", 0x51, false},
                                         HeldIndicationCase{"NotifyCut", 0x51, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GatewayNode, PassesIndicationsWithDataFromTheirTrueSenderToTheRelay) {
  Start();
  link_->Arrive(2, Indication(0x44, "forged", "06010000") + Indication(0x44, "") +
                       Indication(0x44, "abc") + Indication(0x99, "z", "05010010"));
  EXPECT_THAT(Relayed(relay_type::kControl, 2),
              ElementsAre(FromHex("0116000c 00000002 00000105 44 616263"),
                          FromHex("0116000a 00000002 10000105 99 7a")));
}

TEST_F(GatewayNode, PassesOnlyConsistentNotifyMessages) {
  Start();
  for (const char* payload : {
           "",
           "05010000 00000000",
           "06010000 01000000 12000000 0700 0200 6162",  // Another sender.
           "05010000 01000000 13000000 0700 0200 6162",  // A wrong total.
           "05010000 02000000 12000000 0700 0200 6162",  // A missing item.
           "05010000 00000000 12000000 0700 0200 6162",  // A surplus item.
           "05010000 01000000 12000000 0700 ffff 6162",  // An item that overruns.
           "05010000 01000000 12000000 0700 0200 6f6b",
       }) {
    link_->Arrive(2, Indication(0x51, FromHex(payload)));
  }
  EXPECT_THAT(Relayed(relay_type::kNotify, 1),
              ElementsAre(FromHex("012d0012 00000105 00000001 00000012 0007 0002 6f6b")));
  EXPECT_EQ(relay_.Count(relay_type::kControl), 0u);
}

TEST_F(GatewayNode, HandsAHostsOwnMultiHostRequestsToTheEndpoint) {
  Start();
  const test::LogCapture log;
  link_->Arrive(2, Indication(0x42, FromHex("06010000 01000000")) + Indication(0x42, "") +
                       Indication(0x42, FromHex("05010000 02000000") + std::string(12, 1)) +
                       Indication(0x42, FromHex("05010000 03")));
  // The channel hands them over one at a time, from its own loop.
  ASSERT_TRUE(test::WaitUntil([&] {
    loop_.RunUntilIdle();
    return log.Count("slave_count=3") == 1;
  }));
  EXPECT_EQ(log.Count("HandleAddMultiHostReq host_id: 0x105"), 2);
  EXPECT_EQ(log.Count("slave_count="), 2);
}

TEST_F(GatewayNode, IgnoresStreamsThatItDoesNotServeAndSurvivesItsRemoval) {
  Start();
  EnableForwarding();
  const test::LogCapture log;
  for (const int id : {4, 5, 6, 8, 301}) {
    link_->Arrive(id, Frame("data"));
    EXPECT_EQ(link_->Unread(id), 12u) << id;
  }
  EXPECT_EQ(log.Count("invalid stream Id: 6"), 1);
  EXPECT_EQ(log.Count("invalid stream Id"), 1);
  link_->Arrive(3, Frame(Packet("")));
  EXPECT_EQ(Relayed(relay_type::kStream, 1).size(), 1u);

  // The node goes with a task of its own pending, and its streams stay.
  node_->GetStreamByStreamId(4)->OnCanWrite();
  EXPECT_EQ(registry_->removeLumoSocketNode(node_), 0);
  link_->session().FindDataStream(8)->OnCanWrite();
  link_->Arrive(3, Frame(Packet("")));
  link_->Arrive(7, Frame(Packet("")));
  EXPECT_EQ(link_->Unread(3), 17u);
}

}  // namespace
