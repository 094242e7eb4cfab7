// What the session counts of the peer's streams against their limit, and what it does as its own
// stream ids run out, against a scripted client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "net/quic/session/scripted_peer.h"

namespace net {
namespace {

using test::ScriptedPeer;
using testing::Contains;
using testing::IsEmpty;

// Answers each reset of the session's with one of its own, as an honest peer does, so that the
// ends that the session waits for arrive, and acknowledges what it sent, so that it goes on
// sending.
void AnswerResets(ScriptedPeer& peer) {
  peer.AckAll();
  for (const std::string& frame : peer.TakeFrames()) {
    QuicStreamId id = 0;
    if (std::sscanf(frame.c_str(), "RST %u at", &id) == 1) {
      peer.Send(QuicRstStreamFrame(id, QUIC_STREAM_CANCELLED, 0));
    }
  }
}

// An id that a connect record announced is counted until its stream arrives or the id is closed,
// by whatever closes it: here the peer names a stream so far beyond its reach that the announced
// id falls below the ids that the session keeps for it, and is closed. It then no longer counts,
// whatever frame named the far stream; a window update refuses nothing and moves no reach, so the
// id stays open and counted.
TEST(StreamCounts, AnAnnouncedStreamClosedByAJumpBeyondTheReachLeavesTheCount) {
  constexpr QuicStreamId kAnnounced = 259;
  constexpr QuicStreamId kFar = 1001;
  const QuicStreamFrame data(kFar, false, 0, "far");
  const QuicStreamFrame fin(kFar, true, 0, "far");
  const QuicRstStreamFrame reset(kFar, QUIC_STREAM_CANCELLED, 3);
  const QuicWindowUpdateFrame window{kFar, 100'000};
  const QuicStreamFrame open(257, false, 0, "open");
  const struct {
    const char* story;
    // In one packet.
    std::vector<QuicFrame> frames;
    bool opens = false;
    bool closes = true;
  } kCases[] = {
      {"data beyond the reach", {QuicFrame(&data)}},
      {"data and its FIN beyond the reach", {QuicFrame(&fin)}},
      {"a reset beyond the reach", {QuicFrame(&reset)}},
      {"a stream opened, then data beyond the reach", {QuicFrame(&open), QuicFrame(&data)}, true},
      // Which closes 257 too.
      {"data beyond the reach, then a stream below it", {QuicFrame(&data), QuicFrame(&open)}},
      {"a window update beyond the reach", {QuicFrame(&window)}, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.story);
    ScriptedPeer peer;
    peer.server.set_max_open_streams(2);
    ASSERT_TRUE(peer.server.AnnouncePeerStream(kAnnounced));
    peer.SendFrames(c.frames);
    ASSERT_TRUE(peer.server.connection()->connected());
    EXPECT_EQ(peer.server.IsClosedStream(kAnnounced), c.closes);
    EXPECT_EQ(peer.server.NumOpenPeerStreams(), size_t{c.opens} + !c.closes);
  }
}

// Each such leak used to count for the connection's life, until every new stream was refused; an
// honest peer that races past its reach leaks alike. Past as many leaks as streams may be open,
// a new stream still opens.
TEST(StreamCounts, AnnouncedStreamsClosedByJumpsNeverFillTheLimit) {
  ScriptedPeer peer;
  peer.server.set_max_open_streams(1);
  QuicStreamId largest = 255;
  for (size_t leak = 0; leak <= peer.server.max_peer_streams(); ++leak) {
    const QuicStreamId announced = largest + 2;
    ASSERT_TRUE(peer.server.AnnouncePeerStream(announced)) << leak;
    // Beyond the reach, and far enough that the announced id is not among the skipped ids kept.
    largest = announced + 2 * static_cast<QuicStreamId>(peer.server.max_peer_streams() + 2);
    peer.SendData(largest, 0, "far", /*fin=*/true);
    AnswerResets(peer);
    ASSERT_TRUE(peer.server.IsClosedStream(announced)) << leak;
  }
  EXPECT_EQ(peer.server.NumOpenPeerStreams(), 0u);
  const QuicStreamId next = largest + 2;
  peer.SendData(next, 0, "served");
  ASSERT_NE(peer.server.stream(next), nullptr);
  EXPECT_EQ(peer.server.stream(next)->received, "served");
  EXPECT_THAT(peer.TakeFrames(), IsEmpty());
  EXPECT_TRUE(peer.server.connection()->connected());
}

// However an announced id is closed before its stream is served, it leaves the count, on either
// side: the session refuses its record before its data arrives (the data then settles the
// window), the subclass refuses the stream as it arrives, or the peer resets it before any data.
// Past as many such ids as streams may be open, a new stream still opens.
TEST(StreamCounts, AnAnnouncedStreamLeavesTheCountHoweverItIsClosed) {
  using Close = std::function<void(test::TestSession&, QuicStreamId)>;
  const struct {
    const char* story;
    Close close;
  } kCloses[] = {
      {"refused before its data",
       [](test::TestSession& s, QuicStreamId id) {
         s.RefusePeerStream(id);
         s.OnStreamFrame(QuicStreamFrame(id, true, 0, "late"));
       }},
      {"refused by the subclass as it arrives",
       [](test::TestSession& s, QuicStreamId id) {
         s.refuse_streams = true;
         s.OnStreamFrame(QuicStreamFrame(id, true, 0, "refused"));
         s.refuse_streams = false;
       }},
      {"reset by the peer before its data",
       [](test::TestSession& s, QuicStreamId id) {
         s.OnRstStream(QuicRstStreamFrame(id, QUIC_STREAM_CANCELLED, 0));
       }},
  };
  for (const Perspective perspective : {IS_SERVER, IS_CLIENT}) {
    for (const auto& c : kCloses) {
      SCOPED_TRACE(testing::Message()
                   << (perspective == IS_SERVER ? "server, " : "client, ") << c.story);
      test::SimulatedLink link;
      test::TestSession session(link.CreateConnection(perspective));
      session.set_max_open_streams(1);
      QuicStreamId id = perspective == IS_SERVER ? 257 : 256;
      for (size_t closed = 0; closed <= session.max_peer_streams(); ++closed, id += 2) {
        ASSERT_TRUE(session.AnnouncePeerStream(id)) << closed;
        ASSERT_EQ(session.NumOpenPeerStreams(), 1u) << closed;
        c.close(session, id);
        ASSERT_TRUE(session.IsClosedStream(id)) << closed;
        ASSERT_EQ(session.NumOpenPeerStreams(), 0u) << closed;
      }
      session.OnStreamFrame(QuicStreamFrame(id, false, 0, "served"));
      ASSERT_NE(session.stream(id), nullptr);
      EXPECT_EQ(session.stream(id)->received, "served");
      EXPECT_TRUE(session.connection()->connected());
    }
  }
}

// The device that opened a stream counts it closed once its end is sent and the answer has arrived
// in full; the session counts it so against the limit as soon as the same holds here, the request
// arrived in full and the answer sent, whether or not the application has read the request. Until
// then, and for a stream that misses either end, it counts as open. Reading it to its end later
// counts nothing more.
TEST(StreamCounts, APeerStreamCountsAsClosedOnceItsEndArrivedInFullAndOursWasSent) {
  constexpr QuicStreamId kId = 257;
  using Step = std::function<void(ScriptedPeer&)>;
  const Step answer = [](ScriptedPeer& p) {
    p.server.stream(kId)->WriteOrBufferData("answer", /*fin=*/true, nullptr);
  };
  const Step answer_without_end = [](ScriptedPeer& p) {
    p.server.stream(kId)->WriteOrBufferData("answer", /*fin=*/false, nullptr);
  };
  const Step request = [](ScriptedPeer& p) { p.SendData(kId, 0, "request", /*fin=*/true); };
  const Step request_data = [](ScriptedPeer& p) { p.SendData(kId, 0, "request"); };
  const Step request_tail = [](ScriptedPeer& p) { p.SendData(kId, 3, "uest", /*fin=*/true); };
  const Step request_head = [](ScriptedPeer& p) { p.SendData(kId, 0, "req"); };
  const Step end_alone = [](ScriptedPeer& p) { p.SendData(kId, 7, "", /*fin=*/true); };
  const struct {
    const char* story;
    std::vector<Step> steps;
    // What the count of the peer's streams is after each step.
    std::vector<size_t> counts;
  } kCases[] = {
      {"the answer, then the request with its end",
       {request_head, answer, request_tail},
       {1, 1, 0}},
      {"the request with its end, then the answer", {request, answer}, {1, 0}},
      {"the request's end first, the answer, then the data before it",
       {request_tail, answer, request_head},
       {1, 1, 0}},
      {"the request, the answer, then the request's end alone",
       {request_data, answer, end_alone},
       {1, 1, 0}},
      {"the request with its end and an answer without", {request, answer_without_end}, {1, 1}},
      {"the request without its end and the answer", {request_data, answer}, {1, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.story);
    ScriptedPeer peer;
    peer.server.streams_read = false;
    for (size_t step = 0; step < c.steps.size(); ++step) {
      c.steps[step](peer);
      EXPECT_EQ(peer.server.NumOpenPeerStreams(), c.counts[step]) << "after step " << step;
    }
    // Open still, with the request unread.
    test::TestStream* stream = peer.server.stream(kId);
    ASSERT_NE(stream, nullptr);
    if (c.counts.back() != 0) continue;
    EXPECT_EQ(stream->Read(100), "request");
    stream->OnFinRead();
    EXPECT_EQ(peer.server.stream(kId), nullptr);
    EXPECT_EQ(peer.server.NumOpenPeerStreams(), 0u);
    ASSERT_TRUE(peer.server.connection()->connected());
  }
}

// An application that answers and ends each stream before it reads the request used to leave the
// device counting fewer open streams than the session, which past the margin reset the device's
// next stream. Past the limit of such streams, the next still opens.
TEST(StreamCounts, StreamsAnsweredBeforeTheirRequestsAreReadLeaveRoomForTheNext) {
  ScriptedPeer peer;
  peer.server.set_max_open_streams(1);
  peer.server.streams_read = false;
  const auto limit = static_cast<QuicStreamId>(peer.server.max_peer_streams());
  QuicStreamId id = 257;
  for (QuicStreamId i = 0; i < limit; ++i, id += 2) {
    peer.SendData(id, 0, "request", /*fin=*/true);
    peer.server.stream(id)->WriteOrBufferData("answer", /*fin=*/true, nullptr);
  }
  peer.TakeFrames();
  peer.SendData(id, 0, "next");
  ASSERT_NE(peer.server.stream(id), nullptr);
  EXPECT_EQ(peer.server.stream(id)->sequencer()->NumBytesCanRead(), 4u);
  EXPECT_THAT(peer.TakeFrames(), testing::Not(Contains(testing::StartsWith("RST"))));
  // They still hold their requests for the application.
  for (QuicStreamId earlier = 257; earlier < id; earlier += 2) {
    ASSERT_NE(peer.server.stream(earlier), nullptr) << earlier;
    EXPECT_EQ(peer.server.stream(earlier)->Read(100), "request") << earlier;
  }
  EXPECT_EQ(peer.server.NumOpenPeerStreams(), 1u);
}

// After some two thousand million streams of its own a session's ids would start again, at the
// handshake stream on a client and at the fixed channels on a server. It opens the last of them,
// and then ends the connection as for any other close after which the device connects again, and
// opens no more; nothing stops the process.
TEST(StreamCounts, ASessionWhoseOwnStreamIdsRunOutEndsTheConnectionCleanly) {
  for (const Perspective perspective : {IS_SERVER, IS_CLIENT}) {
    SCOPED_TRACE(perspective == IS_SERVER ? "server" : "client");
    test::SimulatedLink link;
    test::TestSession session(link.CreateConnection(perspective));
    const QuicStreamId last = perspective == IS_SERVER ? 0xFFFF'FFFE : 0xFFFF'FFFF;
    session.SetNextStreamIdForTesting(last - 4);
    std::vector<QuicStreamId> opened;
    for (int attempt = 0; attempt < 5 && session.MayOpenOutgoingStream(); ++attempt) {
      opened.push_back(session.GetCurrentNextStreamId());
      test::TestStream* stream = session.CreateOutgoingDynamicStream();
      // Room for the next among the streams that the peer allows; the last closes at once.
      if (stream) session.CloseStream(stream->id());
    }
    EXPECT_THAT(opened, testing::ElementsAre(last - 4, last - 2, last));
    EXPECT_TRUE(session.IsClosedStream(last));
    EXPECT_FALSE(session.connection()->connected());
    EXPECT_EQ(session.error(), QUIC_TOO_MANY_OPEN_STREAMS);
    EXPECT_FALSE(session.MayOpenOutgoingStream());
  }
}

// The scripted client hears the close.
TEST(StreamCounts, APeerHearsThatTheSessionsStreamIdsRanOut) {
  ScriptedPeer peer;
  peer.server.SetNextStreamIdForTesting(0xFFFF'FFFE);
  peer.server.CreateOutgoingDynamicStream();
  EXPECT_THAT(peer.TakeFrames(), Contains("CLOSE 18"));
  EXPECT_EQ(peer.server.CreateOutgoingDynamicStream(), nullptr);
}

// Both ends of a connection apply the same limits for the same agreed maximum: the peer's streams,
// its reach, the ids that it skipped and the closed streams that wait for their ends all with the
// margin, and ours without. A client used to apply the first three without it.
TEST(StreamCounts, EitherSideAppliesTheSameLimitsForTheSameAgreedMaximum) {
  for (const Perspective perspective : {IS_SERVER, IS_CLIENT}) {
    SCOPED_TRACE(perspective == IS_SERVER ? "server" : "client");
    test::SimulatedLink link;
    test::TestSession session(link.CreateConnection(perspective));
    session.config()->SetMaxStreamsPerConnection(20, 20);
    session.OnConfigNegotiated();
    EXPECT_EQ(session.max_own_streams(), 20u);
    EXPECT_EQ(session.max_peer_streams(), 30u);
    EXPECT_EQ(session.max_open_streams(), 30u);
    // Before the peer's first stream its reach counts from the id below it.
    const QuicStreamId first = perspective == IS_SERVER ? 257 : 256;
    EXPECT_TRUE(session.MayBePeerStream(first - 2 + 2 * 30));
    EXPECT_FALSE(session.MayBePeerStream(first + 2 * 30));
  }
}

}  // namespace
}  // namespace net
