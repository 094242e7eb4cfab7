// The rules of stream ids: on their own, and as a session against a scripted client applies them;
// what the session counts of the peer's streams against their limit, and what it does as its own
// stream ids run out.

#include "net/quic/session/stream_id_book.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "net/quic/session/scripted_peer.h"

namespace net {
namespace {

using test::ScriptedPeer;
using test::SimulatedLink;
using test::TestStream;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

using Fate = StreamIdBook::NewStreamFate;

// A copy of a book, as the judgement of a packet makes, and the book itself each keep their own ids
// whichever of the two changes them first: opening a skipped id, skipping more, forgetting the
// lowest, announcing one.
TEST(StreamIdBook, ACopyAndItsOriginalKeepTheirOwnIdsWhicheverChangesThemFirst) {
  const struct {
    const char* story;
    bool change_the_copy;
  } kCases[] = {{"the copy changes", true}, {"the original changes", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.story);
    StreamIdBook original(IS_SERVER, 2);
    EXPECT_THAT(original.OnStreamOpened(271), IsEmpty());  // skips 257 to 269
    original.Announce(273);
    const size_t remembered = original.RememberedIds();
    StreamIdBook copy(original);
    StreamIdBook& changed = c.change_the_copy ? copy : original;
    const StreamIdBook& kept = c.change_the_copy ? original : copy;
    EXPECT_THAT(changed.OnStreamOpened(259), IsEmpty());
    // Skips 273 to 293, and forgets the lowest five beyond the twelve kept, all but 259, open.
    EXPECT_THAT(changed.OnStreamOpened(295), ElementsAre(257, 261, 263, 265, 267));
    changed.Announce(297);
    EXPECT_EQ(changed.FateOfNewStream(259), Fate::kClosed);
    EXPECT_EQ(changed.FateOfNewStream(257), Fate::kClosed);
    EXPECT_EQ(kept.RememberedIds(), remembered);
    EXPECT_TRUE(kept.IsAnnounced(273));
    EXPECT_FALSE(kept.IsAnnounced(297));
    for (const QuicStreamId id : {257, 259, 261, 269}) {
      EXPECT_EQ(kept.FateOfNewStream(id), Fate::kOpen) << id;
    }
    EXPECT_EQ(kept.FateOfNewStream(275), Fate::kOpen);
    EXPECT_EQ(kept.LargestPeerStreamId(), 271u);
  }
}

class StreamIdSession : public testing::Test, public ScriptedPeer {
 protected:
  uint64_t ConnectionCredit() { return server.flow_controller()->bytes_consumed(); }
};

// A server's book with room for two streams: the client keeps twelve open with the margin, and may
// name ids up to twelve streams beyond its largest.
TEST(StreamIdBook, TellsTheFateOfEachIdThatHasNoStream) {
  StreamIdBook book(IS_SERVER, 2);
  EXPECT_THAT(book.OnStreamOpened(257), IsEmpty());
  EXPECT_THAT(book.OnStreamOpened(256), IsEmpty());
  const struct {
    QuicStreamId id;
    Fate fate;
  } kCases[] = {{0, Fate::kClosed},   {1, Fate::kClosed},        {9, Fate::kOpen},
                {256, Fate::kClosed}, {258, Fate::kNotThePeers}, {259, Fate::kOpen},
                {261, Fate::kOpen},   {281, Fate::kOpen},        {283, Fate::kOutOfReach},
                {257, Fate::kClosed}};
  // 257 and 256 are open here, so the book, which knows nothing of open streams, counts them
  // below the largest as closed: the session asks it only of ids without a stream.
  for (const auto& c : kCases) EXPECT_EQ(book.FateOfNewStream(c.id), c.fate) << c.id;
  EXPECT_EQ(book.NumOpenPeerStreams(), 1u);
  EXPECT_EQ(book.GetNextStreamId(), 258u);
}

// The book keeps no more skipped ids than the peer's streams may be open, twelve; the lowest go,
// and the session is told to refuse them. A stream that closes, or an id refused, counts as the
// peer's largest too.
TEST(StreamIdBook, ForgetsTheLowestSkippedIdsBeyondTheLimit) {
  const struct {
    const char* story;
    std::vector<QuicStreamId> opened;
    QuicStreamId refused;
    std::vector<QuicStreamId> forgotten;
    size_t remembered;
  } kCases[] = {
      {"streams within reach", {257, 271, 285, 289}, 0, {259}, 12},
      {"an id refused far ahead", {257, 261, 265}, 1001, {259, 263}, 12},
      {"nothing skipped", {257, 259, 261}, 263, {}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.story);
    StreamIdBook book(IS_SERVER, 2);
    StreamIdBook::Forgotten forgotten;
    for (const QuicStreamId id : c.opened) {
      for (const QuicStreamId lost : book.OnStreamOpened(id)) forgotten.push_back(lost);
    }
    if (c.refused) {
      for (const QuicStreamId lost : book.NoteClosedStream(c.refused)) forgotten.push_back(lost);
    }
    EXPECT_EQ(forgotten, c.forgotten);
    EXPECT_EQ(book.RememberedIds(), c.remembered);
    for (const QuicStreamId id : c.forgotten) EXPECT_TRUE(book.IsClosedId(id)) << id;
  }
}

TEST_F(StreamIdSession, OpensStreamsOfEitherParityAndNeverReopensOne) {
  EXPECT_FALSE(server.HasOpenDynamicStreams());
  SendData(0, 0, "dropped");
  SendData(4, 0, "even");
  Send(QuicWindowUpdateFrame{7, 20000});
  EXPECT_FALSE(server.ExistStream(0));
  EXPECT_TRUE(server.ExistStream(7));
  EXPECT_EQ(server.stream(4)->received, "even");

  server.stream(4)->WriteOrBufferData("reply", false, nullptr);
  server.CloseStream(4);
  server.stream(7)->WriteOrBufferData("", true, nullptr);
  server.CloseStream(7);
  EXPECT_THAT(TakeFrames(),
              ElementsAre("STREAM 4 at 0 +5", "RST 4 at 5 code 7", "STREAM 7 at 0 +0 FIN"));
  SendData(4, 4, "late");
  EXPECT_EQ(server.stream(4), nullptr);
  EXPECT_EQ(server.closed_streams().size(), 2u);
  EXPECT_TRUE(server.HasOpenDynamicStreams());

  EXPECT_EQ(server.CreateOutgoingDynamicStream()->id(), 256u);
  EXPECT_EQ(server.CreateOutgoingDynamicStream()->id(), 258u);
  server.SendGoAway(QUIC_PEER_GOING_AWAY, "bye");
  server.SendGoAway(QUIC_PEER_GOING_AWAY, "bye");
  EXPECT_THAT(TakeFrames(), ElementsAre("GOAWAY 1"));
}

TEST_F(StreamIdSession, APeerMayNameOnlyStreamsThatItCouldOpenItself) {
  // The client opens 257, 259, ..., at most 500 at a time, 550 as counted here with the margin, and
  // so 1100 ids beyond its largest, counted before its first stream from the id below it.
  EXPECT_TRUE(server.MayBePeerStream(1355));
  EXPECT_FALSE(server.MayBePeerStream(1357));
  SendData(901, 0, "x");
  const struct {
    QuicStreamId id;
    bool allowed;
  } kCases[] = {{5, false},    {255, false},  {256, false},    {257, true},
                {258, false},  {901, true},   {1999, true},    {2001, true},
                {2003, false}, {2002, false}, {100'001, false}};
  for (const auto& c : kCases) EXPECT_EQ(server.MayBePeerStream(c.id), c.allowed) << c.id;
  // Nor one of ours that is open: a record for it would reset our own socket.
  EXPECT_FALSE(server.MayBePeerStream(server.CreateOutgoingDynamicStream()->id()));

  // With a limit of one, eleven open with the margin, and eleven streams further.
  ScriptedPeer few;
  few.server.set_max_open_streams(1);
  few.SendData(257, 0, "x");
  EXPECT_TRUE(few.server.MayBePeerStream(257));
  EXPECT_TRUE(few.server.MayBePeerStream(279));
  EXPECT_FALSE(few.server.MayBePeerStream(281));
  for (QuicStreamId id = 259; id < 279; id += 2) few.SendData(id, 0, "x");
  EXPECT_EQ(few.server.NumOpenPeerStreams(), 11u);
  EXPECT_FALSE(few.server.MayBePeerStream(279));
  EXPECT_TRUE(few.server.MayBePeerStream(277));
}

TEST_F(StreamIdSession, RefusesEachPeerStreamBeyondTheLimitWithAResetAndStaysUp) {
  server.set_max_open_streams(2);
  ASSERT_EQ(server.max_peer_streams(), 12u);
  for (QuicStreamId id = 257; id < 281; id += 2) SendData(id, 0, "open");
  TakeFrames();
  const uint64_t credit = ConnectionCredit();
  // The peer answers each reset with its own end, which a FIN or a reset tells.
  for (QuicStreamId id = 281; id < 301; id += 2) {
    SendData(id, 0, "beyond", /*fin=*/id % 4 == 1);
    EXPECT_THAT(TakeFrames(), ElementsAre("RST " + std::to_string(id) + " at 0 code 6"));
    SendData(id, 6, "more", /*fin=*/id % 4 == 3);
    if (id % 4 == 1) Send(QuicRstStreamFrame(id, QUIC_RST_ACKNOWLEDGEMENT, 6));
  }
  ASSERT_TRUE(server.connection()->connected());
  EXPECT_EQ(server.NumOpenPeerStreams(), 12u);
  EXPECT_EQ(server.refused_peer_streams(), 10u);

  // A refused stream is closed: its frames are dropped, and its end settles the connection's window
  // as the peer counted it.
  for (QuicStreamId id = 281; id < 301; id += 2) EXPECT_TRUE(server.IsClosedStream(id)) << id;
  EXPECT_THAT(TakeFrames(), IsEmpty());
  EXPECT_EQ(ConnectionCredit(), credit + 5 * 6 + 5 * 10);

  // A stream that closes makes room for the next.
  server.CloseStream(257);
  SendData(301, 0, "next");
  EXPECT_EQ(server.stream(301)->received, "next");
  EXPECT_THAT(TakeFrames(), ElementsAre("RST 257 at 0 code 7"));
}

// A peer that names a stream further above its largest than it may have streams open, as one that
// raced ahead of what arrived here may, has it refused as a stream beyond the limit: a reset, the
// id closed for good, its end settling the connection's window once, and the connection up. The
// peer's reach then starts from that id, and the ids it skipped below stay open to it.
TEST_F(StreamIdSession, AStreamBeyondThePeersReachIsRefusedAndItsEndSettlesTheWindow) {
  const QuicStreamFrame data(283, false, 0, "beyond");
  const QuicStreamFrame fin(283, true, 0, "beyond");
  const QuicStreamFrame fin_only(283, true, 6, "");
  const QuicRstStreamFrame reset(283, QUIC_STREAM_CANCELLED, 6);
  const struct {
    const char* story;
    std::vector<QuicFrame> frames;
  } kCases[] = {
      {"data and its FIN", {QuicFrame(&fin)}},
      {"data, then a FIN alone", {QuicFrame(&data), QuicFrame(&fin_only)}},
      {"data, then the peer's reset", {QuicFrame(&data), QuicFrame(&reset)}},
      {"a reset alone", {QuicFrame(&reset)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.story);
    ScriptedPeer peer;
    // 257 opens, and the peer may name streams up to 281, twelve further: 283 is just beyond.
    peer.server.set_max_open_streams(2);
    peer.SendData(257, 0, "open");
    peer.TakeFrames();
    const uint64_t credit = peer.server.flow_controller()->bytes_consumed();
    for (const QuicFrame& frame : c.frames) peer.SendFrames({&frame, 1});
    EXPECT_THAT(peer.TakeFrames(), testing::Contains("RST 283 at 0 code 6"));
    ASSERT_TRUE(peer.server.connection()->connected());
    EXPECT_TRUE(peer.server.IsClosedStream(283));
    EXPECT_EQ(peer.server.refused_peer_streams(), 1u);
    EXPECT_EQ(peer.server.flow_controller()->bytes_consumed(), credit + 6);
    // Its end again, and more data, settle nothing more.
    peer.Send(fin);
    peer.Send(reset);
    EXPECT_EQ(peer.server.flow_controller()->bytes_consumed(), credit + 6);
    EXPECT_THAT(peer.TakeFrames(), IsEmpty());
    for (const QuicStreamId id : {259, 281, 285, 287}) {
      peer.SendData(id, 0, "later");
      ASSERT_NE(peer.server.stream(id), nullptr) << id;
      EXPECT_EQ(peer.server.stream(id)->received, "later") << id;
    }
  }
}

// The session keeps no more ids that the peer skipped than it may have streams open. One that it
// forgets, the lowest, is refused as a stream beyond the limit: the peer hears of it by a reset,
// whether the id was forgotten for a stream within reach or for one beyond it, and its end settles
// the connection's window once the peer answers.
TEST_F(StreamIdSession, ASkippedStreamThatTheSessionForgetsIsRefusedAndItsEndSettlesTheWindow) {
  const struct {
    const char* story;
    std::vector<QuicStreamId> named;
    // Twelve skipped, and the ends awaited of the forgotten stream and of any refused.
    size_t remembered;
    size_t open;
    // By a connect record, before the peer's first stream.
    bool announced = false;
  } kCases[] = {
      {"streams within reach", {257, 271, 285, 289}, 13, 4},
      {"a stream beyond the reach", {257, 261, 287}, 14, 2},
      {"a stream that a connect record announced", {257, 271, 285, 289}, 13, 4, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.story);
    ScriptedPeer peer;
    peer.server.set_max_open_streams(2);
    if (c.announced) {
      ASSERT_TRUE(peer.server.AnnouncePeerStream(259));
    }
    for (const QuicStreamId id : c.named) peer.SendData(id, 0, "x");
    EXPECT_EQ(peer.server.NumOpenPeerStreams(), c.open);
    EXPECT_THAT(peer.TakeFrames(), testing::Contains("RST 259 at 0 code 6"));
    ASSERT_TRUE(peer.server.connection()->connected());
    EXPECT_TRUE(peer.server.IsClosedStream(259));
    EXPECT_FALSE(peer.server.IsClosedStream(263));
    EXPECT_EQ(peer.server.RememberedStreamIds(), c.remembered);
    const uint64_t credit = peer.server.flow_controller()->bytes_consumed();
    // The peer had opened it, and ends it after what it sent.
    peer.SendData(259, 0, "sent");
    peer.Send(QuicRstStreamFrame(259, QUIC_STREAM_CANCELLED, 9));
    peer.Send(QuicRstStreamFrame(259, QUIC_STREAM_CANCELLED, 9));
    EXPECT_EQ(peer.server.flow_controller()->bytes_consumed(), credit + 9);
    EXPECT_THAT(peer.TakeFrames(), IsEmpty());
    EXPECT_TRUE(peer.server.connection()->connected());
  }
}

TEST(StreamIdBook, AClientRefusesTheStreamsOfItsPeerBeyondTheLimitToo) {
  SimulatedLink link;
  test::TestSession client(link.CreateConnection(IS_CLIENT));
  client.set_max_open_streams(1);
  for (QuicStreamId id = 256; id < 278; id += 2) EXPECT_NE(client.stream(id), nullptr) << id;
  EXPECT_EQ(client.stream(278), nullptr);
  EXPECT_TRUE(client.IsClosedStream(278));
  EXPECT_TRUE(client.connection()->connected());
  // Its own streams and the fixed channels are not the peer's.
  EXPECT_NE(client.CreateOutgoingDynamicStream(), nullptr);
  EXPECT_NE(client.stream(9), nullptr);

  // Nor does it open one beyond the peer's reach, whose end settles its window.
  const uint64_t credit = client.flow_controller()->bytes_consumed();
  client.OnStreamFrame(QuicStreamFrame(282, true, 0, "far"));
  EXPECT_EQ(client.stream(282), nullptr);
  EXPECT_TRUE(client.IsClosedStream(282));
  EXPECT_EQ(client.flow_controller()->bytes_consumed(), credit + 3);
  EXPECT_TRUE(client.connection()->connected());
}

// The highest id a peer can name is refused as any beyond the reach, and leaves the session as
// bounded: every stream the peer names after it is closed, and the connection stays up.
TEST_F(StreamIdSession, TheHighestStreamIdIsRefusedAndClosesThePeersLaterStreams) {
  constexpr QuicStreamId kHighest = std::numeric_limits<QuicStreamId>::max();
  SendData(257, 0, "open");
  TakeFrames();
  const uint64_t credit = ConnectionCredit();
  SendData(kHighest, 0, "far", true);
  EXPECT_THAT(TakeFrames(), ElementsAre("RST " + std::to_string(kHighest) + " at 0 code 6"));
  EXPECT_EQ(ConnectionCredit(), credit + 3);
  EXPECT_EQ(server.RememberedStreamIds(), server.max_open_streams());
  SendData(kHighest - 2, 0, "skipped");
  EXPECT_EQ(server.stream(kHighest - 2)->received, "skipped");
  SendData(1001, 0, "forgotten", true);
  EXPECT_EQ(server.stream(1001), nullptr);
  EXPECT_TRUE(server.connection()->connected());
  EXPECT_EQ(server.stream(257)->received, "open");
}

TEST_F(StreamIdSession, OpensNoStreamOfItsOwnBeyondTheLimitThatThePeerApplies) {
  server.set_max_open_streams(2);
  TestStream* first = server.CreateOutgoingDynamicStream();
  ASSERT_NE(server.CreateOutgoingDynamicStream(), nullptr);
  SendData(257, 0, "the peer's own");
  EXPECT_EQ(server.CreateOutgoingDynamicStream(), nullptr);
  server.CloseStream(first->id());
  EXPECT_EQ(server.CreateOutgoingDynamicStream()->id(), 260u);
}

// A server takes the margin on the streams of its peer, whose own maximum stays the agreed one: it
// opens no more of its own than a client does, so that the client's margin covers them too.
TEST(StreamIdBook, EitherSideOpensNoMoreStreamsOfItsOwnThanTheAgreedMaximum) {
  for (const Perspective perspective : {IS_SERVER, IS_CLIENT}) {
    SCOPED_TRACE(perspective == IS_SERVER ? "server" : "client");
    SimulatedLink link;
    test::TestSession session(link.CreateConnection(perspective));
    session.config()->SetMaxStreamsPerConnection(20, 20);
    session.OnConfigNegotiated();
    EXPECT_EQ(session.max_peer_streams(), 30u);
    for (int i = 0; i < 20; ++i) ASSERT_NE(session.CreateOutgoingDynamicStream(), nullptr) << i;
    EXPECT_EQ(session.CreateOutgoingDynamicStream(), nullptr);
  }
}

// A connect record counts its stream before the stream arrives, and the stream that then arrives
// is the same one: ten opened, ten announced, twenty open with the margin, and the next refused.
TEST_F(StreamIdSession, AStreamThatAConnectRecordAnnouncedCountsOnceWhenItArrives) {
  server.set_max_open_streams(10);
  ASSERT_EQ(server.max_peer_streams(), 20u);
  for (QuicStreamId id = 257; id < 277; id += 2) SendData(id, 0, "unannounced");
  for (QuicStreamId id = 277; id < 297; id += 2) EXPECT_TRUE(server.AnnouncePeerStream(id)) << id;
  EXPECT_TRUE(server.AnnouncePeerStream(277));  // The same record again.
  EXPECT_EQ(server.NumOpenPeerStreams(), 20u);
  EXPECT_FALSE(server.AnnouncePeerStream(297));
  for (QuicStreamId id = 277; id < 297; id += 2) {
    SendData(id, 0, "announced");
    EXPECT_EQ(server.stream(id)->received, "announced") << id;
  }
  EXPECT_EQ(server.NumOpenPeerStreams(), 20u);
  EXPECT_EQ(server.refused_peer_streams(), 0u);
  EXPECT_THAT(TakeFrames(), IsEmpty());
  SendData(297, 0, "beyond");
  EXPECT_THAT(TakeFrames(), ElementsAre("RST 297 at 0 code 6"));
  EXPECT_TRUE(server.connection()->connected());
}

TEST_F(StreamIdSession, RemembersNoMoreIdsAfterManyExchangesThanAfterAFew) {
  QuicStreamId next_peer = 261;
  const auto exchange = [&] {
    const QuicStreamId id = std::exchange(next_peer, next_peer + 2);
    SendData(id, 0, "ask", true);
    TestStream* asked = server.stream(id);
    TestStream* own = server.CreateOutgoingDynamicStream();
    ASSERT_TRUE(asked && own) << id;
    asked->WriteOrBufferData("answer", true, nullptr);
    own->WriteOrBufferData("tell", true, nullptr);
    SendData(own->id(), 0, "ok", true);
    AckAll();
  };
  // Room in the connection's window for every answer.
  Send(QuicWindowUpdateFrame{kConnectionLevelId, uint64_t{1} << 40});
  // 257 skipped by the peer, 259 closed here before its end, and a fixed channel closed.
  SendData(259, 0, "x");
  server.CloseStream(259);
  server.stream(9);
  server.CloseStream(9);
  for (int i = 0; i < 5; ++i) exchange();
  const size_t remembered = server.RememberedStreamIds();
  EXPECT_EQ(remembered, 4u);
  for (int i = 0; i < 20'000; ++i) exchange();
  EXPECT_EQ(server.RememberedStreamIds(), remembered);
  EXPECT_TRUE(server.connection()->connected());

  // The same answers as a set of every id would give.
  EXPECT_TRUE(server.IsClosedStream(259));
  EXPECT_TRUE(server.IsClosedStream(256));
  EXPECT_TRUE(server.IsClosedStream(9));
  EXPECT_FALSE(server.IsClosedStream(257));
  EXPECT_FALSE(server.IsClosedStream(next_peer));
  TakeFrames();
  const uint64_t credit = ConnectionCredit();
  SendData(261, 1, "late", true);
  SendData(259, 0, "again", true);
  EXPECT_EQ(ConnectionCredit(), credit + 4);
  EXPECT_THAT(TakeFrames(), IsEmpty());
  SendData(257, 0, "skipped");
  EXPECT_EQ(server.stream(257)->received, "skipped");
}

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
// window), the subclass refuses the stream as it arrives, the peer resets it before any data, or
// the peer names a stream so far beyond its reach that the id is closed. Past as many such ids as
// streams may be open, a new stream still opens.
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
      {"closed by a stream named beyond the reach",
       [](test::TestSession& s, QuicStreamId id) {
         const auto far = static_cast<QuicStreamId>(id + 2 * (s.max_peer_streams() + 2));
         s.OnStreamFrame(QuicStreamFrame(far, true, 0, "far"));
       }},
  };
  for (const Perspective perspective : {IS_SERVER, IS_CLIENT}) {
    for (const auto& c : kCloses) {
      SCOPED_TRACE(testing::Message()
                   << (perspective == IS_SERVER ? "server, " : "client, ") << c.story);
      test::SimulatedLink link;
      test::TestSession session(link.CreateConnection(perspective));
      session.set_max_open_streams(1);
      QuicStreamId id = 0;
      for (size_t closed = 0; closed <= session.max_peer_streams(); ++closed) {
        id = session.LargestPeerStreamId() + 2;
        ASSERT_TRUE(session.AnnouncePeerStream(id)) << closed;
        ASSERT_EQ(session.NumOpenPeerStreams(), 1u) << closed;
        c.close(session, id);
        ASSERT_TRUE(session.IsClosedStream(id)) << closed;
        ASSERT_EQ(session.NumOpenPeerStreams(), 0u) << closed;
      }
      id = session.LargestPeerStreamId() + 2;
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

// Has the peer open as many streams as a server that allows one may have open, each with its
// request ("request" whole, or "req" without its end) unread, and answers and ends each of them.
// Returns the peer's next id.
QuicStreamId OpenAnsweredStreams(ScriptedPeer& peer, bool whole_requests) {
  peer.server.set_max_open_streams(1);
  peer.server.streams_read = false;
  QuicStreamId id = 257;
  for (size_t i = 0; i < peer.server.max_peer_streams(); ++i, id += 2) {
    if (whole_requests) {
      peer.SendData(id, 0, "request", /*fin=*/true);
    } else {
      peer.SendData(id, 0, "req");
    }
    peer.server.stream(id)->WriteOrBufferData("answer", /*fin=*/true, nullptr);
  }
  peer.TakeFrames();
  return id;
}

// An application that answers and ends each stream before it reads the request used to leave the
// device counting fewer open streams than the session, which past the margin reset the device's
// next stream. Past the limit of such streams, the next still opens.
TEST(StreamCounts, StreamsAnsweredBeforeTheirRequestsAreReadLeaveRoomForTheNext) {
  ScriptedPeer peer;
  const QuicStreamId id = OpenAnsweredStreams(peer, /*whole_requests=*/true);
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

// With as many streams open as the peer may have, each answered and its request short of its end,
// a packet brings the end of the first request and the peer's next stream: the end counts the
// first stream closed as it is handled, so the next opens when it follows the end, and is refused
// when it comes first.
TEST(StreamCounts, AnEndThatArrivesInThePacketOfTheNextStreamMakesRoomForItOnlyIfItComesFirst) {
  for (const bool end_first : {true, false}) {
    SCOPED_TRACE(end_first ? "the end first" : "the next stream first");
    ScriptedPeer peer;
    const QuicStreamId id = OpenAnsweredStreams(peer, /*whole_requests=*/false);
    const size_t limit = peer.server.max_peer_streams();
    ASSERT_EQ(peer.server.NumOpenPeerStreams(), limit);
    const QuicStreamFrame end(257, true, 3, "uest");
    const QuicStreamFrame next(id, false, 0, "next");
    const std::vector<QuicFrame> frames = end_first
                                              ? std::vector{QuicFrame(&end), QuicFrame(&next)}
                                              : std::vector{QuicFrame(&next), QuicFrame(&end)};
    peer.SendFrames(frames);
    ASSERT_TRUE(peer.server.connection()->connected());
    EXPECT_EQ(peer.server.stream(257)->Read(100), "request");
    EXPECT_EQ(peer.server.IsClosedStream(id), !end_first);
    EXPECT_EQ(peer.server.NumOpenPeerStreams(), limit - 1 + size_t{end_first});
    EXPECT_EQ(peer.TakeFrames(),
              end_first ? std::vector<std::string>{}
                        : std::vector<std::string>{"RST " + std::to_string(id) + " at 0 code 6"});
  }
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
