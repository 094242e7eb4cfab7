// The rules of stream ids: on their own, and as a session against a scripted client applies them.

#include "net/quic/session/stream_id_book.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace net
