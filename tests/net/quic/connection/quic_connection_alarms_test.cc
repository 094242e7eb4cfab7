// A connection whose alarms fire as the gateway's timer queues fire them: up to a millisecond
// before the deadline, or later.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/quic/connection/quic_connection.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/quic_utils.h"
#include "support/quic/simulated_link.h"
#include "support/quic/test_session.h"

namespace net {
namespace {

using test::SimulatedLink;
using test::TestStream;

constexpr std::string_view kKey = "0123456789abcdef";
constexpr size_t kStreamBytes = 256 * 1024;

// Counts the time-outs that the connection hands to its owner.
class TimedSession : public test::TestSession {
 public:
  using TestSession::TestSession;

  void OnConnectionTimeoutEvt(QuicErrorCode error) override { timeouts.push_back(error); }

  std::vector<QuicErrorCode> timeouts;
};

TEST(ConnectionAlarms, EveryAlarmCopesWithTimersRoundedToMilliseconds) {
  SimulatedLink link;
  link.FireAlarmsInWholeMilliseconds();
  link.set_conditions({.delay = QuicTime::Delta::FromMicroseconds(2345),
                       .drop_percent = 3,
                       .duplicate_percent = 2,
                       .reorder_percent = 5});
  TimedSession client(link.CreateConnection(IS_CLIENT));
  TimedSession server(link.CreateConnection(IS_SERVER));
  for (TimedSession* session : {&client, &server}) session->UseKey(kAESG, kKey);
  // The timers then run half a millisecond off the connections' creation, so the overall alarm
  // comes 0.5 ms before its deadline.
  link.RunFor(QuicTime::Delta::FromMicroseconds(500));

  CryptoHandshakeMessage hello;
  hello.set_tag(kCHLO);
  client.GetCryptoStream()->SendHandshakeMessage(hello);
  ASSERT_TRUE(link.RunUntil([&] { return !server.messages.empty(); }));
  client.connection()->OnHandshakeComplete();
  server.connection()->OnHandshakeComplete();

  // The overall deadline comes once, and the idle one never does.
  const QuicTime::Delta kOverall = QuicTime::Delta::FromSeconds(2);
  for (TimedSession* session : {&client, &server}) {
    session->connection()->SetNetworkTimeoutCloseAction(false);
    session->connection()->SetNetworkTimeouts(kOverall, QuicTime::Delta::FromSeconds(30));
  }

  std::map<TestStream*, std::string> expected;
  for (int i = 0; i < 2; ++i) {
    TestStream* near = client.CreateOutgoingDynamicStream();
    TestStream* far = server.stream(near->id());
    for (auto [writer, reader] : {std::pair(near, far), std::pair(far, near)}) {
      std::string& data = expected[reader];
      data.resize(kStreamBytes);
      link.GetRandomGenerator()->RandBytes(data.data(), data.size());
      writer->WriteOrBufferData(data, /*fin=*/true, nullptr);
    }
  }
  ASSERT_TRUE(link.RunUntil([&] {
    return client.closed_streams().size() + server.closed_streams().size() == expected.size();
  }));
  for (const auto& [reader, data] : expected) {
    EXPECT_TRUE(reader->received == data)
        << "stream " << reader->id() << " has " << reader->received.size() << " bytes";
  }

  link.RunUntil([&] { return false; }, kOverall);
  for (TimedSession* session : {&client, &server}) {
    EXPECT_STREQ(QuicUtils::ErrorToString(session->error()), "QUIC_NO_ERROR");
    EXPECT_TRUE(session->connection()->connected());
    EXPECT_EQ(session->timeouts, std::vector{QUIC_CONNECTION_OVERALL_TIMED_OUT});
    EXPECT_GT(session->connection()->GetStats().packets_retransmitted, 0u);
  }
}

}  // namespace
}  // namespace net
