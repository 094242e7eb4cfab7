// A layer-2 echo whose path goes away in mid-round, for as long as a gateway may take to come
// back, and then returns.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "net/quic/connection/quic_connection.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/quic_utils.h"
#include "support/quic/simulated_link.h"
#include "support/quic/test_session.h"

namespace net {
namespace {

using test::SimulatedLink;
using test::TestSession;
using test::TestStream;

constexpr std::string_view kKey = "0123456789abcdef";
constexpr int32_t kLayerTwo = 2;

// The client sends rounds of a stream that the server echoes on the same stream; the link between
// them can be cut and mended.
class Echo {
 public:
  Echo() : client_(link_.CreateConnection(IS_CLIENT)), server_(link_.CreateConnection(IS_SERVER)) {
    for (TestSession* session : {&client_, &server_}) {
      session->UseKey(kNULN, kKey);
      session->connection()->SetLayer(kLayerTwo);
    }
    CryptoHandshakeMessage hello;
    hello.set_tag(kCHLO);
    client_.GetCryptoStream()->SendHandshakeMessage(hello);
    EXPECT_TRUE(link_.RunUntil([&] { return !server_.messages.empty(); }));
    client_.connection()->OnHandshakeComplete();
    server_.connection()->OnHandshakeComplete();
    link_.set_filter([this](Perspective sender, std::string&) { return !cut_[sender]; });
  }

  // Opens a stream and writes a round of `size` bytes on it.
  QuicStreamId StartRound(size_t size) {
    TestStream* stream = client_.CreateOutgoingDynamicStream();
    EXPECT_NE(stream, nullptr);
    std::string data(size, '\0');
    link_.GetRandomGenerator()->RandBytes(data.data(), size);
    stream->WriteOrBufferData(data, /*fin=*/false, nullptr);
    rounds_[stream->id()] = std::move(data);
    return stream->id();
  }

  bool Echoed(QuicStreamId id) {
    const auto round = rounds_.find(id);
    const TestStream* stream = client_.stream(id);
    return round != rounds_.end() && stream != nullptr && stream->received == round->second;
  }

  // Runs the link, echoing what the server reads, until `done` or `limit` of simulated time.
  bool RunUntil(const std::function<bool()>& done, QuicTime::Delta limit) {
    return link_.RunUntil(
        [&] {
          EchoWhatArrived();
          return done();
        },
        limit);
  }
  void RunFor(QuicTime::Delta duration) {
    RunUntil([] { return false; }, duration);
  }

  // The client gives up a round, as a device does when nothing came back in time.
  void Abandon(QuicStreamId id) {
    if (client_.stream(id) != nullptr) client_.CloseStream(id);
    rounds_.erase(id);
  }

  void Cut() { cut_[IS_CLIENT] = cut_[IS_SERVER] = true; }
  // What the sender sends gets through again.
  void Mend(Perspective sender) { cut_[sender] = false; }
  void Mend() { cut_[IS_CLIENT] = cut_[IS_SERVER] = false; }

  TestSession& client() { return client_; }
  TestSession& server() { return server_; }

 private:
  void EchoWhatArrived() {
    for (auto& [id, echoed] : echoed_) {
      if (server_.IsClosedStream(id)) continue;
      TestStream* stream = server_.stream(id);
      if (stream == nullptr || stream->received.size() == echoed) continue;
      stream->WriteOrBufferData(std::string_view(stream->received).substr(echoed), false, nullptr);
      echoed = stream->received.size();
    }
    for (const auto& [id, data] : rounds_) echoed_.try_emplace(id, 0);
  }

  SimulatedLink link_;
  TestSession client_;
  TestSession server_;
  // By sender.
  bool cut_[2] = {};
  std::map<QuicStreamId, std::string> rounds_;
  std::map<QuicStreamId, size_t> echoed_;
};

// The path of a layer-2 connection goes away in mid-round for as long as a gateway takes to come
// back. Once it is back, the retransmission timers of the ends that had data in flight are deep in
// back-off; the round that was cut and a new round must still come back. The device's patience
// gives up a round every 11 s and starts another, and either direction may come back first.
TEST(ConnectionOutage, AnEchoCutInMidRoundCarriesRoundsAgainOnceThePathIsBack) {
  const struct {
    int cut_seconds;
    bool abandons;
    // Before the cut, how long the round runs: 0 leaves only the client with data in flight.
    int run_ms;
    // The direction that comes back first, and how much later the other one follows.
    Perspective first_back;
    int lag_seconds;
  } kCases[] = {{10, false, 30, IS_CLIENT, 0}, {30, false, 30, IS_CLIENT, 0},
                {60, false, 30, IS_CLIENT, 0}, {30, true, 30, IS_CLIENT, 0},
                {60, true, 30, IS_CLIENT, 0},  {30, true, 0, IS_CLIENT, 0},
                {30, true, 30, IS_CLIENT, 7},  {30, true, 30, IS_SERVER, 7}};
  constexpr QuicTime::Delta kPatience = QuicTime::Delta::FromSeconds(11);
  constexpr size_t kRound = 1 << 20;
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "cut for " << c.cut_seconds << " s, abandons " << c.abandons << ", run "
                 << c.run_ms << " ms, " << (c.first_back == IS_CLIENT ? "client" : "server")
                 << " back first by " << c.lag_seconds << " s");
    Echo echo;
    const QuicStreamId warm = echo.StartRound(kRound);
    ASSERT_TRUE(echo.RunUntil([&] { return echo.Echoed(warm); }, QuicTime::Delta::FromSeconds(10)));

    const QuicStreamId cut = echo.StartRound(kRound);
    echo.RunFor(QuicTime::Delta::FromMilliseconds(c.run_ms));
    echo.Cut();
    QuicStreamId last = cut;
    QuicTime::Delta cut_for = QuicTime::Delta::Zero();
    const QuicTime::Delta cut_seconds = QuicTime::Delta::FromSeconds(c.cut_seconds);
    while (c.abandons && cut_for + kPatience < cut_seconds) {
      echo.RunFor(kPatience);
      cut_for = cut_for + kPatience;
      echo.Abandon(last);
      last = echo.StartRound(kRound);
    }
    echo.RunFor(cut_seconds - cut_for);
    echo.Mend(c.first_back);
    echo.RunFor(QuicTime::Delta::FromSeconds(c.lag_seconds));
    echo.Mend();
    EXPECT_GE(echo.client().connection()->GetStats().rto_count, 5U);
    const QuicStreamId next = echo.StartRound(kRound);

    EXPECT_TRUE(echo.RunUntil([&] { return (c.abandons || echo.Echoed(cut)) && echo.Echoed(next); },
                              QuicTime::Delta::FromSeconds(120)))
        << "client RTOs " << echo.client().connection()->GetStats().rto_count << ", server RTOs "
        << echo.server().connection()->GetStats().rto_count;
    for (TestSession* end : {&echo.client(), &echo.server()}) {
      EXPECT_STREQ(QuicUtils::ErrorToString(end->error()), "QUIC_NO_ERROR");
    }
  }
}

}  // namespace
}  // namespace net
