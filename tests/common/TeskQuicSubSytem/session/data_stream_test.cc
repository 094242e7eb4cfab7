#include <string>
#include <vector>

#include "common/TeskQuicSubSytem/session/closing_streams.h"
#include "session_pair.h"
#include "support/hex.h"

namespace net {
namespace {

using test::FromHex;
using test::Read;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr QuicStreamId kId = 257;

std::string Framed(const std::string& payload) {
  const size_t length = payload.size() + 8;
  return std::string{static_cast<char>(length), static_cast<char>(length >> 8)} +
         FromHex("cd ab 00000000") + payload;
}

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

std::string Peek(TeskQuicDataStream& stream, size_t size) {
  std::string bytes(size, '\0');
  const iovec buffer{bytes.data(), bytes.size()};
  return bytes.substr(0, stream.peekData(&buffer, 1));
}

class DataStream : public test::SessionPairTest, public test::SessionPair {};

class DatagramStream : public DataStream {
 protected:
  DatagramStream() { server.protocol = kDatagramProtocol; }
};

TEST_F(DataStream, ReportsBytesAndPublishesWhatIsLeftToRead) {
  Send(kId, "abcdef");
  TeskQuicDataStream& stream = Received(kId);
  EXPECT_THAT(server.arrivals, ElementsAre(6));
  EXPECT_EQ(Peek(stream, 3), "abc");
  EXPECT_EQ(stream.PublishedAvailableDataCount(), 6);
  EXPECT_EQ(Read(stream, 2), "ab");
  stream.MarkDataConsumed(1);
  EXPECT_EQ(stream.PublishedAvailableDataCount(), 3);
  EXPECT_EQ(Read(stream), "def");
}

TEST_F(DataStream, PublishedWindowFollowsOtherStreamsAndABlockedWriterIsResumed) {
  struct Writer : StreamDataCanWriteIf {
    void dataSendCanWriteCb(uint32_t id) override { resumed.push_back(id); }
    std::vector<uint32_t> resumed;
  } writer;
  TeskQuicDataStream* const idle = client.session.createNewStream(4);
  TeskQuicDataStream* const busy = client.session.createNewStream(8);
  busy->registerTeskStreamDataCanWriteNotify(&writer);
  EXPECT_EQ(idle->PublishedCanWriteBufferSize(), 16'384);

  std::string bytes = Pattern(20'000);
  iovec rest{bytes.data(), bytes.size()};
  while (busy->GetCanWriteBufferSize() > 0) {
    rest.iov_len -= busy->sendData(&rest, 1);
    Settle();
  }
  EXPECT_EQ(rest.iov_len, 20'000u - 16'384u);
  EXPECT_EQ(idle->PublishedCanWriteBufferSize(), 0);

  writer.resumed.clear();
  Read(Received(8));
  Settle();
  EXPECT_THAT(writer.resumed, Contains(8));
  EXPECT_GT(idle->PublishedCanWriteBufferSize(), 0);
  EXPECT_EQ(idle->PublishedCanWriteBufferSize(), idle->GetCanWriteBufferSize());
  EXPECT_EQ(busy->PublishedCanWriteBufferSize(), busy->GetCanWriteBufferSize());
}

TEST_F(DataStream, ServesTheFixedChannelsFirst) {
  const std::pair<QuicStreamId, QuicPriority> kCases[] = {{2, 2}, {3, 3}, {4, 4},
                                                          {5, 3}, {6, 4}, {257, 4}};
  for (const auto& [id, priority] : kCases) {
    EXPECT_EQ(client.session.createNewStream(id)->EffectivePriority(), priority) << id;
  }
}

TEST_F(DataStream, ClosesAtOnceWhenNothingIsOutstanding) {
  Send(kId, "unread");
  Received(kId).CloseStream();
  EXPECT_THAT(server.events, ElementsAre("stream 257", "stream closed 257"));
  Settle();
  EXPECT_THAT(client.events, ElementsAre("stream 257", "stream closed 257", "reset 257"));
}

TEST_F(DataStream, WaitsToCloseUntilItsDataIsAcknowledged) {
  std::string delivered;
  server.on_arrival = [&](TeskQuicDataStream& stream) {
    delivered += Read(stream);
    stream.TrySendOrBufferData("late", 4);
  };
  TeskQuicDataStream* const stream = client.session.createNewStream(kId);
  stream->TrySendOrBufferData("last words", 10);
  stream->CloseStream();
  EXPECT_THAT(client.events, ElementsAre("stream 257", "closing 257"));
  EXPECT_FALSE(stream->TryToCloseStream());

  Settle();
  EXPECT_EQ(delivered, "last words");
  EXPECT_THAT(client.arrivals, IsEmpty());
  // Each read posts a close, and the poll gets there before them.
  Read(*stream);
  Read(*stream);
  EXPECT_TRUE(stream->TryToCloseStream());
  Settle();
  EXPECT_EQ(std::ranges::count(client.events, "stream closed 257"), 1);
}

// A close that waits for its data ends after the wait, whatever is left: the peer hears a plain end
// only when all it was sent has arrived, and otherwise the reset of a stream given up.
TEST_F(DataStream, AWaitThatRunsOutWithDataLeftEndsInAResetAndADeliveredOneInAPlainEnd) {
  struct Case {
    const char* name;
    size_t sent;
    bool lost;
    QuicRstStreamErrorCode heard;
  };
  const Case kCases[] = {
      // The peer reads nothing, so what is past its window is never sent.
      {"unsent", 20'000, false, QUIC_STREAM_CANCELLED},
      {"unacknowledged", 10, true, QUIC_STREAM_CANCELLED},
      {"delivered", 10, false, QUIC_RST_ACKNOWLEDGEMENT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::SessionPair pair;
    test::CloseWaitClock clock;
    constexpr QuicStreamId id = kId;
    if (c.lost) {
      pair.link.set_filter([](Perspective sender, std::string&) { return sender != IS_CLIENT; });
    }
    TeskQuicDataStream* const stream = pair.client.session.createNewStream(id);
    const std::string bytes = Pattern(c.sent);
    stream->TrySendOrBufferData(bytes.data(), static_cast<int>(bytes.size()));
    stream->CloseStream();
    EXPECT_THAT(pair.client.events, Contains("closing 257"));
    // The delivered row's data is acknowledged meanwhile, and its first poll comes after the wait.
    pair.Settle();
    EXPECT_TRUE(pair.client.session.ExistStream(id));
    clock.Advance(10'001);
    EXPECT_TRUE(stream->TryToCloseStream());
    pair.link.set_filter(nullptr);
    EXPECT_TRUE(pair.link.RunUntil([&] { return !pair.server.end_codes.empty(); }));
    EXPECT_THAT(pair.server.end_codes, ElementsAre(c.heard));
    base::MessageLoop::current()->RunUntilIdle();
  }
}

// The states a waiting close passes on its way to the limit: what arrives just before it ends
// plainly, and a connection that closes meanwhile takes the stream with it; in neither does a poll
// after the limit reset anything, and the closing list lets the stream go.
TEST_F(DataStream, AWaitThatEndsBeforeItsLimitLeavesNothingForThePollAfterIt) {
  struct Case {
    const char* name;
    bool connection_closed;
    std::vector<QuicRstStreamErrorCode> heard;
  };
  const Case kCases[] = {
      {"delivered just before the limit", false, {QUIC_RST_ACKNOWLEDGEMENT}},
      // The peer never had the stream, and hears the connection's end only.
      {"connection closed", true, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::SessionPair pair;
    test::CloseWaitClock clock;
    ClosingStreams closing;
    pair.link.set_filter([](Perspective sender, std::string&) { return sender != IS_CLIENT; });
    TeskQuicDataStream* const stream = pair.client.session.createNewStream(kId);
    stream->TrySendOrBufferData("last words", 10);
    stream->CloseStream();
    closing.Add(kId);
    pair.Settle();
    clock.Advance(9'900);
    closing.Poll(pair.client.session);
    ASSERT_TRUE(pair.client.session.ExistStream(kId));
    pair.link.set_filter(nullptr);
    if (c.connection_closed) {
      pair.client.session.connection()->SendConnectionClose(QUIC_PEER_GOING_AWAY);
    }
    // As the connection does after each packet.
    for (int second = 0; second < 30 && pair.client.session.ExistStream(kId); ++second) {
      pair.Settle();
      closing.Poll(pair.client.session);
    }
    EXPECT_FALSE(pair.client.session.ExistStream(kId));
    clock.Advance(200);
    closing.Poll(pair.client.session);
    EXPECT_TRUE(closing.empty());
    pair.Settle();
    EXPECT_EQ(pair.server.end_codes, c.heard);
    if (c.connection_closed) {
      EXPECT_THAT(pair.server.events, Contains("closed 16"));
    }
  }
}

TEST_F(DataStream, TheClosingListForgetsStreamsThatAreGoneAndClosesThoseThatAreDone) {
  ClosingStreams closing;
  TeskQuicDataStream* const stream = client.session.createNewStream(kId);
  stream->TrySendOrBufferData("x", 1);
  stream->CloseStream();
  closing.Add(kId + 2);
  closing.Add(kId);
  closing.Poll(client.session);
  EXPECT_FALSE(closing.empty());

  Settle();
  closing.Poll(client.session);
  EXPECT_TRUE(closing.empty());
  EXPECT_FALSE(client.session.ExistStream(kId));
}

TEST_F(DataStream, AWaitingStreamClosesFromATaskAfterARead) {
  TeskQuicDataStream* const stream = client.session.createNewStream(kId);
  stream->TrySendOrBufferData("x", 1);
  stream->CloseStream();
  Settle();
  Read(*stream);
  EXPECT_TRUE(client.session.ExistStream(kId));
  Settle();
  EXPECT_FALSE(client.session.ExistStream(kId));
}

// The server's end of a stream gives up reading: it closes while its own reply still waits for room
// at the client, which reads nothing (a close must wait for that), or it merely stops reading while
// that reply drains. The client goes on sending on it, three windows' worth, and then opens the
// next round. What arrives on the given-up stream is dropped, so that the next round gets through
// while the stream still waits, and each byte goes back to the connection's window once, before and
// after the stream is gone.
class GivenUpStream : public test::SessionPairTest {};

TEST_F(GivenUpStream, NobodyReadingItLeavesTheWindowToTheOtherStreams) {
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed while its reply waits" : "stopped reading");
    test::SessionPair pair;
    constexpr QuicStreamId kGivenUp = kId;
    constexpr QuicStreamId kNext = kId + 2;
    pair.Send(kGivenUp, "start");
    TeskQuicDataStream& given_up = pair.Received(kGivenUp);
    const std::string reply = Pattern(20'000);
    given_up.TrySendOrBufferData(reply.data(), static_cast<int>(reply.size()));
    pair.Settle();
    ASSERT_TRUE(given_up.HasBufferedData());
    if (closed) {
      given_up.CloseStream();
      ASSERT_THAT(pair.server.events, Contains("closing 257"));
    } else {
      given_up.StopReading();
    }

    TeskQuicDataStream* const sender = pair.client.session.FindDataStream(kGivenUp);
    const std::string flood = Pattern(3 * test::SessionEnd::kWindow);
    sender->TrySendOrBufferData(flood.data(), static_cast<int>(flood.size()));
    pair.Send(kNext, "the next round");
    TeskQuicDataStream* next = nullptr;
    EXPECT_TRUE(pair.link.RunUntil(
        [&] {
          next = pair.server.session.FindDataStream(kNext);
          return next && next->GetAvailableDataCount() == 14;
        },
        QuicTime::Delta::FromSeconds(60)))
        << pair.server.session.flow_controller()->highest_received_byte_offset()
        << " bytes arrived in all";
    if (!next) continue;
    EXPECT_TRUE(pair.server.session.ExistStream(kGivenUp));
    EXPECT_EQ(Read(*next), "the next round");
    EXPECT_TRUE(pair.link.RunUntil([&] { return !sender->HasBufferedData(); }));
    pair.Settle();

    const QuicFlowController& window = *pair.server.session.flow_controller();
    EXPECT_EQ(window.highest_received_byte_offset(), 5 + flood.size() + 14u);
    EXPECT_EQ(window.bytes_consumed(), window.highest_received_byte_offset());
    // Looked up again: a run slower than the real ten seconds of the wait has freed it already.
    if (TeskQuicDataStream* const waiting = pair.server.session.FindDataStream(kGivenUp)) {
      waiting->TryCloseStream();
    }
    pair.Settle();
    EXPECT_FALSE(pair.server.session.ExistStream(kGivenUp));
    EXPECT_EQ(window.bytes_consumed(), window.highest_received_byte_offset());
  }
}

TEST_F(DatagramStream, ADatagramIsDeliveredOnlyWhole) {
  const std::string payload = Pattern(992);
  const std::string frame = FromHex("e803 cdab 01020304") + payload;
  Send(kId, frame.substr(0, 7));
  TeskQuicDataStream& stream = Received(kId);
  Send(kId, frame.substr(7, 593));
  EXPECT_THAT(server.arrivals, ElementsAre(0));
  EXPECT_EQ(stream.GetAvailableDataCount(), 0);
  EXPECT_EQ(Peek(stream, 2000), "");
  EXPECT_EQ(Read(stream), "");

  Send(kId, frame.substr(600) + Framed("next"));
  EXPECT_THAT(server.arrivals, ElementsAre(0, 1012));
  EXPECT_EQ(stream.PublishedAvailableDataCount(), 992);
  EXPECT_EQ(Peek(stream, 2000), payload);
  EXPECT_EQ(Read(stream), payload);
  EXPECT_THAT(server.arrivals, ElementsAre(0, 1012, 12));
  EXPECT_EQ(stream.PublishedAvailableDataCount(), 4);
  EXPECT_EQ(Read(stream), "next");
  EXPECT_EQ(stream.PublishedAvailableDataCount(), 0);
}

TEST_F(DatagramStream, SkipsEmptyDatagramsAndCutsToTheBuffer) {
  const std::string payload = Pattern(100);
  Send(kId, Framed("") + Framed("") + Framed(payload) + Framed("") + Framed("ab") + Framed("cd"));
  TeskQuicDataStream& stream = Received(kId);
  EXPECT_EQ(server.arrivals.size(), 1u);
  EXPECT_EQ(stream.GetAvailableDataCount(), 100);
  // The counts are what the buffer got, not what the datagram held.
  std::string small(60, '-');
  const iovec cut{small.data(), small.size()};
  EXPECT_EQ(stream.peekData(&cut, 1), 60);
  EXPECT_EQ(stream.readData(&cut, 1), 60);
  EXPECT_EQ(small, payload.substr(0, 60));
  // A larger buffer gets one datagram, and nothing of those behind it.
  std::string large(60, '-');
  const iovec room{large.data(), large.size()};
  EXPECT_EQ(stream.peekData(&room, 1), 2);
  EXPECT_EQ(large, "ab" + std::string(58, '-'));
  EXPECT_EQ(Read(stream), "ab");
  EXPECT_EQ(Read(stream), "cd");
}

TEST_F(DatagramStream, DatagramsLargerThanTheWindowArriveOnEveryStream) {
  std::vector<std::string> delivered;
  // Like a socket, the listener tells the stream its type only when data has come.
  server.protocol = kByteStreamProtocol;
  server.on_arrival = [&](TeskQuicDataStream& stream) {
    stream.setProtocolType(kDatagramProtocol);
    if (stream.GetAvailableDataCount() > 0) delivered.push_back(Read(stream));
  };
  link.set_conditions({.drop_percent = 5, .reorder_percent = 20});
  const std::string largest = Pattern(32'759);
  const std::string frames = Framed(largest) + Framed(largest);
  for (const QuicStreamId id : {257, 259}) {
    client.session.createNewStream(id)->TrySendOrBufferData(frames.data(), frames.size());
  }
  ASSERT_TRUE(link.RunUntil([&] { return delivered.size() == 4; }));
  EXPECT_THAT(delivered, testing::Each(testing::Truly([&](auto& d) { return d == largest; })));
}

TEST_F(DatagramStream, AListenerThatReadsInItsCallbackGetsAllInOrderWithoutNesting) {
  std::string frames, expected, delivered;
  for (char c = 'a'; c <= 'z'; ++c) {
    frames += Framed({c});
    expected += c;
  }
  int depth = 0;
  server.on_arrival = [&](TeskQuicDataStream& stream) {
    EXPECT_EQ(++depth, 1);
    if (stream.GetAvailableDataCount() > 0) delivered += Read(stream);
    --depth;
  };
  Send(kId, frames);
  EXPECT_EQ(delivered, expected);
}

TEST_F(DatagramStream, ABadHeaderEndsTheStreamAndDeliversNothingBehindIt) {
  std::vector<std::string> delivered;
  server.on_arrival = [&](TeskQuicDataStream& stream) { delivered.push_back(Read(stream)); };
  QuicStreamId id = kId;
  for (const char* header : {"0900 cdac 00000000", "0700 cdab 00000000", "0080 cdab 00000000"}) {
    SCOPED_TRACE(header);
    delivered.clear();
    Send(id, Framed("good") + FromHex(header) + "x" + Framed("hidden"));
    EXPECT_THAT(delivered, ElementsAre("good"));
    EXPECT_FALSE(server.session.ExistStream(id));
    id += 2;
  }
  EXPECT_TRUE(server.session.connection()->connected());
}

}  // namespace
}  // namespace net
