// A stream whose reader has given up while its peer still sends on it.

#include <gtest/gtest.h>

#include <string>

#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/session/scripted_peer.h"
#include "support/quic/simulated_link.h"
#include "support/quic/test_session.h"

namespace net {
namespace {

using test::ScriptedPeer;
using test::SimulatedLink;
using test::TestSession;

constexpr std::string_view kKey = "0123456789abcdef";

// The peer counts every byte it sends against the session's window, so the bytes that a closed
// reader drops must come back to that window, or the other streams starve.
TEST(ReadClosedStream, DataDroppedByAReaderThatGaveUpLeavesTheSessionWindowToTheOtherStreams) {
  const struct {
    size_t dropped;
    bool server_sends;
  } kCases[] = {{8 << 10, false}, {64 << 10, false}, {64 << 10, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.dropped << (c.server_sends ? " from the server" : ""));
    SimulatedLink link;
    TestSession client_end(link.CreateConnection(IS_CLIENT));
    TestSession server_end(link.CreateConnection(IS_SERVER));
    TestSession& sender = c.server_sends ? server_end : client_end;
    TestSession& reader = c.server_sends ? client_end : server_end;
    for (TestSession* session : {&sender, &reader}) session->UseKey(kNULN, kKey);
    CryptoHandshakeMessage hello;
    hello.set_tag(kCHLO);
    client_end.GetCryptoStream()->SendHandshakeMessage(hello);
    ASSERT_TRUE(link.RunUntil([&] { return !server_end.messages.empty(); }));
    sender.connection()->OnHandshakeComplete();
    reader.connection()->OnHandshakeComplete();

    const QuicStreamId given_up = sender.CreateOutgoingDynamicStream()->id();
    sender.stream(given_up)->WriteOrBufferData("start", /*fin=*/false, nullptr);
    ASSERT_TRUE(link.RunUntil([&] { return reader.stream(given_up) != nullptr; }));
    reader.stream(given_up)->CloseReadSide();
    sender.stream(given_up)->WriteOrBufferData(std::string(c.dropped, 'x'), /*fin=*/false, nullptr);
    link.RunFor(QuicTime::Delta::FromSeconds(1));

    const std::string round(32 << 10, 'r');
    const QuicStreamId next = sender.CreateOutgoingDynamicStream()->id();
    sender.stream(next)->WriteOrBufferData(round, /*fin=*/true, nullptr);
    EXPECT_TRUE(link.RunUntil(
        [&] { return reader.stream(next) != nullptr && reader.stream(next)->received == round; },
        QuicTime::Delta::FromSeconds(60)))
        << (reader.stream(next) ? reader.stream(next)->received.size() : 0) << " bytes arrived";
  }
}

// The reader that gave up drops the peer's data, but the peer's end still says where the stream
// ends: once our end is sent too, the session waits for nothing more of it, so that a peer whose
// streams end so is never taken for one that leaves too many unfinished. An end that does not meet
// what the stream has received (below it, or past the window, whose bytes were never counted)
// leaves the stream waiting for an end that does.
TEST(ReadClosedStream, ThePeersEndOfAStreamWhoseReaderGaveUpSettlesItOnceOursIsSent) {
  const struct {
    const char* story;
    QuicStreamOffset offset;
    std::string_view data;
    bool past_the_window;
    bool settles;
  } kCases[] = {
      {"data with its end", 4, "end", false, true},
      {"a bare end at what arrived", 4, "", false, true},
      {"an end below what arrived", 0, "op", false, false},
      {"an end past the stream's window", 0, "x", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.story);
    ScriptedPeer peer;
    peer.server.set_max_open_streams(1);
    // As many streams closed here before their ends as the session may wait for.
    QuicStreamId id = 257;
    for (size_t closed = 0; closed < peer.server.max_open_streams(); ++closed, id += 2) {
      peer.SendData(id, 0, "open");
      peer.server.CloseStream(id);
    }
    peer.SendData(id, 0, "open");
    test::TestStream* stream = peer.server.stream(id);
    ASSERT_NE(stream, nullptr);
    stream->CloseReadSide();
    const QuicStreamOffset offset =
        c.past_the_window ? stream->flow_controller()->receive_window_offset() : c.offset;
    peer.SendData(id, offset, c.data, /*fin=*/true);
    stream->WriteOrBufferData("bye", /*fin=*/true, nullptr);
    ASSERT_TRUE(peer.server.IsClosedStream(id));
    // The write after the next packet counts the ends awaited.
    peer.Send(QuicPingFrame{});
    EXPECT_EQ(peer.server.connection()->connected(), c.settles) << peer.server.error();
    if (!c.settles) {
      EXPECT_EQ(peer.server.error(), QUIC_TOO_MANY_UNFINISHED_STREAMS);
    }
  }
}

}  // namespace
}  // namespace net
