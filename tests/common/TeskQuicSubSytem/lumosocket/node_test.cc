// The registry, the node, and the channels as a device uses them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "base/log_rate_limiter.h"
#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/tranfer_message_interface.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/ctrl_indication_handle_dispatch.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_data_req_socket.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/padding_stream.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/protocol_message_transfer.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/udp_sequence.h"
#include "common/TeskQuicSubSytem/lumosocket/l2_packet_port_if.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/session/connection_setup.h"
#include "support/allocations/allocation_counter.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/nodes/node_link.h"

namespace {

using test::Frame;
using test::FromHex;
using test::NodeLink;
using testing::ElementsAre;
using testing::IsEmpty;
using Strings = std::vector<std::string>;

constexpr uint32_t kHost = 0x105;
// The host id fills the upper 32 bits, so kConnection + 1 is a second connection of host 0x105,
// while adding 1 << 32 gives a connection of host 0x106.
constexpr uint64_t kConnection = uint64_t{kHost} << 32;

net::IPEndPoint Address(uint16_t port) {
  return {test::SimulatedLink::Address(net::IS_SERVER).address(), port};
}

// Both connections get the same node id, because it is built from the host alone: 0x105 with bit
// 32 set. The id and the address therefore pass to the newer node, and the older one can still be
// found only by its connection id. Removing the older must clear that one entry and leave the
// shared ones.
TEST(NodeRegistry, AnOlderConnectionOfAHostLeavesTheNewerOnesNodeAlone) {
  lumoSocketBase& registry = test::NewRegistry(FRONT_GATEWAY_MODE);
  const uint64_t id = registry.createSeverLumoNode(kConnection, kHost, Address(1), {});
  EXPECT_EQ(id, 0x1'0000'0105u);
  lumoSocketNode* older = registry.getLumoSocketbyQuicConnectionID(kConnection);
  EXPECT_EQ(registry.createSeverLumoNode(kConnection + 1, kHost, Address(1), {}), id);
  lumoSocketNode* newer = registry.getLumoSocketbyQuicConnectionID(kConnection + 1);

  EXPECT_TRUE(registry.HasConnectionOfHost(kHost));
  EXPECT_FALSE(registry.HasConnectionOfHost(kHost + 1));
  // A host that connects after the first question counts as well, until it goes.
  const uint64_t other =
      registry.createSeverLumoNode(kConnection + (uint64_t{1} << 32), kHost + 1, Address(4), {});
  EXPECT_TRUE(registry.HasConnectionOfHost(kHost + 1));
  EXPECT_EQ(registry.removeLumoSocketNodebyId(other), 0);
  EXPECT_FALSE(registry.HasConnectionOfHost(kHost + 1));

  // Removal goes by pointer here, since the shared id already names the newer node.
  EXPECT_EQ(registry.removeLumoSocketNode(older), 0);
  EXPECT_EQ(registry.getLumoSocketbyQuicConnectionID(kConnection), nullptr);
  EXPECT_EQ(registry.getLumoSocketNodebyId(id), newer);
  EXPECT_EQ(registry.getLumoSocketNodebySelfAddr(Address(1)), newer);
  EXPECT_TRUE(registry.HasConnectionOfHost(kHost));

  // The node was registered under Address(1) and has other addresses when it is removed. Its
  // removal must still clear the entry under Address(1), or a lookup would return a node that is
  // gone.
  newer->reset(Address(2), Address(3));
  EXPECT_EQ(registry.removeLumoSocketNodebyId(id), 0);
  EXPECT_EQ(registry.removeLumoSocketNodebyId(id), -1);
  EXPECT_EQ(registry.getLumoSocketNodebySelfAddr(Address(1)), nullptr);
  EXPECT_EQ(registry.node_count(), 0u);
  EXPECT_FALSE(registry.HasConnectionOfHost(kHost));
}

// In device mode a reserved node is found by its id and its connection, not by its address. It has
// no frame channels until createL2SocketPort adds them, and CreateStream yields null while no
// session is attached.
TEST(NodeRegistry, ADeviceKeepsItsNodesAndAddsFrameChannelsOnDemand) {
  lumoSocketBase& registry = test::NewRegistry(UE_CLIENT_MODE);
  const uint64_t id = registry.reservedL2DataSocket(kConnection, Address(1), kHost);
  lumoSocketNode* node = registry.getLumoSocketNodebyId(id);
  EXPECT_EQ(registry.getLumoSocketNodebySelfAddr(Address(1)), nullptr);
  EXPECT_EQ(node->getL2DataReqSocket(kPriorityStreamData), nullptr);
  EXPECT_EQ(node->CreateStream(), nullptr);

  // An unknown id is answered with 0 rather than with a new node.
  EXPECT_EQ(registry.createL2SocketPort(id + 1, L2_DATA_NORMAL_PRI_TYPE), 0u);
  EXPECT_EQ(registry.createL2SocketPort(id, L2_DATA_NORMAL_PRI_TYPE), id);
  EXPECT_EQ(node->getL2DataReqSocket(kPriorityDatagramData)->Id(), 7);
  // Both ways of removal are refused on a device with -1, and the node stays registered under its
  // connection.
  EXPECT_EQ(registry.removeLumoSocketNodebyId(id), -1);
  EXPECT_EQ(registry.removeLumoSocketNode(node), -1);
  EXPECT_EQ(registry.getLumoSocketbyQuicConnectionID(kConnection), node);

  EXPECT_EQ(registry.createUeClientLumoNode(77, Address(2), Address(3)), 77u);
  EXPECT_EQ(registry.getLumoSocketNodebySelfAddr(Address(2))->id(), 77u);
}

// Everything above the channels; it notes what they deliver as text.
struct Receiver : L2PacketPortIf, CtrlIndicationHandle, TranferMessageInterface {
  void ProtocolNotifyLayerOneCanWrite(int slave_index) override { wakes.push_back(slave_index); }
  // The packets belong to the list and go with it on return, so their bytes are copied into
  // strings. The batch sizes are kept apart because the records alone don't show how the packets
  // were grouped.
  void parsedUdpIn(L2PacketList packets) override {
    batches.push_back(packets.size());
    for (const auto& packet : packets) Note({packet->data, packet->length});
  }
  void HandleCtrlIndication(TESK_CONTROL_INDICATION_TYPE, CtrlIndicationHead head,
                            const uint8_t* data, int length) override {
    // An indication from host 1 to host 2 with the data abc becomes "1>2:abc".
    Note(std::to_string(head.host_id) + ">" + std::to_string(head.target_host_id) + ":" +
         std::string(data, data + length));
  }
  void HandleTransferMessage(uint8_t type, const char* data, uint32_t length) override {
    // The callback comes before the data is read. When a test resets the node inside it, the note
    // below also checks that the message's bytes outlast the reset.
    if (on_message) on_message();
    Note(std::to_string(type) + ":" + std::string(data, length));
  }

  void Note(std::string record) { records.push_back(std::move(record)); }
  // Emptying the list on each call lets the next expectation see only what was delivered since.
  Strings Take() { return std::exchange(records, {}); }

  Strings records;
  std::vector<size_t> batches;
  std::vector<int> wakes;
  std::function<void()> on_message;
};

// A device node with its data channels, one indication handler and one message handler, joined to
// a simulated peer. The node and the handlers are set up once, whereas Reconnect swaps the
// connection underneath them, which is how the tests tell what a reset drops from what it keeps.
// Streams exist only after Open or after bytes have arrived on them.
class DeviceNode : public testing::Test {
 protected:
  DeviceNode() {
    logging::SetMinLogLevel(logging::kWarning);
    const uint64_t id = registry_.reservedL2DataSocket(kConnection, Address(1), kHost);
    // Without this step getL2DataReqSocket returns null and Write would have no channel to use.
    registry_.createL2SocketPort(id, L2_DATA_NORMAL_PRI_TYPE);
    registry_.SetL2PacketPort(&receiver_);
    node_ = registry_.getLumoSocketNodebyId(id);
    node_->SetProtocolRunTime(&loop_);
    node_->getCtrlIndicationReqSocket()->RegisterIndicationHandle(TESK_CONTROL_IND_DEVICE_INFO_REQ,
                                                                  &receiver_);
    transfer_.emplace(node_).RegisterMessageHandler(&receiver_);
    // The same handler is registered a second time on purpose of the expectations: each message is
    // still noted once, and a single UnregisterMessageHandler ends the delivery.
    transfer_->RegisterMessageHandler(&receiver_);
    Reconnect();
  }

  // emplace destroys the link it holds before it builds the next, so the old connection has ended
  // when the new one attaches to the node.
  void Reconnect() { link_.emplace(registry_, kConnection); }
  void Open(int stream_id) { link_->session().createNewStream(stream_id); }
  int Write(const std::string& packet) {
    return node_->getL2DataReqSocket(kPriorityStreamData)
        ->write(&receiver_, kConnection, 50001, packet.data(), static_cast<int>(packet.size()));
  }
  void SendIndication(const std::string& data) {
    node_->getCtrlIndicationReqSocket()->SendCtrlToPeer(kHost, 0, TESK_CONTROL_ADD_MULTIHOST_RSP,
                                                        data.data(), data.size());
  }

  // Members are destroyed in reverse order: the connection goes first, then the message channel,
  // then the receiver that both report to, and the loop last.
  base::MessageLoop loop_;
  Receiver receiver_;
  lumoSocketBase& registry_ = test::NewRegistry(UE_CLIENT_MODE);
  lumoSocketNode* node_ = nullptr;
  std::optional<ProtocolMessageTransfer> transfer_;
  std::optional<NodeLink> link_;
};

// One incoming channel with a run of good records as they look on the wire, the notes that
// Receiver makes of them, and headers that the channel must refuse.
struct Channel {
  int stream_id;
  std::string bytes;
  Strings records;
  Strings bad_headers;
};

// The three channels count lengths differently. Stream 10 counts the data alone: 3 for abc. Stream
// 2 counts all that follows the two length bytes: 4 + 4 + 1 + 3 = 12 for abc. Stream 4 counts the
// whole frame with its 8-byte header: 11 for abc. All numbers are little-endian.
std::vector<Channel> Channels() {
  // Some good records are odd on purpose: messages and indications without data, an indication of
  // type 0x99 that has no handler and so leaves no note, and frame numbers that jump from 1 to 7.
  // The bad headers have a wrong marker byte, a length one above the limit (1500 or 2913), a
  // length too short for its header or data, or 0xfffffff8, which wraps to 0 in 32 bits once 8 is
  // added.
  return {
      {10,
       FromHex("03000000 ab010107 616263  00000000 ab0902ff  01000000 ab010100 7a"),
       {"7:abc", "255:", "0:z"},
       {FromHex("01000000 ac010107"), FromHex("dc050000 ab010107"), FromHex("f8ffffff ab010107")}},
      {2,
       FromHex("0c00 02000000 01000000 44 616263  0900 04000000 03000000 44"
               "0a00 00000000 00000000 99 21  0a00 06000000 05000000 44 7a"),
       {"1>2:abc", "3>4:", "5>6:z"},
       {FromHex("0800 02000000 01000000 44"), FromHex("0000 02000000 01000000 44")}},
      {4,
       FromHex("0b00cdab 01000000 616263  0900cdab 07000000 7a  0a00cdab 08000000 7879"),
       {"abc", "z", "xy"},
       {FromHex("0900ceab 01000000"), FromHex("0800cdab 01000000"), FromHex("610bcdab 01000000")}},
  };
}

TEST_F(DeviceNode, RecordsDoNotDependOnHowTheBytesAreCut) {
  for (const Channel& c : Channels()) {
    // A cut of 0 delivers an empty piece and then the whole run. On stream 4 the frame numbers 1,
    // 7 and 8 come round again with each cut, so repeated numbers don't hold a frame back either.
    for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
      link_->Arrive(c.stream_id, c.bytes.substr(0, cut));
      link_->Arrive(c.stream_id, c.bytes.substr(cut));
      EXPECT_EQ(receiver_.Take(), c.records) << "stream " << c.stream_id << " cut " << cut;
    }
    for (const char byte : c.bytes) link_->Arrive(c.stream_id, {&byte, 1});
    EXPECT_EQ(receiver_.Take(), c.records) << "stream " << c.stream_id;
  }
}

// The fixed channels that a device's connection set-up names as read on arrival leave nothing in
// their streams whatever piece of their bytes arrives, a part of a record included, so that a frame
// of theirs that lands where they have read to holds nothing once its handler returns. Connect
// records have no reader on a device's layer-1 connection, and filler is not read at the default
// padding mode: they are not named, and stay held.
TEST_F(DeviceNode, TheChannelsNamedAsReadOnArrivalLeaveNothingInTheirStreams) {
  net::TeskQuicSession& session = link_->session();
  net::ReadChannelsOnArrival(session, TESK_LAYER_1);
  // The device reads indications and protocol messages as they come; left out, a frame of theirs
  // would meet the process's total like one that stays held.
  for (const L1_SOCKET_TYPE read : {CTRL_INDICATION_STREAM, PROTOCOL_MESSAGE_STREAM}) {
    EXPECT_TRUE(session.ReadsOnArrival(read)) << read;
  }
  std::map<int, std::string> samples;
  // The samples are looked up by stream id, so the loop below can walk all ids under the first
  // application stream and pick out those that the session names.
  for (const Channel& c : Channels()) samples[c.stream_id] = c.bytes;
  for (net::QuicStreamId id = 2; id < net::QuicSession::kFirstApplicationStreamId; ++id) {
    if (!session.ReadsOnArrival(id)) continue;
    SCOPED_TRACE(testing::Message() << "stream " << id);
    // Naming a further channel as read on arrival ends the test here until Channels() has bytes
    // for it.
    ASSERT_TRUE(samples.contains(id)) << "a channel named without a sample of its bytes";
    const std::string& bytes = samples[id];
    // The first cut leaves a single byte, less than any header, and later ones fall inside headers
    // and data. The second half completes the run, so each round starts at the beginning of a
    // record.
    for (size_t cut = 1; cut < bytes.size(); cut += 7) {
      link_->Arrive(id, bytes.substr(0, cut));
      EXPECT_EQ(link_->Unread(id), 0u) << cut;
      link_->Arrive(id, bytes.substr(cut));
      EXPECT_EQ(link_->Unread(id), 0u) << cut;
    }
  }
  receiver_.Take();
  // Connect records, and filler at the default padding mode, stay in their streams.
  for (const L1_SOCKET_TYPE unread : {L2_CONTROL_STREAM, PADDING_STREAM}) {
    EXPECT_FALSE(session.ReadsOnArrival(unread));
    link_->Arrive(unread, "unread");
    EXPECT_EQ(link_->Unread(unread), 6u) << unread;
  }
}

TEST_F(DeviceNode, ABadHeaderCostsTheRestOfItsArrivalOnly) {
  for (const Channel& c : Channels()) {
    for (const std::string& bad : c.bad_headers) {
      SCOPED_TRACE(test::ToHex(bad));
      // Long enough for several reads, the second of which starts with good records.
      std::string arrival = c.bytes + bad;
      // Zero bytes fill the arrival up to 1500, which puts the second run of good records at that
      // offset. That run shares the arrival with the bad header and is lost, hence one set of
      // records and not two.
      arrival.resize(1500);
      link_->ArriveAtOnce(c.stream_id, arrival + c.bytes);
      EXPECT_EQ(receiver_.Take(), c.records);

      // The bad header now comes in two pieces. The good records behind its second piece are
      // dropped with it, and the third arrival is read from its start as new records.
      link_->Arrive(c.stream_id, bad.substr(0, 3));
      link_->Arrive(c.stream_id, bad.substr(3) + c.bytes);
      link_->Arrive(c.stream_id, c.bytes);
      EXPECT_EQ(receiver_.Take(), c.records);
    }
  }
}

// The peer decides how many indications of an unknown type it sends, so the line logged for them
// is limited by rate. The log level is lowered to kInfo for the lines to show up, and the 500
// arrivals may straddle two seconds, which allows twice the limit.
TEST_F(DeviceNode, IndicationsWithoutAHandlerCannotFillTheLog) {
  logging::SetMinLogLevel(logging::kInfo);
  const test::LogCapture log;
  for (int i = 0; i < 500; ++i) link_->Arrive(2, FromHex("0900 02000000 01000000 99"));
  EXPECT_GT(log.Count("has not been reigistered"), 0);
  EXPECT_LE(log.Count("has not been reigistered"), 2 * base::LogRateLimiter::kLinesPerSecond)
      << "the allowance of this second and, at most, of the next";

  // An indication with a handler still gets through after the flood.
  link_->Arrive(2, FromHex("0c00 02000000 01000000 44 616263"));
  EXPECT_THAT(receiver_.Take(), ElementsAre("1>2:abc"));
}

// Each length is the largest that its channel takes: 0x5db is 1499 bytes of data, 0xffff is 9
// header bytes and 65,526 of data, and 0xb60 is 8 header bytes and 2904 of packet. Stream 8 takes
// the same frames as stream 4.
TEST_F(DeviceNode, TheLongestRecordsAreDelivered) {
  const std::string message(1499, 'm'), indication(65'526, 'i'), packet(2904, 'p');
  link_->Arrive(10, FromHex("db050000 ab010107") + message);
  link_->Arrive(2, FromHex("ffff 02000000 01000000 44") + indication);
  link_->Arrive(8, FromHex("600bcdab 01000000") + packet);
  EXPECT_THAT(receiver_.Take(), ElementsAre("7:" + message, "1>2:" + indication, packet));
}

TEST_F(DeviceNode, AResetDropsPartialRecordsAndKeepsTheHandlers) {
  for (const Channel& c : Channels()) {
    // Nine bytes end inside the first record on all three channels. Were they kept across the
    // reconnect, the new stream's first bytes would be taken for the rest of that record.
    link_->Arrive(c.stream_id, c.bytes.substr(0, 9));
    Reconnect();
    EXPECT_EQ(node_->GetStreamByStreamId(c.stream_id), nullptr);
    link_->Arrive(c.stream_id, c.bytes);
    EXPECT_EQ(receiver_.Take(), c.records);
  }
}

TEST_F(DeviceNode, AHandlerMayResetTheNodeOrLeave) {
  const Channel messages = Channels()[0];
  receiver_.on_message = [this] { node_->Reset(); };
  // The first message is cut after its header and one byte, so the handler runs on a message put
  // together from two arrivals. It resets the node in the middle of that delivery, and the two
  // messages behind it go with the old state.
  link_->Arrive(10, messages.bytes.substr(0, 9));
  link_->Arrive(10, messages.bytes.substr(9));
  EXPECT_THAT(receiver_.Take(), ElementsAre("7:abc"));

  Reconnect();
  // Once the handler has left, the remaining two messages are still read from the stream, though
  // nobody is told of them.
  receiver_.on_message = [this] { transfer_->UnregisterMessageHandler(&receiver_); };
  link_->Arrive(10, messages.bytes);
  EXPECT_THAT(receiver_.Take(), ElementsAre("7:abc"));
  EXPECT_EQ(link_->Unread(10), 0u);
}

TEST_F(DeviceNode, SendsMessagesAndIndicationsThatThePeerCanTake) {
  const std::string text(1500, 'x');
  // Without an open stream a message is refused and an indication is dropped. Neither is kept for
  // later, as the bytes taken below show.
  EXPECT_FALSE(transfer_->SendMessage(3, "ab", 2));
  SendIndication("lost");
  Open(2);
  Open(10);

  EXPECT_FALSE(transfer_->SendMessage(3, text.data(), 1500));
  EXPECT_TRUE(transfer_->SendMessage(3, text.data(), 1499));
  // A null pointer is accepted with a length of 0 and sends a bare header; type 200 appears as c8.
  EXPECT_TRUE(transfer_->SendMessage(200, nullptr, 0));
  EXPECT_EQ(link_->TakeSent(10),
            FromHex("db050000 ab010103") + text.substr(1) + FromHex("00000000 ab0101c8"));

  // With its 9 header bytes this would need a length of 65,536, one more than the two length bytes
  // can hold, so nothing of it is sent. The next one has 8 bytes of data and the length 0x11, or
  // 17.
  SendIndication(std::string(65'527, 'x'));
  SendIndication(FromHex("05010000 00000000"));
  EXPECT_EQ(link_->TakeSent(2), FromHex("1100 00000000 05010000 43 05010000 00000000"));
}

TEST_F(DeviceNode, HoldsTheRestOfOneFrameAndThenWakesThePort) {
  link_->peer().streams_read = false;
  // The port is woken with the index of the link that has room again, and 3 is what the receiver
  // should then note.
  link_->session().connection()->SetConnectionSlaveIndex(3);
  Open(3);
  const std::string packet(100, 'p');
  EXPECT_EQ(Write(packet), 100);
  std::string expected = FromHex("6c00cdab 01000000") + packet;

  // Leaves room for 50 bytes.
  const std::string filler(NodeLink::kSendWindow - expected.size() - 50, 'f');
  // The filler goes straight into the stream, past the frame channel, and so uses up window
  // without using a frame number.
  node_->GetStreamByStreamId(3)->TrySendOrBufferData(filler.data(), filler.size());
  link_->Settle();
  EXPECT_EQ(node_->GetCanWriteBufferSize(3), 50);
  receiver_.wakes.clear();
  // The frame has 108 bytes: 50 fit and 58 are held by the channel, yet the write reports all 100.
  // While a remainder is held the next write gets -1, because its bytes would land in the middle
  // of this frame.
  EXPECT_EQ(Write(packet), 100);
  EXPECT_EQ(Write("refused"), -1);
  link_->Settle();
  EXPECT_THAT(receiver_.wakes, IsEmpty());

  EXPECT_EQ(link_->TakeSent(3), expected + filler + Frame(packet, 2));
  EXPECT_THAT(receiver_.wakes, ElementsAre(3));
  // A packet over 2904 bytes is reported as written but not sent, and an empty one returns 0.
  // Neither they nor the refused packet use up a frame number, so the next frame is number 3.
  EXPECT_EQ(Write(std::string(2905, 'x')), 2905);
  EXPECT_EQ(Write(""), 0);
  EXPECT_EQ(Write("next"), 4);
  EXPECT_EQ(link_->TakeSent(3), Frame("next", 3));
}

TEST_F(DeviceNode, AFreshStreamResumesAWriterThatHadNone) {
  // With no stream yet, the channel holds one frame and reports it as written; a second write is
  // refused. Opening the stream sends the held frame and wakes the port once.
  EXPECT_EQ(Write("early"), 5);
  EXPECT_EQ(Write("refused"), -1);
  Open(3);
  link_->Settle();
  EXPECT_EQ(link_->TakeSent(3), Frame("early"));
  EXPECT_EQ(receiver_.wakes.size(), 1u);

  // A port that was blocked when the session went hears of the next one.
  link_->peer().stream(3)->Reset(net::QUIC_STREAM_CANCELLED);
  link_->Settle();
  // This held frame belongs to a session that ends, so it is dropped, unlike the one above. The
  // wake-up is still owed and comes with the next session's stream.
  EXPECT_EQ(Write("lost"), 4);
  EXPECT_EQ(Write("refused"), -1);
  Reconnect();
  Open(3);
  link_->Settle();
  EXPECT_EQ(receiver_.wakes.size(), 2u);
  EXPECT_EQ(link_->TakeSent(3), "");
}

TEST_F(DeviceNode, ReadsALongBacklogInPortions) {
  // One frame to a chunk.
  Strings packets;
  std::string bytes;
  for (int i = 0; i < 800; ++i) {
    packets.push_back(std::to_string(i));
    // Each packet starts with its number and is padded to 1492 bytes, which makes a frame of 1500
    // with the 8-byte header.
    packets.back().resize(1492);
    bytes += Frame(packets.back(), i + 1);
  }
  link_->ArriveAtOnce(4, bytes);
  // The arrival itself delivers 769 packets. The other 31 wait for a task on the loop, so that one
  // long backlog doesn't keep the thread from its other work.
  EXPECT_EQ(receiver_.records.size(), 769u);
  loop_.RunUntilIdle();
  EXPECT_TRUE(receiver_.records == packets);
  EXPECT_THAT(receiver_.batches, testing::Each(testing::Le(10u)));
}

TEST_F(DeviceNode, NoChannelTouchesAStreamThatHasGone) {
  param_padding_mode.set(1);
  param_padding_delay.set(0);
  // The streams end in three ways: the peer resets them, the connection's writes fail, or the
  // connection is replaced. After each, a pointer that a channel kept to its stream would dangle.
  const std::function<void()> endings[] = {
      [this] {
        for (int id = 2; id <= 10; ++id)
          link_->peer().stream(id)->Reset(net::QUIC_STREAM_CANCELLED);
      },
      [this] { link_->FailWrites(); },
      [this] { Reconnect(); },
  };
  for (const auto& end_streams : endings) {
    Reconnect();
    link_->peer().streams_read = false;
    for (int id = 2; id <= 10; ++id) Open(id);
    end_streams();
    // The first round starts before anything has settled, so it can meet streams whose end is
    // still under way. The second starts from what the first left behind, such as a held frame.
    for (int round = 0; round < 2; ++round) {
      Write("packet");
      SendIndication("data");
      transfer_->SendMessage(1, "data", 4);
      link_->Settle();
    }
    for (int id = 2; id <= 10; ++id) EXPECT_EQ(node_->GetStreamByStreamId(id), nullptr) << id;
    node_->Reset();
  }
}

TEST_F(DeviceNode, OtherThreadsReadAStreamsFiguresWhileItComesAndGoes) {
  link_->Arrive(301, "hello");
  std::thread([this] { EXPECT_EQ(node_->GetAvailableDataCount(301), 5); }).join();

  // jthread asks its thread to stop and joins it when the test body ends, while the node and the
  // link still exist.
  std::jthread reader([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Either the stream is absent, which reads as 0, or it holds the five unread bytes of hello.
      EXPECT_THAT(node_->GetAvailableDataCount(301), testing::AnyOf(0, 5));
      EXPECT_GE(node_->GetCanWriteBufferSize(301), 0);
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 20; ++round) {
    EXPECT_EQ(node_->CreateStream()->GetSession(), &link_->session());
    // DeleteClosedStream leaves a stream alone that is still open, as the unchanged count shows.
    // CloseStream does remove it.
    node_->DeleteClosedStream(301);
    EXPECT_EQ(node_->GetAvailableDataCount(301), 5);
    EXPECT_EQ(node_->CloseStream(301), 0);
    EXPECT_EQ(node_->GetStreamByStreamId(301), nullptr);
    Reconnect();
    link_->Arrive(301, "hello");
  }
}

TEST_F(DeviceNode, FillerFollowsThePaddingMode) {
  param_padding_delay.set(0);
  const struct {
    int mode;
    bool sends, consumes;
  } kCases[] = {{0, false, false}, {1, true, true}, {2, false, true}, {5, false, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    param_padding_mode.set(c.mode);
    // A new connection for each mode gives an empty stream 9 and an unused send window.
    Reconnect();
    link_->peer().streams_read = false;
    link_->Arrive(9, "filler");
    EXPECT_EQ(link_->Unread(9), c.consumes ? 0u : 6u);

    node_->GetStreamByStreamId(9)->OnCanWrite();
    // The second pass shows that filler goes on once the peer has read and opened the window
    // again, and doesn't stop after one window's worth.
    for (int window = 0; window < 2; ++window) {
      link_->Settle();
      const size_t sent = link_->peer().stream(9)->Read(NodeLink::kSendWindow).size();
      EXPECT_TRUE(c.sends ? sent >= NodeLink::kSendWindow / 2 : sent == 0) << sent;
    }
  }
}

TEST(FrameReassembly, AllocatesNothingForFramesThatStraddlePackets) {
  struct : udpPacketProcess {
    void ProcessAndForwardPacket(const L2Frame& frame) override { bytes += frame.bytes.size(); }
    size_t bytes = 0;
  } receiver;
  const QuicEngineBase engine(FRONT_GATEWAY_MODE, TESK_LAYER_1, nullptr);
  // The first sequence is fed before the count starts, which leaves one-time allocations out of
  // it. The second sees its first split frame while allocations are counted, so a buffer allocated
  // per sequence on first use would fail the test.
  udpSequence first(&engine, &receiver, 3, 1), second(&engine, &receiver, 3, 2);
  const std::string frame = Frame(std::string(1350, 'p'));
  // The frame has 1358 bytes and is cut into 1300 and 58, so it must be held between the two
  // calls.
  const auto feed = [&](udpSequence& sequence) {
    sequence.put_data_in(base::AsBytes(frame).first(1300));
    sequence.put_data_in(base::AsBytes(frame).subspan(1300));
  };
  feed(first);

  const test::AllocationCounter allocations;
  feed(second);
  feed(first);
  EXPECT_EQ(allocations.count(), 0u);
  // Three frames were fed in all, and the forwarded bytes include the frame header: 3 * 1358 =
  // 4074.
  EXPECT_EQ(receiver.bytes, 3 * frame.size());
}

}  // namespace
