// What the bounds on data held unread charge, against what the process's allocator really gives
// out for it.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "net/quic/connection/quic_connection.h"
#include "net/quic/quic_config.h"
#include "net/quic/session/fetch_ahead_budget.h"
#include "net/quic/session/held_frames_total.h"
#include "net/quic/session/quic_stream_sequencer.h"
#include "support/allocated_bytes.h"
#include "support/quic/lowered_held_total.h"
#include "support/quic/simulated_link.h"
#include "support/quic/test_session.h"

namespace net {
namespace {

using test::AllocatedBytes;

constexpr QuicByteCount kLimit = 32 * 1024;
// Large enough for every frame of a story, so that only the bound under test holds data back.
constexpr uint32_t kWindow = 4 << 20;
constexpr QuicStreamId kFirstStream = 257;

enum class Bound { kConnection, kProcess };
enum class Order { kBehindAGap, kFromTheFarEnd, kScattered, kOneByteApart, kInOrderUnread };

// Where the `index`th of `count` frames of `size` bytes goes, on one of `streams` streams.
QuicStreamFrame FrameOf(Order order, size_t index, size_t count, size_t size, size_t streams,
                        const std::string& data) {
  const auto id = static_cast<QuicStreamId>(kFirstStream + 2 * (index % streams));
  const size_t slot = index / streams;
  const size_t slots = (count + streams - 1) / streams;
  QuicStreamOffset offset = 0;
  switch (order) {
    case Order::kBehindAGap:
      offset = 1 + slot * size;
      break;
    case Order::kFromTheFarEnd:
      offset = 1 + (slots - 1 - slot) * size;
      break;
    case Order::kScattered:
      offset = 1 + 2 * slot * size;
      break;
    case Order::kOneByteApart:
      offset = 1 + slot * (size + 1);
      break;
    case Order::kInOrderUnread:
      offset = slot * size;
      break;
  }
  return QuicStreamFrame(id, false, offset, data);
}

// A server session made as the programs make one: the windows of the connection's set-up, the
// agreed configuration applied, and with fetch-ahead what the large window turns on, with its limit
// on early credit (the programs' default unless a row lowers it). Without fetch-ahead the programs
// set no limit of early credit at all. Nothing reads its streams. Its peer proved its key (its
// handshake is confirmed), unless it stands for a stranger's forged first packet.
class ProgramsSession {
 public:
  static constexpr uint32_t kDefaultWindow = 16 * 1024;
  static constexpr QuicByteCount kDefaultEarlyCreditLimit = 16 << 20;
  static constexpr QuicByteCount kLargeWindowLimit = 1 << 30;

  explicit ProgramsSession(bool fetch_ahead, uint32_t window = kDefaultWindow,
                           QuicByteCount early_credit_limit = kDefaultEarlyCreditLimit,
                           bool proven = true)
      : session_(link_.CreateConnection(IS_SERVER), ConfigOf(window)) {
    QuicStreamSequencer::DropSpareForTesting();
    session_.OnConfigNegotiated();
    if (proven) session_.ConfirmHandshake();
    if (fetch_ahead) {
      session_.flow_controller()->SetFetchAheadFlagOn();
      session_.flow_controller()->SetReceiveWindowSizeLimit(kLargeWindowLimit);
      session_.set_gap_bytes_limit(early_credit_limit);
    }
    session_.streams_read = false;
  }

  test::TestSession& operator*() { return session_; }
  test::TestSession* operator->() { return &session_; }

 private:
  static QuicConfig ConfigOf(uint32_t window) {
    QuicConfig config;
    config.SetInitialSessionFlowControlWindowToSend(window);
    config.SetInitialStreamFlowControlWindowToSend(window);
    return config;
  }

  test::SimulatedLink link_;
  test::TestSession session_;
};

// A peer sends many tiny frames that nothing reads, well past a lowered bound on what is credited
// to the connection's window before it is read. What the bound counts for the frames that it let
// in is no less than what the allocator gave out for them, by the process's own measure: the
// allocator adds spare bytes to every block, and a frame of more than a few bytes takes a second
// block for its data.
TEST(HeldMemory, ManyTinyFramesAreChargedNoLessThanTheAllocatorGaveForThem) {
  const struct {
    Bound bound;
    Order order;
    size_t size;
    size_t streams;
  } kCases[] = {
      {Bound::kConnection, Order::kBehindAGap, 1, 1},
      {Bound::kConnection, Order::kBehindAGap, 20, 1},
      {Bound::kConnection, Order::kBehindAGap, 40, 1},
      {Bound::kConnection, Order::kFromTheFarEnd, 1, 1},
      {Bound::kConnection, Order::kScattered, 16, 1},
      {Bound::kConnection, Order::kInOrderUnread, 24, 1},
      {Bound::kConnection, Order::kScattered, 1, 8},
      {Bound::kConnection, Order::kInOrderUnread, 100, 8},
      {Bound::kProcess, Order::kBehindAGap, 1, 1},
      {Bound::kProcess, Order::kScattered, 20, 8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "bound " << static_cast<int>(c.bound) << ", order " << static_cast<int>(c.order)
                 << ", " << c.size << " bytes a frame on " << c.streams << " streams");
    QuicStreamSequencer::DropSpareForTesting();
    QuicConfig config;
    config.SetInitialStreamFlowControlWindowToSend(kWindow);
    config.SetInitialSessionFlowControlWindowToSend(kWindow);
    test::SimulatedLink link;
    test::TestSession session(link.CreateConnection(IS_SERVER), config);
    session.flow_controller()->SetFetchAheadFlagOn();
    session.streams_read = false;
    FetchAheadBudget& budget = FetchAheadBudget::Shared();
    const QuicByteCount saved_limit = budget.limit();
    if (c.bound == Bound::kConnection) {
      session.set_gap_bytes_limit(kLimit);
    } else {
      budget.set_limit(budget.held() + kLimit);
    }
    for (size_t i = 0; i < c.streams; ++i) {
      ASSERT_NE(session.stream(static_cast<QuicStreamId>(kFirstStream + 2 * i)), nullptr);
    }

    // Three times what the bound would hold at the frames' payload alone.
    const size_t count = 3 * kLimit / (c.size + 64);
    const std::string data(c.size, 'x');
    std::vector<QuicStreamFrame> frames;
    for (size_t i = 0; i < count; ++i) {
      frames.push_back(FrameOf(c.order, i, count, c.size, c.streams, data));
    }
    const size_t before = AllocatedBytes();
    size_t given_for_credited = 0;
    size_t credited = 0;
    for (const QuicStreamFrame& frame : frames) {
      const QuicByteCount counted = session.bytes_credited_unread();
      session.OnStreamFrame(frame);
      if (session.bytes_credited_unread() == counted) continue;
      ++credited;
      given_for_credited = AllocatedBytes() - before;
    }
    ASSERT_TRUE(session.connection()->connected());
    ASSERT_GT(credited, 0u);
    ASSERT_LT(credited, count) << "the frames never passed the bound";
    EXPECT_LE(session.bytes_credited_unread(), kLimit);
    EXPECT_GE(session.bytes_credited_unread(), given_for_credited)
        << credited << " frames credited of " << count;
    budget.set_limit(saved_limit);
  }
}

// A peer scatters tiny frames one byte apart (one-byte frames at odd offsets) that nothing reads,
// credited early or not, on one stream or many, well past the bound on what buffered frames may
// hold (with fetch-ahead, its room for early credit lowered), while every frame stays within the
// windows; or first sends a larger frame that is read
// at once, whose storage the next frame may take. The connection closes as for a peer that sent
// past its window, no sooner than the next frame would pass the bound; each frame is counted as the
// judgement of a packet counts it, and until the close what the bound counts is no less than what
// the allocator gave out for the frames, by the process's own measure.
TEST(HeldMemory, ScatteredTinyFramesCloseTheConnectionOnceTheyHoldMoreThanTheBound) {
  // The C library's step between block sizes: a free block whose rest would be smaller than its
  // smallest block is handed out whole.
  constexpr size_t kReusedBlockSlack = 16;
  constexpr QuicByteCount kGapLimit = 8 * 1024;
  // Wide enough that the frames reach the bound before the window, in every preset.
  constexpr uint32_t kSmallWindow = 128 * 1024;
  // Read at once, on a stream of its own.
  constexpr QuicStreamId kReadStream = kFirstStream + 2 * 8;
  const struct {
    bool fetch_ahead;
    size_t size;
    size_t streams;
    size_t read_first;
  } kCases[] = {{false, 1, 1, 0}, {false, 1, 8, 0}, {false, 20, 1, 0}, {true, 1, 1, 0},
                {true, 1, 8, 0},  {true, 20, 1, 0}, {true, 40, 8, 0},  {false, 1, 1, 40},
                {true, 1, 1, 40}, {true, 16, 1, 40}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "fetch-ahead " << c.fetch_ahead << ", " << c.size << " bytes a frame on "
                 << c.streams << " streams, after " << c.read_first << " read");
    QuicStreamSequencer::DropSpareForTesting();
    QuicConfig config;
    config.SetInitialStreamFlowControlWindowToSend(kSmallWindow);
    config.SetInitialSessionFlowControlWindowToSend(kSmallWindow);
    test::SimulatedLink link;
    test::TestSession session(link.CreateConnection(IS_SERVER), config);
    if (c.fetch_ahead) session.flow_controller()->SetFetchAheadFlagOn();
    if (c.read_first > 0) {
      session.OnStreamFrame(QuicStreamFrame(kReadStream, false, 0, std::string(c.read_first, 'r')));
      ASSERT_EQ(session.stream(kReadStream)->received.size(), c.read_first);
      ASSERT_EQ(session.bytes_held_by_frames(), 0u);
    }
    session.streams_read = false;
    // As the programs do: only the large window, which turns fetch-ahead on, sets the limit.
    if (c.fetch_ahead) session.set_gap_bytes_limit(kGapLimit);
    for (size_t i = 0; i < c.streams; ++i) {
      ASSERT_NE(session.stream(static_cast<QuicStreamId>(kFirstStream + 2 * i)), nullptr);
    }
    const QuicByteCount limit = session.HeldFramesLimit();
    const QuicByteCount each = QuicStreamSequencer::HeldSize(c.size);

    // Three times what the bound holds.
    const size_t count = 3 * limit / each;
    const std::string data(c.size, 'x');
    std::vector<QuicStreamFrame> frames;
    for (size_t i = 0; i < count; ++i) {
      frames.push_back(FrameOf(Order::kOneByteApart, i, count, c.size, c.streams, data));
    }
    const size_t before = AllocatedBytes();
    size_t given = 0;
    size_t held_frames = 0;
    for (const QuicStreamFrame& frame : frames) {
      const QuicByteCount held = session.bytes_held_by_frames();
      const QuicByteCount credited = session.bytes_credited_unread();
      session.OnStreamFrame(frame);
      if (!session.connection()->connected()) break;
      ++held_frames;
      given = AllocatedBytes() - before;
      ASSERT_EQ(session.bytes_held_by_frames() - held, each) << held_frames << " frames held";
      if (session.bytes_credited_unread() != credited) {
        ASSERT_EQ(session.bytes_credited_unread() - credited, each)
            << held_frames << " frames held";
      }
    }
    ASSERT_FALSE(session.connection()->connected()) << held_frames << " frames held";
    EXPECT_EQ(session.error(), QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA);
    EXPECT_EQ(session.bytes_held_by_frames(), held_frames * each);
    EXPECT_LE(session.bytes_held_by_frames(), limit);
    EXPECT_GT(session.bytes_held_by_frames() + each, limit) << held_frames << " frames held";
    // A frame may be handed a free block left from before the run that is one step larger than
    // its own, which no count can foresee; what the frames themselves take is counted in full.
    EXPECT_GE(session.bytes_held_by_frames() + kReusedBlockSlack, given)
        << held_frames << " frames held";
  }
}

// An honest peer fills the whole connection window, on one stream or several, in frames of a few
// hundred bytes up to full size, the later ones first as after a loss, and nothing reads them. With
// no room for early credit at all its frames stay within what buffered frames may hold, and the
// connection stays open.
TEST(HeldMemory, AnHonestPeerThatFillsTheWindowUnreadStaysWithinTheBound) {
  const struct {
    bool fetch_ahead;
    size_t size;
    size_t streams;
  } kCases[] = {{false, 1300, 1}, {false, 700, 4}, {false, 300, 1},
                {true, 1300, 4},  {true, 700, 1},  {true, 300, 4}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "fetch-ahead " << c.fetch_ahead << ", " << c.size
                                    << " bytes a frame on " << c.streams << " streams");
    test::SimulatedLink link;
    test::TestSession session(link.CreateConnection(IS_SERVER));
    if (c.fetch_ahead) session.flow_controller()->SetFetchAheadFlagOn();
    session.streams_read = false;
    session.set_gap_bytes_limit(0);
    const QuicByteCount window = session.flow_controller()->receive_window_size();
    const size_t count = window / c.size;
    const std::string data(c.size, 'x');
    for (size_t i = count; i-- > 0;) {
      session.OnStreamFrame(FrameOf(Order::kInOrderUnread, i, count, c.size, c.streams, data));
    }
    EXPECT_TRUE(session.connection()->connected());
    // Frames that arrive from the far end may be joined to the ones after them.
    EXPECT_LE(session.bytes_held_by_frames(), count * QuicStreamSequencer::HeldSize(c.size));
    EXPECT_LE(session.bytes_held_by_frames(), session.HeldFramesLimit());
  }
}

}  // namespace
}  // namespace net

namespace net {
namespace {

// What a peer can make a connection hold in buffered frames, on sessions made as the programs make
// them, with fetch-ahead off and on: frames behind a gap and frames in order that nothing reads,
// the writes of an honest sender to a reader that waits for its window to fill, also over a path
// that loses every other round of them, and streams that finished on the wire but that their
// reader has not read. Adjacent frames are held as one buffer, also once a frame sent again fills
// the gap between them, so that what in-order data holds follows its bytes; frames apart from each
// other are charged what each really takes, and past the bound the connection is refused.
TEST(HeldMemory, WhatAPeerMakesAConnectionHoldIsBoundedOnEveryConnection) {
  enum class Door { kOddOffsetsBehindAGap, kInOrderUnread, kHonestSmallWrites, kLostRoundsResent };
  const struct {
    const char* name;
    Door door;
    bool fetch_ahead;
    size_t size;
    size_t streams;
    // Refused at the bound, rather than held in full.
    bool refused;
  } kCases[] = {
      {"one-byte frames at odd offsets", Door::kOddOffsetsBehindAGap, false, 1, 1, true},
      {"one-byte frames at odd offsets, fetch-ahead", Door::kOddOffsetsBehindAGap, true, 1, 1,
       true},
      {"one-byte frames at odd offsets on 8 streams", Door::kOddOffsetsBehindAGap, false, 1, 8,
       true},
      {"4-byte frames one byte apart", Door::kOddOffsetsBehindAGap, false, 4, 1, true},
      // A window's worth of them holds less than the bound, which has room for a small write in
      // order and one behind a gap on every stream.
      {"20-byte frames one byte apart", Door::kOddOffsetsBehindAGap, false, 20, 1, false},
      {"one-byte frames in order", Door::kInOrderUnread, false, 1, 1, false},
      {"one-byte frames in order, fetch-ahead", Door::kInOrderUnread, true, 1, 1, false},
      {"31-byte writes on one stream", Door::kHonestSmallWrites, false, 31, 1, false},
      {"31-byte writes on 500 streams", Door::kHonestSmallWrites, false, 31, 500, false},
      {"31-byte writes on 500 streams, fetch-ahead", Door::kHonestSmallWrites, true, 31, 500,
       false},
      {"1000-byte writes on 16 streams", Door::kHonestSmallWrites, false, 1000, 16, false},
      // Rounds of writes across the streams, every other round lost and sent again after the next:
      // each resent write ends where the round after it begins.
      {"4-byte writes on 200 streams, every other round lost", Door::kLostRoundsResent, false, 4,
       200, false},
      {"4-byte writes on 200 streams, every other round lost, fetch-ahead", Door::kLostRoundsResent,
       true, 4, 200, false},
      {"8-byte writes on 100 streams, every other round lost", Door::kLostRoundsResent, false, 8,
       100, false},
      {"8-byte writes on 100 streams, every other round lost, fetch-ahead", Door::kLostRoundsResent,
       true, 8, 100, false},
      {"4-byte writes on 500 streams, every other round lost", Door::kLostRoundsResent, false, 4,
       500, false},
      {"4-byte writes on 500 streams, every other round lost, fetch-ahead", Door::kLostRoundsResent,
       true, 4, 500, false},
      {"1-byte writes on 500 streams, every other round lost", Door::kLostRoundsResent, false, 1,
       500, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // With fetch-ahead, a lowered limit of early credit, so that the rows reach past it.
    constexpr QuicByteCount kEarlyCreditLimit = 8 * 1024;
    ProgramsSession session(c.fetch_ahead, ProgramsSession::kDefaultWindow, kEarlyCreditLimit);
    const QuicByteCount window = session->flow_controller()->receive_window_size();
    const QuicByteCount limit = session->HeldFramesLimit();
    const std::string data(c.size, 'x');
    for (size_t i = 0; i < c.streams; ++i) {
      ASSERT_NE(session->stream(static_cast<QuicStreamId>(kFirstStream + 2 * i)), nullptr);
    }
    const size_t before = test::AllocatedBytes();
    size_t given = 0;
    size_t taken = 0;
    QuicByteCount bytes = 0;
    const bool lossy = c.door == Door::kLostRoundsResent;
    // What the window takes beyond the bytes taken: a lost round and the one after it.
    const QuicByteCount ahead = lossy ? 2 * c.size * c.streams : c.size;
    // Frames one byte apart take one byte more of the window each.
    const QuicByteCount spacing = c.door == Door::kOddOffsetsBehindAGap ? 1 : 0;
    // Sent until the window is full, or the connection refuses them.
    for (size_t i = 0; session->connection()->connected(); ++i) {
      const auto id = static_cast<QuicStreamId>(kFirstStream + 2 * (i % c.streams));
      size_t slot = i / c.streams;
      // Rounds 0, 2, 1, 4, 3, ...
      if (lossy && slot > 0) slot = slot % 2 == 1 ? slot + 1 : slot - 1;
      const QuicStreamOffset offset =
          c.door == Door::kOddOffsetsBehindAGap ? 1 + slot * (c.size + 1) : slot * c.size;
      if (offset + c.size > window || bytes + c.size > window) break;
      // The connection's window counts every round up to the highest that arrived.
      if (lossy && (slot + 1) * c.size * c.streams > window) break;
      session->OnStreamFrame(QuicStreamFrame(id, false, offset, data));
      if (!session->connection()->connected()) break;
      ++taken;
      bytes += c.size;
      given = test::AllocatedBytes() - before;
    }
    const QuicByteCount held = session->bytes_held_by_frames();
    EXPECT_LE(held, limit) << taken << " frames taken, " << held << " bytes held";
    if (c.refused) {
      EXPECT_FALSE(session->connection()->connected()) << held << " bytes held";
      EXPECT_EQ(session->error(), QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA);
      EXPECT_GT(held + QuicStreamSequencer::HeldSize(c.size), limit);
    } else {
      EXPECT_TRUE(session->connection()->connected()) << held << " bytes held, limit " << limit;
      EXPECT_GE(bytes + taken * spacing + ahead, window) << "the window was not filled";
    }
    // In order, on each stream, what is held follows the bytes: a small write's buffer on each
    // stream (and one behind the gap of a lost round), the room for early credit, and beyond them a
    // few times the bytes (a buffer grows to twice what it holds, and marks with two bytes where
    // each of its frames began), where frames apart would take hundreds of bytes each.
    if (c.door != Door::kOddOffsetsBehindAGap) {
      constexpr QuicByteCount kHeldForEachByte = 8;
      const QuicByteCount early_room = c.fetch_ahead ? kEarlyCreditLimit : 0;
      const QuicByteCount buffers = lossy ? 2 * c.streams : c.streams;
      EXPECT_LE(held, early_room + kHeldForEachByte * bytes +
                          buffers * QuicStreamSequencer::HeldSize(held_cost::kStringInPlace + 1))
          << taken << " frames taken";
    }
    // A frame may be handed a free block one step larger than its own, which no count foresees.
    EXPECT_GE(held + 16 * c.streams, given) << taken << " frames taken";
  }
}

// What an honest device's writes met, and the most that they held at once not credited early.
struct HonestWrites {
  size_t reset = 0;
  QuicByteCount peak = 0;
};

// An honest device's 31-byte writes, spread over `streams` streams, to a reader that reads nothing
// until the connection's window is full. A stream is reset past the process's total only beyond
// the session's even share of it.
HonestWrites WriteUntilTheWindowIsFull(test::TestSession& session, size_t streams) {
  const HeldFramesTotal& total = HeldFramesTotal::Shared();
  const QuicByteCount window = session.flow_controller()->receive_window_size();
  const std::string data(31, 'x');
  HonestWrites writes;
  for (QuicStreamOffset bytes = 0, i = 0; bytes + data.size() <= window; ++i) {
    const auto id = static_cast<QuicStreamId>(kFirstStream + 2 * (i % streams));
    const QuicStreamOffset offset = (i / streams) * data.size();
    if (offset + data.size() > window) break;
    bytes += data.size();
    if (session.IsClosedStream(id)) continue;
    const QuicByteCount own = session.bytes_held_uncredited();
    session.OnStreamFrame(QuicStreamFrame(id, false, offset, data));
    writes.peak = std::max(writes.peak, session.bytes_held_uncredited());
    if (session.IsClosedStream(id)) {
      ++writes.reset;
      EXPECT_GT(own + QuicStreamSequencer::HeldSize(data.size()), total.EvenShare())
          << "refused within its even share, at " << offset;
    }
  }
  return writes;
}

// Several connections at the defaults, each sending one-byte frames at odd offsets that nothing
// reads, each within its own bound, together well past the process's total (lowered here), in turn
// or at once, with fetch-ahead off and on. Each is refused past the total only beyond its even
// share, by a reset of the stream, never by a close; the total stays the sum of what the
// connections hold, within twice its limit, and no lower than what the allocator gave for the
// frames that it let in. An honest sender that comes while the total is full is not closed, and
// one within its share not refused at all. The total is back to 0 once the connections go, also
// when one of them was made again (a restart of either end) in between.
TEST(HeldMemory, ConnectionsWithinTheirOwnBoundsHoldNoMoreThanTheProcessTotalTogether) {
  constexpr QuicByteCount kTotal = 256 * 1024;
  constexpr size_t kConnections = 4;
  constexpr size_t kStreams = 50;
  const QuicByteCount each = QuicStreamSequencer::HeldSize(1);
  const test::LoweredHeldTotal total(kTotal);

  // One connection of the story, with what it has sent and what its frames were charged and given.
  struct Peer {
    std::unique_ptr<ProgramsSession> session;
    size_t sent = 0;
    size_t refused = 0;
    QuicByteCount charged = 0;
    QuicByteCount given = 0;
  };
  const auto connect = [&](Peer& peer, bool fetch_ahead) {
    constexpr QuicByteCount kEarlyCreditLimit = 8 * 1024;
    peer = Peer{.session = std::make_unique<ProgramsSession>(
                    fetch_ahead, ProgramsSession::kDefaultWindow, kEarlyCreditLimit)};
    for (size_t i = 0; i < kStreams; ++i) {
      ASSERT_NE((*peer.session)->stream(static_cast<QuicStreamId>(kFirstStream + 2 * i)), nullptr);
    }
  };
  // Sends the peer's next frame to a stream that is still open, and checks a refusal.
  const auto send = [&](Peer& peer) {
    test::TestSession& session = **peer.session;
    const size_t slot = peer.sent / kStreams;
    const auto id = static_cast<QuicStreamId>(kFirstStream + 2 * (peer.sent % kStreams));
    ++peer.sent;
    if (session.IsClosedStream(id)) return;
    const QuicByteCount own = session.bytes_held_by_frames();
    const QuicByteCount counted = session.bytes_held_uncredited();
    const QuicByteCount all = total->held();
    const size_t before = AllocatedBytes();
    session.OnStreamFrame(QuicStreamFrame(id, false, 1 + 2 * slot, "x"));
    if (session.bytes_held_by_frames() > own) {
      peer.charged += session.bytes_held_by_frames() - own;
      peer.given += AllocatedBytes() - before;
      return;
    }
    ASSERT_TRUE(session.IsClosedStream(id)) << "a frame neither held nor refused";
    ++peer.refused;
    EXPECT_GT(all + each, kTotal) << "refused while the total had room";
    EXPECT_GT(counted + each, total->EvenShare()) << "refused within its even share";
  };
  const auto sum_held = [](const std::vector<Peer>& peers) {
    QuicByteCount sum = 0;
    for (const Peer& peer : peers) {
      sum += peer.session ? (**peer.session).bytes_held_uncredited() : 0;
    }
    return sum;
  };

  const struct {
    const char* name;
    bool fetch_ahead;
    bool at_once;
  } kCases[] = {
      {"in turn", false, false},
      {"at once", false, true},
      {"in turn, fetch-ahead", true, false},
      {"at once, fetch-ahead", true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Peer> peers(kConnections);
    for (Peer& peer : peers) connect(peer, c.fetch_ahead);
    // Four fifths of what each connection's own bound lets it hold.
    const QuicByteCount own_limit = (**peers[0].session).HeldFramesLimit();
    const size_t frames = own_limit * 4 / 5 / each;
    if (c.at_once) {
      for (size_t i = 0; i < frames; ++i) {
        for (Peer& peer : peers) send(peer);
      }
    } else {
      for (Peer& peer : peers) {
        for (size_t i = 0; i < frames; ++i) send(peer);
      }
    }
    size_t refused = 0;
    for (Peer& peer : peers) {
      test::TestSession& session = **peer.session;
      EXPECT_TRUE(session.connection()->connected());
      EXPECT_LE(session.bytes_held_by_frames(), own_limit);
      // A frame may be handed a free block one step larger than its own, which no count foresees.
      EXPECT_GE(peer.charged + 16 * kStreams, peer.given);
      refused += peer.refused;
    }
    EXPECT_GT(refused, 0u) << "the total never refused";
    EXPECT_EQ(total->held(), sum_held(peers));
    EXPECT_LE(total->held(), 2 * kTotal);
    EXPECT_GT(kConnections * frames * each, 2 * kTotal) << "the story stays within the total";

    // An honest device comes while the total is full: 31-byte writes, to a reader that reads
    // nothing until its window is full, on one stream (within its share: nothing refused) and on
    // 500 (past its share: streams reset, the connection not closed).
    for (const size_t streams : {size_t{1}, size_t{500}}) {
      SCOPED_TRACE(testing::Message() << "honest writes on " << streams << " streams");
      ProgramsSession honest(c.fetch_ahead);
      const HonestWrites writes = WriteUntilTheWindowIsFull(*honest, streams);
      EXPECT_TRUE(honest->connection()->connected());
      if (streams == 1) {
        EXPECT_EQ(writes.reset, 0u);
      }
      EXPECT_LE(total->held(), 2 * kTotal);
    }
    EXPECT_EQ(total->held(), sum_held(peers));

    // A restart of either end: the first connection goes, and comes again as a new one that sends
    // its frames while the others hold theirs.
    peers[0].session.reset();
    EXPECT_EQ(total->held(), sum_held(peers));
    connect(peers[0], c.fetch_ahead);
    for (size_t i = 0; i < frames; ++i) send(peers[0]);
    EXPECT_TRUE((**peers[0].session).connection()->connected());
    EXPECT_EQ(total->held(), sum_held(peers));
    EXPECT_LE(total->held(), 2 * kTotal);
    peers.clear();
    EXPECT_EQ(total->held(), 0u);
    EXPECT_EQ(total->sessions(), 0u);
  }
}

// Sessions made from strangers' forged first packets, whose handshakes are never confirmed, beside
// a connection that holds the process's total full and an honest device that stays within its share
// of the proven connections: none, 8 or 2,000 strangers, with fetch-ahead off and on. Strangers
// share nothing, so the honest device is never refused, on one stream or on 500. Past the total a
// stranger still has a handshake message taken, and is refused beyond it by resets, never closed.
// Only proven sessions count among those that share the total, once however often confirmed, from
// their confirmation to their end: also when the device goes and comes again, when a stranger
// proves its key late, when a connection closes before it goes; none once all have gone.
TEST(HeldMemory, StrangersSessionsShrinkNoProvenConnectionsShareOfTheProcessTotal) {
  // Beyond one connection's own bound, so that two fill it.
  constexpr QuicByteCount kTotal = 512 * 1024;
  constexpr size_t kFillers = 2;
  constexpr QuicByteCount kEarlyCreditLimit = 8 * 1024;
  constexpr size_t kStreams = 50;
  constexpr size_t kActiveStrangers = 8;
  const QuicByteCount each = QuicStreamSequencer::HeldSize(1);
  const test::LoweredHeldTotal total(kTotal);

  const struct {
    size_t strangers;
    bool fetch_ahead;
  } kCases[] = {{0, false}, {8, false}, {2'000, false}, {0, true}, {8, true}, {2'000, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.strangers << " strangers" << (c.fetch_ahead ? ", fetch-ahead" : ""));
    // The strangers come first, as a flood would.
    std::vector<std::unique_ptr<ProgramsSession>> strangers;
    for (size_t i = 0; i < c.strangers; ++i) {
      strangers.push_back(std::make_unique<ProgramsSession>(
          c.fetch_ahead, ProgramsSession::kDefaultWindow, kEarlyCreditLimit, /*proven=*/false));
    }
    EXPECT_EQ(total->sessions(), 0u);

    // Two proven connections fill the total with one-byte frames at odd offsets that nothing reads,
    // each within its own bound.
    std::vector<std::unique_ptr<ProgramsSession>> fillers;
    for (size_t i = 0; total->held() + each <= kTotal; ++i) {
      if (fillers.empty() ||
          (*fillers.back())->bytes_held_by_frames() + each > (*fillers.back())->HeldFramesLimit()) {
        ASSERT_LT(fillers.size(), kFillers);
        fillers.push_back(std::make_unique<ProgramsSession>(
            c.fetch_ahead, ProgramsSession::kDefaultWindow, kEarlyCreditLimit));
        i = 0;
      }
      test::TestSession& filler = **fillers.back();
      const auto id = static_cast<QuicStreamId>(kFirstStream + 2 * (i % kStreams));
      filler.OnStreamFrame(QuicStreamFrame(id, false, 1 + 2 * (i / kStreams), "x"));
      ASSERT_FALSE(filler.IsClosedStream(id)) << "refused while the total had room";
    }
    ASSERT_EQ(total->sessions(), kFillers);

    // Some strangers hold what they can: a handshake message behind a gap, then one-byte frames at
    // odd offsets on a stream of their own. The message is the largest that its reader completes
    // (1,499 bytes with its length), its first frame lost and the other two held, which together
    // hold more than the least room that any connection has.
    const std::string half_handshake(749, 'h');
    const QuicByteCount handshake_held = 2 * QuicStreamSequencer::HeldSize(half_handshake.size());
    ASSERT_GT(handshake_held, HeldFramesTotal::kLeastRoom);
    for (size_t i = 0; i < std::min(kActiveStrangers, strangers.size()); ++i) {
      test::TestSession& stranger = **strangers[i];
      stranger.OnStreamFrame(QuicStreamFrame(kCryptoStreamId, false, 1, half_handshake));
      stranger.OnStreamFrame(QuicStreamFrame(kCryptoStreamId, false, 750, half_handshake));
      EXPECT_TRUE(stranger.connection()->connected()) << "a handshake closed past the total";
      EXPECT_GE(stranger.bytes_held_by_frames(), handshake_held);
      QuicStreamOffset offset = 1;
      while (!stranger.IsClosedStream(kFirstStream) && offset < 2 * kTotal) {
        stranger.OnStreamFrame(QuicStreamFrame(kFirstStream, false, offset, "x"));
        offset += 2;
      }
      EXPECT_TRUE(stranger.IsClosedStream(kFirstStream)) << "a stranger never refused";
      EXPECT_TRUE(stranger.connection()->connected());
      EXPECT_LE(stranger.bytes_held_uncredited(),
                2 * QuicStreamSequencer::HeldSize(kDefaultMaxPacketSize));
    }

    // The honest device comes while the total is full, with the fillers its only sharers; and
    // again, as after a restart of either end.
    for (const size_t streams : {size_t{1}, size_t{500}, size_t{1}}) {
      SCOPED_TRACE(testing::Message() << "honest writes on " << streams << " streams");
      ProgramsSession honest(c.fetch_ahead);
      ASSERT_EQ(total->sessions(), kFillers + 1);
      ASSERT_GT(total->held() + QuicStreamSequencer::HeldSize(31), kTotal) << "the total has room";
      const HonestWrites writes = WriteUntilTheWindowIsFull(*honest, streams);
      EXPECT_TRUE(honest->connection()->connected());
      EXPECT_EQ(writes.reset, 0u);
      EXPECT_LE(writes.peak, total->EvenShare()) << "the story leaves its share";
    }
    EXPECT_EQ(total->sessions(), kFillers);

    // A stranger that proves its key late shares from then on, once however often confirmed.
    const size_t late = strangers.empty() ? 0 : 1;
    if (late) {
      (*strangers.back())->ConfirmHandshake();
      (*strangers.back())->ConfirmHandshake();
    }
    EXPECT_EQ(total->sessions(), kFillers + late);
    // A connection that closes still shares until it goes.
    (*fillers[0])->connection()->CloseConnection(QUIC_PEER_GOING_AWAY, /*from_peer=*/true);
    EXPECT_EQ(total->sessions(), kFillers + late);
    fillers.clear();
    EXPECT_EQ(total->sessions(), late);
    strangers.clear();
    EXPECT_EQ(total->sessions(), 0u);
    EXPECT_EQ(total->held(), 0u);
  }
}

}  // namespace
}  // namespace net
