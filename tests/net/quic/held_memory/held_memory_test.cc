// What the bounds on data held unread charge, against what the process's allocator really gives
// out for it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/quic/quic_config.h"
#include "net/quic/session/fetch_ahead_budget.h"
#include "net/quic/session/quic_stream_sequencer.h"
#include "support/allocated_bytes.h"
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
// credited early or not, on one stream or many, well past a lowered bound on what buffered frames
// may hold, while every frame stays within the windows; or first sends a larger frame that is read
// at once, whose storage the next frame may take. The connection closes as for a peer that sent
// past its window, no sooner than the next frame would pass the bound; each frame is counted as the
// judgement of a packet counts it, and until the close what the bound counts is no less than what
// the allocator gave out for the frames, by the process's own measure.
TEST(HeldMemory, ScatteredTinyFramesCloseTheConnectionOnceTheyHoldMoreThanTheBound) {
  // The C library's step between block sizes: a free block whose rest would be smaller than its
  // smallest block is handed out whole.
  constexpr size_t kReusedBlockSlack = 16;
  constexpr QuicByteCount kGapLimit = 8 * 1024;
  constexpr uint32_t kSmallWindow = 64 * 1024;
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
    session.set_gap_bytes_limit(kGapLimit);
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
    EXPECT_EQ(session.bytes_held_by_frames(), count * QuicStreamSequencer::HeldSize(c.size));
    EXPECT_LE(session.bytes_held_by_frames(), session.HeldFramesLimit());
  }
}

}  // namespace
}  // namespace net
