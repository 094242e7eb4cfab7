// A stream whose reader has given up while its peer still sends on it.

#include <gtest/gtest.h>

#include <string>

#include "net/quic/crypto/crypto_protocol.h"
#include "support/quic/simulated_link.h"
#include "support/quic/test_session.h"

namespace net {
namespace {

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

}  // namespace
}  // namespace net
