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
  const struct {
    const char* story;
    QuicFrame frame;
    bool opened_first;
    bool closes;
  } kCases[] = {
      {"data beyond the reach", QuicFrame(&data), false, true},
      {"data and its FIN beyond the reach", QuicFrame(&fin), false, true},
      {"a reset beyond the reach", QuicFrame(&reset), false, true},
      {"data beyond the reach after a stream opened", QuicFrame(&data), true, true},
      {"a window update beyond the reach", QuicFrame(&window), false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.story);
    ScriptedPeer peer;
    peer.server.set_max_open_streams(2);
    if (c.opened_first) peer.SendData(257, 0, "open");
    ASSERT_TRUE(peer.server.AnnouncePeerStream(kAnnounced));
    peer.SendFrames({&c.frame, 1});
    ASSERT_TRUE(peer.server.connection()->connected());
    EXPECT_EQ(peer.server.IsClosedStream(kAnnounced), c.closes);
    EXPECT_EQ(peer.server.NumOpenPeerStreams(), size_t{c.opened_first} + !c.closes);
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

}  // namespace
}  // namespace net
