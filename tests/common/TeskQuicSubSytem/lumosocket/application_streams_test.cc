// The connect-record channel and the stream driver of a layer-2 node.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "base/message_loop/message_loop.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_control_stream_socket.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/tesk_l2_socket_driver.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_manager_if.h"
#include "common/TeskQuicSubSytem/session/connection_setup.h"
#include "support/hex.h"
#include "support/nodes/node_link.h"

namespace {

using test::FromHex;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

constexpr uint32_t kHost = 0x105;
// The halves differ, 1 and 2, so a record that swapped them, or kept only one, would not match.
constexpr uint64_t kConnection = 0x1'0000'0002;

const AppSocketConnectInfo kRequest{.protocol = 6,
                                    .connection_id = kConnection,
                                    .stream_id = 257,
                                    .source = {{10, 0, 0, 1}, 0x1234},
                                    .destination = {{10, 0, 0, 2}, 80},
                                    .proxy = {{10, 0, 0, 3}, 443}};
// The record is 44 bytes: an 8-byte head, whose little-endian length 0x24 = 36 counts the body,
// then big-endian fields. Protocol is at offset 8, the connection id at 12, the stream id at 20
// (0x101 = 257), both addresses at 24 and 28, their ports at 32 and 34, the proxy at 36 and its
// port at 40. The tests patch by these offsets.
const std::string kRecord = FromHex(
    "00000000 2400 0000  00000006 00000001 00000002 00000101"
    "0a000001 0a000002 1234 0050  0a000003 01bb 0000");

// Overwrites bytes in a copy, so kRecord stays as it is and, for a patch that ends within the
// record, the length stays 44. Calls can be nested to change two fields.
std::string Patched(std::string record, size_t offset, std::string_view hex) {
  const std::string bytes = FromHex(hex);
  return record.replace(offset, bytes.size(), bytes);
}

// Notes each event as its name and the stream id.
struct Manager : LumoSocketManagerIf {
  bool AddSocketConnectionCtrlInfor(lumoSocketNode*,
                                    std::shared_ptr<AppSocketConnectInfo> record) override {
    records.push_back(*record);
    Note("connect", record->connection_id, record->stream_id);
    return true;
  }
  // This callback and onDataIn carry no connection id, so kConnection is filled in and the check
  // in Note says nothing about them.
  void OnSocketDataAvailable(lumoSocketNode*, uint32_t id) override {
    Note("replay", kConnection, id);
  }
  void onDataIn(lumoSocketNode*, net::TeskQuicDataStream* stream, int, void* data) override {
    delegate_data = data;
    Note("data", kConnection, stream->id());
  }
  void OnClosedStream(uint64_t c, uint32_t id) override {
    Note("closed", c, id);
    // Runs inside the callback, after the event is noted, so a test can use the stream while its
    // closing is still being reported.
    if (on_closed) on_closed();
  }
  void dataSendCanWrite(uint64_t c, uint32_t id) override { Note("writable", c, id); }
  void OnConnectionTimeoutNotify(uint64_t c, uint32_t id) override { Note("timeout", c, id); }
  void ConnectionReset(uint64_t c, uint32_t id) override { Note("reset", c, id); }
  void ClearConnectionCtrlInforWithoutStream(uint64_t c) override { Note("clear", c, 0); }
  void BlockSocketWrite(uint64_t c, uint32_t id) override { Note("block", c, id); }
  void SocketCanWrite(uint64_t c, uint32_t id, int) override { Note("unblock", c, id); }
  void SocketBufferSendDone(uint64_t c, uint32_t id) override { Note("sent", c, id); }

  void Note(const std::string& name, uint64_t connection_id, uint32_t stream_id) {
    EXPECT_EQ(connection_id, kConnection) << name;
    events.push_back(name + " " + std::to_string(stream_id));
  }
  // Empties the list, so an expectation sees just the events since the last call. `records` is not
  // emptied.
  std::vector<std::string> Take() { return std::exchange(events, {}); }

  std::vector<std::string> events;
  std::vector<AppSocketConnectInfo> records;
  void* delegate_data = nullptr;
  std::function<void()> on_closed;
};

class LayerTwoNode : public testing::Test {
 protected:
  // link_ is already built when this body runs. The manager is set before the node is created, and
  // the control stream comes last, once the node has its loop.
  LayerTwoNode() {
    logging::SetMinLogLevel(logging::kWarning);
    registry_.SetSocketManager(&manager_);
    EXPECT_EQ(registry_.createSeverLumoNode(kConnection, kHost, {}, {}), kHost);
    node_ = registry_.getLumoSocketNodebyId(kHost);
    node_->SetProtocolRunTime(&loop_);
    driver_ = node_->getL2SocketDriver();
    link_.session().createNewStream(L2_CONTROL_STREAM);
  }

  // The result and errno.
  std::pair<int, int> Write(uint32_t stream_id, std::string bytes) {
    const iovec piece{bytes.data(), bytes.size()};
    // A value that no test expects: an errno of 0 afterwards shows that writev cleared it, not
    // that it was left alone.
    errno = EINTR;
    const int result = driver_->writev(1, stream_id, &piece, 1);
    return {result, errno};
  }

  // Returns at most 64 bytes. The result is used as a length unchecked, so an expected "" means
  // that the driver returned 0, not -1.
  std::string Read(uint32_t stream_id, bool peek = false) {
    char bytes[64];
    const iovec room{bytes, sizeof(bytes)};
    const int size =
        peek ? driver_->peek(stream_id, &room, 1) : driver_->readv(1, stream_id, &room, 1);
    return std::string(bytes, size);
  }

  base::MessageLoop loop_;
  Manager manager_;
  // Must stay above link_, whose initializer uses it; members are built in the order of their
  // declaration.
  lumoSocketBase& registry_ = *test::NewSystem(APP_CLIENT_MODE).L2LumoSocketBase();
  test::NodeLink link_{registry_, kConnection};
  lumoSocketNode* node_ = nullptr;
  TeskL2SocketDriver* driver_ = nullptr;
};

TEST_F(LayerTwoNode, WritesConnectRecordsOfIPv4EndPointsOnly) {
  L2ControlStreamSocket* channel = node_->getL2ControlStreamSocket();
  AppSocketConnectInfo request = kRequest;
  EXPECT_EQ(channel->write(request), 44);
  // Without a proxy address its port is not written either: the second record has zeros for all
  // six bytes from offset 36, although 443 is set here.
  request.proxy = {{}, 443};
  EXPECT_EQ(channel->write(request), 44);
  request.source = {net::ConvertIPv4NumberToIPv6Number({10, 0, 0, 1}), 1};
  EXPECT_EQ(channel->write(request), -1);
  EXPECT_EQ(errno, EPROTO);
  link_.Settle();
  EXPECT_EQ(link_.TakeSent(5), kRecord + Patched(kRecord, 36, "00000000 0000"));

  node_->Reset();
  // Clears the EPROTO of the earlier refusal, which would otherwise satisfy the check below by
  // itself.
  errno = 0;
  EXPECT_EQ(channel->write(kRequest), -1);
  EXPECT_EQ(errno, EPROTO);
}

TEST_F(LayerTwoNode, RegistersTheValidRecordsHoweverTheyAreCut) {
  // Of these six records the first and the last are valid. Stream 0xff = 255 is refused while
  // 0x100 = 256 passes, which puts the lower bound of application streams at 256. The last one
  // also carries protocol 0x11 = 17, and is the one followed by a replay. That it is found at all
  // shows that the refused records do not cost the reader its place.
  const std::string bytes = kRecord +                           //
                            Patched(kRecord, 0, "01") +         // Another type.
                            Patched(kRecord, 4, "23") +         // Another length.
                            Patched(kRecord, 12, "00000007") +  // Another connection.
                            Patched(kRecord, 20, "000000ff") +  // No application stream.
                            Patched(Patched(kRecord, 11, "11"), 20, "00000100");
  const auto expected = ElementsAre("connect 257", "connect 256", "replay 256");
  // Both parts together are whole records, so nothing is left over to shift the next round. A cut
  // of 0 makes the first arrival empty.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    link_.Arrive(5, bytes.substr(0, cut));
    link_.Arrive(5, bytes.substr(cut));
    ASSERT_THAT(manager_.Take(), expected) << cut;
  }
  for (const char byte : bytes) link_.Arrive(5, {&byte, 1});
  EXPECT_THAT(manager_.Take(), expected);
  EXPECT_EQ(manager_.records.front(), kRequest);
  // 4294967298 is 0x1'0000'0002 and 4660 is 0x1234. The proxy is not part of the text.
  EXPECT_EQ(kRequest.to_string(), "tcp, 4294967298, 257, 10.0.0.1:4660, 10.0.0.2:80");
}

// On layer 2 the connect records are read as they arrive, a part of a record included, so the
// connection's set-up names their channel as read on arrival.
TEST_F(LayerTwoNode, ConnectRecordsLeaveNothingInTheirStreamAndAreNamedAsReadOnArrival) {
  net::ReadChannelsOnArrival(link_.session(), TESK_LAYER_2);
  EXPECT_TRUE(link_.session().ReadsOnArrival(L2_CONTROL_STREAM));
  for (size_t cut = 1; cut < kRecord.size(); cut += 5) {
    link_.Arrive(5, kRecord.substr(0, cut));
    EXPECT_EQ(link_.Unread(5), 0u) << cut;
    link_.Arrive(5, kRecord.substr(cut));
    EXPECT_EQ(link_.Unread(5), 0u) << cut;
    EXPECT_THAT(manager_.Take(), ElementsAre("connect 257")) << cut;
  }
}

// Stream 256 is closed before the events are discarded, so neither the timeout nor the reset may
// name it.
TEST_F(LayerTwoNode, AResetReachesEveryOpenStreamAndDropsAPartialRecord) {
  link_.Arrive(5, kRecord.substr(0, 20));
  link_.Arrive(257, "a");
  ASSERT_EQ(driver_->createStream()->id(), 256u);
  ASSERT_EQ(driver_->createStream()->id(), 258u);
  driver_->closeStream(256);
  link_.Settle();
  manager_.Take();

  // The timeout is only told once the loop has run, whereas the reset below reports before Reset
  // returns.
  driver_->OnConnectionTimeoutNotify();
  EXPECT_THAT(manager_.Take(), IsEmpty());
  link_.Settle();
  EXPECT_THAT(manager_.Take(), UnorderedElementsAre("timeout 257", "timeout 258"));

  node_->Reset();
  // Has to come before Take, which empties the list. The streams may be reset in either order, but
  // the clearing must follow them.
  EXPECT_EQ(manager_.events.back(), "clear 0");
  EXPECT_THAT(manager_.Take(), UnorderedElementsAre("reset 257", "reset 258", "clear 0"));
  EXPECT_EQ(driver_->createStream(), nullptr);
  node_->Reset();
  EXPECT_THAT(manager_.Take(), ElementsAre("clear 0"));

  // The 20 bytes from the start must be gone: if kept, they would join the first 24 of this record
  // into a false one of 44, and no connect would be seen.
  node_->bindQuicDataStream(link_.session().FindDataStream(5));
  link_.Arrive(5, kRecord);
  EXPECT_THAT(manager_.Take(), ElementsAre("connect 257"));
}

TEST_F(LayerTwoNode, AWriteTellsABlockedStreamFromOneThatIsGone) {
  net::TeskQuicDataStream* stream = driver_->createStream();
  stream->registerTeskStreamDataCanWriteNotify(driver_);
  link_.peer().streams_read = false;
  const std::string bytes(100'000, 'x');
  int taken = 0;
  // Ends when a write takes nothing. That result of 0 must come with errno 0, which means blocked;
  // a write may take a part but never all 100,000 bytes.
  for (int result = 1; result > 0; link_.Settle()) {
    int error = 0;
    std::tie(result, error) = Write(256, bytes);
    ASSERT_EQ(error, 0);
    ASSERT_LT(result, 100'000);
    taken += result;
  }
  // Drops what came during the writes, so that the "writable" below is caused by the peer reading
  // again.
  manager_.Take();
  std::string received = link_.TakeSent(256);
  received += link_.TakeSent(256);
  // The writes all start at the front of `bytes`, but as its characters are equal, a prefix of the
  // total length stands for their sum.
  EXPECT_EQ(received, bytes.substr(0, taken));
  EXPECT_THAT(manager_.Take(), testing::Contains("writable 256"));

  stream->CloseWriteSide();
  // The result is 0 here as well; only errno tells a closed or unknown stream from a blocked one.
  EXPECT_EQ(Write(256, "x"), std::pair(0, EPROTO));
  EXPECT_EQ(Write(300, "x"), std::pair(0, EPROTO));
}

TEST_F(LayerTwoNode, TheSocketCanTakeUnreadBytesWhenThePeerCloses) {
  link_.Arrive(257, "first");
  const auto socket = std::make_shared<int>();
  driver_->GetStreamByStreamId(257)->setDelegateData(socket);
  EXPECT_EQ(Read(257, /*peek=*/true), "first");
  EXPECT_EQ(Read(257), "first");
  link_.Arrive(257, "last");
  // One event per arrival; neither the peek nor the read adds any. The delegate data was set
  // between the two, so the pointer checked next comes from the second.
  EXPECT_THAT(manager_.Take(), ElementsAre("data 257", "data 257"));
  EXPECT_EQ(manager_.delegate_data, socket.get());
  EXPECT_EQ(driver_->GetAvailableDataCount(257), 4);

  std::string rest;
  // The unread bytes can be taken only during this callback: once it is over, the stream is
  // unavailable and a read yields nothing.
  manager_.on_closed = [&] { rest += Read(257, /*peek=*/true); };
  link_.peer().stream(257)->Reset(net::QUIC_STREAM_CANCELLED);
  link_.Settle();
  EXPECT_EQ(rest, "last");
  EXPECT_FALSE(driver_->IsStreamAvailable(257));
  EXPECT_EQ(Read(257), "");

  manager_.Take();
  // The closing of the control stream is not passed on to the manager, unlike that of an
  // application stream.
  node_->OnStreamClosed(L2_CONTROL_STREAM);
  EXPECT_THAT(manager_.Take(), IsEmpty());
}

TEST_F(LayerTwoNode, TheBandwidthFigureFollowsTheWindowAtEachWriteEvent) {
  node_->OnCongestionWindowChange(100'000);
  EXPECT_EQ(driver_->GetBandWidth(), 367'001u);
  driver_->BlockSocketWrite(256);
  EXPECT_EQ(driver_->GetBandWidth(), 0u);
  driver_->SocketBufferSendDone(256);
  // This is 100,000, the window, less than the figure before the block.
  EXPECT_EQ(driver_->GetBandWidth(), 267'001u);
  node_->OnCongestionWindowChange(400'000);
  driver_->dataSendCanWriteCb(256);
  EXPECT_EQ(driver_->GetBandWidth(), uint64_t{0} - 32'998);
  EXPECT_THAT(manager_.Take(), ElementsAre("block 256", "sent 256", "writable 256"));
}

}  // namespace
