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
  for (const size_t dropped : {size_t{8} << 10, size_t{64} << 10}) {
    SCOPED_TRACE(dropped);
    SimulatedLink link;
    TestSession client(link.CreateConnection(IS_CLIENT));
    TestSession server(link.CreateConnection(IS_SERVER));
    for (TestSession* session : {&client, &server}) session->UseKey(kNULN, kKey);
    CryptoHandshakeMessage hello;
    hello.set_tag(kCHLO);
    client.GetCryptoStream()->SendHandshakeMessage(hello);
    ASSERT_TRUE(link.RunUntil([&] { return !server.messages.empty(); }));
    client.connection()->OnHandshakeComplete();
    server.connection()->OnHandshakeComplete();

    const QuicStreamId given_up = client.CreateOutgoingDynamicStream()->id();
    client.stream(given_up)->WriteOrBufferData("start", /*fin=*/false, nullptr);
    ASSERT_TRUE(link.RunUntil([&] { return server.stream(given_up) != nullptr; }));
    server.stream(given_up)->CloseReadSide();
    client.stream(given_up)->WriteOrBufferData(std::string(dropped, 'x'), /*fin=*/false, nullptr);
    link.RunFor(QuicTime::Delta::FromSeconds(1));

    const std::string round(32 << 10, 'r');
    const QuicStreamId next = client.CreateOutgoingDynamicStream()->id();
    client.stream(next)->WriteOrBufferData(round, /*fin=*/true, nullptr);
    EXPECT_TRUE(link.RunUntil(
        [&] { return server.stream(next) != nullptr && server.stream(next)->received == round; },
        QuicTime::Delta::FromSeconds(60)))
        << (server.stream(next) ? server.stream(next)->received.size() : 0) << " bytes arrived";
  }
}

}  // namespace
}  // namespace net
