// From the relay into the clients' streams.

#include <random>

#include "common/TeskQuicSubSytem/relay/relay_fixture.h"
#include "common/util/parameters.h"

namespace test {
namespace {

using namespace relay_type;
using testing::ElementsAre;
using testing::IsEmpty;
using Kind = Relay_Protocol_Buffer_Node::Kind;
using Write = FakeConnection::Write;
using ContextPtr = std::shared_ptr<tagHOST_CONTEXT>;

class RelayDelivery : public RelayFixture {
 protected:
  struct Piece {
    Kind kind;
    uint16_t size;
  };

  void SetUp() override { Start(); }

  // What the relay thread would hand over after one read.
  RelayHostList ListFor(const FakeConnection& connection, const std::vector<Piece>& pieces) {
    RelayHostList list{handle_->GetHostConextByRelayHostID(connection.host), {}};
    for (const auto& [kind, size] : pieces) {
      TcpRelayPacket packet(
          {1, kind == Kind::kStream ? TESK_RELAY_MSG_DATA_STREAM_IND : TESK_RELAY_MSG_DATA_GRAM_IND,
           size});
      const std::span<uint8_t> body = packet.body();
      std::ranges::fill(body, 'x');
      list.nodes.emplace_back(kind, std::move(packet), body);
    }
    return list;
  }

  // On the connection's loop.
  void HandOver(RelayHostList list) {
    const tagHOST_CONTEXT& context = *list.host_context;
    handle_->AddRelayHostDataInd(context.host_id, std::move(list),
                                 context.protocol_buffer_pool_index, 0);
  }

  // The writes that follow from a step on the connection's loop.
  std::vector<Write> WritesOf(FakeConnection& connection, const std::function<void()>& step) {
    RunOn(connection.loop, step);
    return RunOn(connection.loop, [&] { return std::exchange(connection.writes, {}); });
  }

  void CanWrite(const FakeConnection& connection) {
    handle_->processRelayDataCanWrite(connection.id, connection.loop);
  }

  static size_t NoRoom(size_t) { return 0; }
};

TEST_F(RelayDelivery, MergesStreamDataUpTo32000Bytes) {
  constexpr Kind S = Kind::kStream;
  constexpr Kind D = Kind::kDatagram;
  const struct {
    std::vector<Piece> pieces;
    std::vector<Write> writes;
  } kCases[] = {
      {{{S, 1000}, {S, 1000}, {S, 1000}}, {{4, 3000}}},
      {{{S, 20000}, {S, 10000}, {S, 3000}, {S, 1000}}, {{4, 30000}, {4, 3000}, {4, 1000}}},
      {{{S, 31999}, {S, 1}}, {{4, 32000}}},
      {{{S, 32001}, {S, 1}}, {{4, 32001}, {4, 1}}},
      {{{S, 10}, {D, 5}, {S, 20}}, {{4, 30}, {8, 5}}},
      {{{D, 5}, {D, 6}, {S, 10}, {S, 20}}, {{8, 5}, {8, 6}, {4, 10}, {4, 20}}},
      // No stream is blocked here, so nothing would come to resume the second node.
      {{{D, 0}, {D, 7}}, {{8, 0}, {8, 7}}},
  };
  FakeConnection& connection = Register(0x105);
  for (const auto& c : kCases) {
    EXPECT_EQ(WritesOf(connection, [&] { HandOver(ListFor(connection, c.pieces)); }), c.writes);
  }
}

TEST_F(RelayDelivery, ParksABlockedHostUntilItsStreamCanWriteOrItsDataIsDropped) {
  FakeConnection& blocked = Register(1);
  FakeConnection& other = Register(2);
  const auto give = [&](FakeConnection& to) { HandOver(ListFor(to, {{Kind::kDatagram, 5}})); };
  blocked.room = NoRoom;
  EXPECT_THAT(WritesOf(blocked, [&] { give(blocked); }), ElementsAre(Write(8, 5)));
  EXPECT_THAT(WritesOf(blocked, [&] { give(blocked), give(other), CanWrite(other); }), IsEmpty());
  EXPECT_EQ(other.Await(8, 5).size(), 5u);

  blocked.room = std::identity();
  EXPECT_THAT(WritesOf(blocked, [&] { CanWrite(blocked); }), ElementsAre(Write(8, 5), Write(8, 5)));

  blocked.room = NoRoom;
  WritesOf(blocked, [&] { give(blocked); });
  handle_->DeleteRelayBufferData(blocked.host);
  EXPECT_THAT(WritesOf(blocked, [&] { CanWrite(blocked); }), IsEmpty());
  EXPECT_THAT(WritesOf(blocked, [&] { give(blocked); }), ElementsAre(Write(8, 5)));
}

TEST_F(RelayDelivery, AStreamLeftInMidNodeWaitsWhileTheOthersGoOn) {
  FakeConnection& connection = Register(0x105);
  bool first = true;
  connection.room = [&](size_t offered) { return std::exchange(first, false) ? 1000 : offered; };
  const std::vector<Piece> pieces = {
      {Kind::kStream, 40000}, {Kind::kStream, 10}, {Kind::kDatagram, 5}, {Kind::kStream, 20}};
  EXPECT_THAT(WritesOf(connection, [&] { HandOver(ListFor(connection, pieces)); }),
              ElementsAre(Write(4, 40000), Write(8, 5)));
  EXPECT_THAT(WritesOf(connection, [&] { CanWrite(connection); }),
              ElementsAre(Write(4, 39000), Write(4, 10), Write(4, 20)));
}

TEST_F(RelayDelivery, APassYieldsAfterFiftyNodes) {
  FakeConnection& busy = Register(1000);
  std::vector<FakeConnection*> hosts;
  for (uint32_t host = 1; host <= 60; ++host) {
    hosts.push_back(&NewConnection(host));
    Bind(*hosts.back());
  }
  const auto served = [&] {
    return std::ranges::count_if(hosts, [](auto* host) { return !host->writes.empty(); });
  };

  RunOn(loops_[0], [&] {
    HandOver(ListFor(busy, std::vector<Piece>(51, {Kind::kDatagram, 1})));
    for (FakeConnection* host : hosts) HandOver(ListFor(*host, {{Kind::kStream, 1}}));
    EXPECT_EQ(busy.writes.size(), 51u);
    EXPECT_EQ(served(), 0);
    loops_[0]->PostTask(FROM_HERE, [&] { EXPECT_EQ(served(), 50); });
  });
  ASSERT_TRUE(WaitUntil([&] { return RunOn(loops_[0], served) == 60; }));

  RunOn(loops_[0], [&] {
    HandOver(ListFor(busy, std::vector<Piece>(200, {Kind::kDatagram, 1})));
    EXPECT_EQ(busy.writes.size(), 51u + 51);
  });
  EXPECT_EQ(busy.Await(8, 251).size(), 251u);
}

TEST_F(RelayDelivery, DataOnItsWayToAnEndedBindingReachesNoSuccessor) {
  FakeConnection& first = Register(0x105);
  RelayHostList late = ListFor(first, {{Kind::kStream, 5}});
  Delete(first);
  FakeConnection& second = Register(0x105);
  EXPECT_THAT(WritesOf(second, [&] { HandOver(std::move(late)); }), IsEmpty());
  EXPECT_THAT(first.writes, IsEmpty());

  // A connection may also end its binding from inside a write.
  second.room = [&](size_t offered) {
    Delete(second);
    return offered;
  };
  const std::vector<Piece> two(2, {Kind::kDatagram, 5});
  EXPECT_THAT(WritesOf(second, [&] { HandOver(ListFor(second, two)); }), ElementsAre(Write(8, 5)));
}

TEST_F(RelayDelivery, BytesStayExactWhenStreamsTakeRandomAmounts) {
  // Nearly 3 MB that the streams take slowly, which the sanitizers' allocators make weigh more than
  // the bound holds; the bound is not the subject here.
  param_relay_host_hold_limit.set(64 << 20);
  FakeConnection& connection = Register(0x105);
  connection.room = [&, random = std::mt19937(1)](size_t offered) mutable {
    const size_t taken = random() % 8 == 0 ? 0 : std::min<size_t>(offered, random() % 6000);
    if (taken < offered) connection.loop->PostTask(FROM_HERE, [&] { CanWrite(connection); });
    return taken;
  };

  std::mt19937 random(2);
  std::string wire, stream, datagrams;
  for (int i = 0; i < 3000; ++i) {
    std::string data(1 + random() % 1900, 0);
    std::ranges::generate(data, std::ref(random));
    const bool is_datagram = random() % 3 == 0;
    wire += is_datagram ? RelayDatagram(0x105, 1, data) : RelayStream(0x105, 1, data);
    (is_datagram ? datagrams : stream) += data;
  }
  relay_.Send(wire);
  EXPECT_TRUE(connection.Await(4, stream.size()) == stream);
  EXPECT_TRUE(connection.Await(8, datagrams.size()) == datagrams);
  Settle();
}

// The relay's records of one kind, each told apart by its number, as the client gets them.
struct RelayRecords {
  std::vector<std::string> to_client;
  std::string wire;

  // How many of the records `delivered` is made of, whole and in order; nullopt when it holds
  // anything else.
  std::optional<size_t> KeptIn(const std::string& delivered) const {
    size_t at = 0, kept = 0;
    for (const std::string& record : to_client) {
      if (delivered.compare(at, record.size(), record) != 0) continue;
      at += record.size();
      ++kept;
    }
    return at == delivered.size() ? std::optional(kept) : std::nullopt;
  }
};

TEST_F(RelayDelivery, AHostThatReadsNothingIsHeldNoMoreThanItsBoundAndLosesOnlyWholeRecords) {
  constexpr size_t kLimit = 64 * 1024;
  param_relay_host_hold_limit.set(kLimit);
  FakeConnection& sink = Register(0x105);
  RunOn(sink.loop, [&] {
    sink.room = NoRoom;
    sink.control_blocked = true;
  });

  RelayRecords streams, datagrams, controls;
  std::string wire;
  for (int i = 0; i < 600; ++i) {
    const std::string number = std::to_string(i) + ":";
    switch (i % 3) {
      case 0: {
        const std::string data = number + std::string(1000, 's');
        streams.to_client.push_back(data);
        wire += RelayStream(0x105, 1, data);
        break;
      }
      case 1: {
        const std::string data = number + std::string(400, 'd');
        datagrams.to_client.push_back(data);
        wire += RelayDatagram(0x105, 1, data);
        break;
      }
      default: {
        const std::string data = number + std::string(14 - number.size(), 'c');
        controls.to_client.push_back(FromHex("1700 05010000 01000000 40") + data);
        wire += RelayControl(0x105, 1, 0x40, data);
      }
    }
  }
  relay_.Send(wire);
  Settle();
  const ContextPtr context = handle_->GetHostConextByRelayHostID(0x105);
  const size_t held = context->held_memory.load();
  const uint64_t refused = context->refused_messages.load();
  EXPECT_LE(held, kLimit);
  EXPECT_GT(held, kLimit - 2048);
  EXPECT_GT(refused, 300u);
  EXPECT_EQ(ctrl_->refused_over_hold_limit(), refused);

  // Once it reads, it gets what was kept, and in order.
  RunOn(sink.loop, [&] {
    sink.room = std::identity();
    sink.control_blocked = false;
    CanWrite(sink);
  });
  // A pass yields to the loop now and then, so what was held goes out over several turns.
  EXPECT_TRUE(WaitUntil([&] { return context->held_memory.load() == 0; }));
  Settle();
  const auto kept_streams = streams.KeptIn(sink.Read(4));
  const auto kept_datagrams = datagrams.KeptIn(sink.Read(8));
  const auto kept_controls = controls.KeptIn(sink.Read(2));
  ASSERT_TRUE(kept_streams && kept_datagrams && kept_controls);
  EXPECT_EQ(*kept_streams + *kept_datagrams + *kept_controls + refused, 600u);
  EXPECT_GT(*kept_controls, 0u);
  EXPECT_EQ(context->held_memory.load(), 0u);
}

// Other hosts can send a host more indications than it reads. They have a bound of their own, so
// that its layer-2 frames still find room, and nothing keeps the frames waiting behind them.
TEST_F(RelayDelivery, AHostThatTakesNoIndicationsStillGetsItsLayerTwoFrames) {
  constexpr size_t kIndicationLimit = 4 * 1024;
  constexpr size_t kFrameLimit = 256 * 1024;
  param_relay_indication_hold_limit.set(kIndicationLimit);
  param_relay_host_hold_limit.set(kFrameLimit);
  FakeConnection& sink = Register(0x105);
  RunOn(sink.loop, [&] { sink.control_blocked = true; });
  const ContextPtr context = handle_->GetHostConextByRelayHostID(0x105);

  RelayRecords controls;
  std::string streams, datagrams;
  int next = 0;
  for (int round = 0; round < 2; ++round) {
    // More than the frames' bound holds, so far more than the indications' bound, and a frame
    // behind every fiftieth of them.
    std::string wire;
    const int end = next + 2 * kFrameLimit / Relay_Protocol_Buffer_Node::MemoryFor(40);
    for (; next < end; ++next) {
      std::string data = std::to_string(next) + ":";
      data.resize(14, 'c');
      controls.to_client.push_back(FromHex("1700 05010000 01000000 40") + data);
      wire += RelayControl(0x105, 1, 0x40, data);
      if (next % 50 != 0) continue;
      const std::string frame = std::to_string(next) + std::string(200, 'f');
      wire += next % 100 ? RelayStream(0x105, 1, frame) : RelayDatagram(0x105, 1, frame);
      (next % 100 ? streams : datagrams) += frame;
    }
    relay_.Send(wire);
    EXPECT_TRUE(sink.Await(4, streams.size()) == streams) << round;
    EXPECT_TRUE(sink.Await(8, datagrams.size()) == datagrams) << round;
    EXPECT_LE(context->held_indication_memory.load(), kIndicationLimit);
    EXPECT_EQ(context->held_memory.load(), 0u);
  }
  EXPECT_GT(context->refused_messages.load(), controls.to_client.size() / 2);

  // What was kept of the indications comes once the host reads them.
  RunOn(sink.loop, [&] {
    sink.control_blocked = false;
    CanWrite(sink);
  });
  EXPECT_TRUE(WaitUntil([&] { return context->held_indication_memory.load() == 0; }));
  Settle();
  const auto kept = controls.KeptIn(sink.Read(2));
  ASSERT_TRUE(kept);
  EXPECT_GT(*kept, 0u);
  EXPECT_EQ(*kept + context->refused_messages.load(), controls.to_client.size());
  EXPECT_EQ(context->held_indication_memory.load(), 0u);
}

// Many hosts flooded with indications at once, more than one read of the relay has lists for, are
// each held to a bound of their own, and each still gets its frames.
TEST_F(RelayDelivery, IndicationsForManyHostsAtOnceAreHeldToEachHostsOwnBound) {
  constexpr size_t kIndicationLimit = 4 * 1024;
  constexpr size_t kFrameLimit = 64 * 1024;
  constexpr uint32_t kHosts = 30;
  param_relay_indication_hold_limit.set(kIndicationLimit);
  param_relay_host_hold_limit.set(kFrameLimit);
  std::vector<FakeConnection*> hosts;
  for (uint32_t i = 0; i < kHosts; ++i) {
    FakeConnection& sink = Register(0x200 + i, static_cast<int>(i % 2));
    RunOn(sink.loop, [&] { sink.control_blocked = true; });
    hosts.push_back(&sink);
  }

  std::map<uint32_t, std::string> frames;
  std::string wire;
  // More indications for each host than even the frames' bound would hold.
  const size_t rounds = 2 * kFrameLimit / Relay_Protocol_Buffer_Node::MemoryFor(40);
  for (size_t round = 0; round < rounds; ++round) {
    for (const FakeConnection* sink : hosts) {
      wire += RelayControl(sink->host, 1, 0x40, std::string(14, 'c'));
      if (round % 50 != 0) continue;
      const std::string frame = std::to_string(round) + std::string(200, 'f');
      wire += RelayStream(sink->host, 1, frame);
      frames[sink->host] += frame;
    }
  }
  relay_.Send(wire);
  for (FakeConnection* sink : hosts) {
    EXPECT_TRUE(sink->Await(4, frames[sink->host].size()) == frames[sink->host]) << sink->host;
    const ContextPtr context = handle_->GetHostConextByRelayHostID(sink->host);
    EXPECT_LE(context->held_indication_memory.load(), kIndicationLimit) << sink->host;
    EXPECT_GT(context->held_indication_memory.load(), kIndicationLimit / 2) << sink->host;
    EXPECT_GT(context->refused_messages.load(), rounds / 2) << sink->host;
    EXPECT_EQ(context->held_memory.load(), 0u) << sink->host;
  }
}

// The other way round: a host that takes no layer-2 frames loses frames past their bound, and no
// indication, which goes past the frames that wait.
TEST_F(RelayDelivery, AHostThatTakesNoFramesStillGetsEveryIndication) {
  constexpr size_t kFrameLimit = 16 * 1024;
  param_relay_host_hold_limit.set(kFrameLimit);
  FakeConnection& sink = Register(0x105);
  RunOn(sink.loop, [&] { sink.room = NoRoom; });
  const ContextPtr context = handle_->GetHostConextByRelayHostID(0x105);

  std::string controls;
  int next = 0;
  for (int round = 0; round < 2; ++round) {
    std::string wire;
    for (const int end = next + 3 * kFrameLimit / 1000; next < end; ++next) {
      wire += next % 2 ? RelayDatagram(0x105, 1, std::string(1000, 'd'))
                       : RelayStream(0x105, 1, std::string(1000, 's'));
      std::string data = std::to_string(next) + ":";
      data.resize(14, 'c');
      controls += FromHex("1700 05010000 01000000 40") + data;
      wire += RelayControl(0x105, 1, 0x40, data);
    }
    relay_.Send(wire);
    EXPECT_TRUE(sink.Await(2, controls.size()) == controls) << round;
    EXPECT_LE(context->held_memory.load(), kFrameLimit) << round;
  }
  EXPECT_GT(context->refused_messages.load(), 0u);
  EXPECT_EQ(context->held_indication_memory.load(), 0u);
}

TEST_F(RelayDelivery, AHostThatReadsSlowlyButSteadilyLosesNothing) {
  constexpr size_t kLimit = 16 * 1024;
  param_relay_host_hold_limit.set(kLimit);
  FakeConnection& reader = Register(0x105);
  RunOn(reader.loop, [&] {
    reader.room = [&, random = std::mt19937(3)](size_t offered) mutable {
      const size_t taken = std::min<size_t>(offered, random() % 300);
      if (taken < offered) reader.loop->PostTask(FROM_HERE, [&] { CanWrite(reader); });
      return taken;
    };
  });

  std::string stream, datagrams;
  for (int round = 0; round < 40; ++round) {
    std::string wire;
    for (int i = 0; i < 4; ++i) {
      const std::string data =
          std::to_string(round) + "/" + std::to_string(i) + "|" + std::string(500 + 300 * i, 'x');
      wire += i % 2 ? RelayDatagram(0x105, 1, data) : RelayStream(0x105, 1, data);
      (i % 2 ? datagrams : stream) += data;
    }
    relay_.Send(wire);
    ASSERT_EQ(reader.Await(4, stream.size()).size(), stream.size());
    ASSERT_EQ(reader.Await(8, datagrams.size()).size(), datagrams.size());
  }
  EXPECT_TRUE(reader.Await(4, stream.size()) == stream);
  EXPECT_TRUE(reader.Await(8, datagrams.size()) == datagrams);
  EXPECT_EQ(ctrl_->refused_over_hold_limit(), 0u);
  EXPECT_EQ(handle_->GetHostConextByRelayHostID(0x105)->held_memory.load(), 0u);
}

TEST_F(RelayDelivery, OneReadServesMoreHostsThanThereAreLists) {
  std::vector<FakeConnection*> hosts;
  std::string wire = RelayStream(0x999, 1, "unknown") + RelayDatagram(0x999, 1, "unknown");
  for (uint32_t host = 1; host <= 23; ++host) {
    hosts.push_back(&Register(host, host % 2));
    wire += RelayStream(host, 1, "a") + RelayStream(host, 1, std::to_string(host));
  }
  for (uint32_t host = 1; host <= 23; ++host) wire += RelayStream(host, 1, "z");
  relay_.Send(wire);
  Settle();
  for (FakeConnection* host : hosts) {
    EXPECT_EQ(host->Read(4), "a" + std::to_string(host->host) + "z");
  }
}

TEST_F(RelayDelivery, ClientsGetOnlyTheIndicationsMeantForThem) {
  FakeConnection& connection = Register(0x105);
  const std::map<int, int> kDelivered = {{3, 65},  {4, 65},  {7, 82},  {64, 64}, {68, 68},
                                         {69, 69}, {71, 71}, {80, 80}, {96, 96}};
  std::string wire, expected;
  for (int type = 0; type < 256; ++type) {
    wire += RelayControl(0x105, 0x0A0B0C0D, type, "xy") + RelayControl(0x999, 1, type);
    if (!kDelivered.contains(type)) continue;
    expected += FromHex("0b00 05010000 0d0c0b0a") + static_cast<char>(kDelivered.at(type)) + "xy";
  }
  relay_.Send(wire);
  Settle();
  EXPECT_EQ(ToHex(connection.Read(2)), ToHex(expected));
}

TEST_F(RelayDelivery, TracesOnlyFramesThatHoldAConnectionId) {
  DumpAllL2Data.set(1);
  FakeConnection& connection = Register(0x105);
  const std::string frame = FromHex("1100 cdab 07000000 00 0807060504030201");
  for (const size_t size : {16, 17}) {
    RunOn(loops_[0], [&] { link_->sendDatagram(1, 0x999, frame.data(), size); });
    RunOn(loops_[0], [&] { link_->sendStream(1, 0x105, frame.data(), size); });
    connection.Await(4, size == 16 ? 16 : 33);
  }
  EXPECT_EQ(log_.Count("Relay(Tcp send )connection_id = 0x:\t102030405060708\t seq:7 \tStream:0"
                       "\t len:17 \t FGW"),
            2);
  EXPECT_EQ(log_.Count("L2Packet Relay(Tcp"), 2);
  EXPECT_EQ(log_.Count("L2Packet Relay(Quic send):connection_id = 0x102030405060708"), 1);
}

}  // namespace
}  // namespace test
