// One server session against a scripted client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "base/logging.h"
#include "net/quic/quic_utils.h"
#include "net/quic/session/fetch_ahead_budget.h"
#include "net/quic/session/quic_write_blocked_list.h"
#include "net/quic/session/scripted_peer.h"
#include "support/allocations/allocation_counter.h"
#include "support/hex.h"
#include "support/log_capture.h"

namespace net {
namespace {

using test::FromHex;
using test::ScriptedPeer;
using test::SimulatedLink;
using test::TestStream;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr size_t kWindow = 16384;
constexpr uint64_t kLastOffset = std::numeric_limits<uint64_t>::max();

QuicTime::Delta Ms(int n) { return QuicTime::Delta::FromMilliseconds(n); }

std::string Framed(const std::string& piece) {
  return std::string{static_cast<char>(piece.size()), static_cast<char>(piece.size() >> 8)} + piece;
}

// A handshake message of `size` bytes.
std::string Message(size_t size) {
  CryptoHandshakeMessage message;
  message.set_tag(kCHLO);
  message.set_minimum_size(size);
  return std::string(message.GetSerialized()->AsStringPiece());
}

class SessionTest : public testing::Test, public ScriptedPeer {
 protected:
  // A stream whose data waits in its sequencer.
  TestStream* Unread(QuicStreamId id) {
    TestStream* stream = server.stream(id);
    stream->reads = false;
    return stream;
  }

  uint64_t ConnectionCredit() { return server.flow_controller()->bytes_consumed(); }

  // Leaves `left` bytes of the window, without the packets that would fill it.
  static void Exhaust(QuicFlowController* controller, size_t left = 0) {
    controller->AddBytesSent(controller->SendWindowSize() - left);
  }
};

TEST(WriteBlockedList, ServesTheHandshakeThenByPriorityThenInOrder) {
  QuicWriteBlockedList list;
  const std::pair<QuicStreamId, QuicPriority> kPushes[] = {
      {13, 200}, {7, 2}, {5, 2}, {9, 2}, {11, 0}, {7, 2}, {1, 6}, {1, 6}, {5, 7}};
  for (const auto& [id, priority] : kPushes) list.PushBack(id, priority);
  std::vector<QuicStreamId> popped;
  while (list.NumBlockedStreams() > 0) {
    popped.push_back(list.PopFront());
    if (popped.size() == 3) list.PushBack(popped.back(), 2);
  }
  EXPECT_THAT(popped, ElementsAre(1, 11, 7, 9, 7, 13, 5));
}

TEST_F(SessionTest, ReassemblesAndReadsAcrossFramesButNotAcrossAGap) {
  TestStream* stream = Unread(5);
  QuicStreamSequencer* sequencer = stream->sequencer();
  SendData(5, 4, "efgh");
  SendData(5, 10, "kl", true);
  EXPECT_EQ(stream->data_available_calls, 2);
  EXPECT_EQ(stream->Read(20), "");
  SendData(5, 0, "abcd");
  EXPECT_EQ(sequencer->NumBytesCanRead(), 8u);

  std::string first(3, '.'), second(9, '.');
  const iovec buffers[] = {{first.data(), 3}, {nullptr, 0}, {second.data(), 9}};
  EXPECT_EQ(sequencer->Copyv(buffers, 3), 8);
  EXPECT_EQ(first + second, "abcdefgh....");

  EXPECT_EQ(stream->Read(2), "ab");
  sequencer->MarkConsumed(1);
  iovec regions[3];
  // The frame that filled the gap was joined to the one after it, in one region.
  ASSERT_EQ(sequencer->GetReadableRegions(regions, 3), 1);
  EXPECT_EQ(std::string(static_cast<char*>(regions[0].iov_base), regions[0].iov_len), "defgh");

  // Duplicates, whatever their length and FIN, and without a line at the default level: a
  // lossy path brings them all the time.
  const test::LogCapture log;
  SendData(5, 0, "0123456789");
  SendData(5, 4, "E", true);
  SendData(5, 8, "ij");
  EXPECT_EQ(log.Count("Frame is duplicate"), 0);
  EXPECT_EQ(sequencer->Readv(buffers, 3), 9);
  EXPECT_EQ(first + second.substr(0, 6), "defghijkl");
  EXPECT_TRUE(sequencer->IsClosed());
  EXPECT_EQ(sequencer->num_bytes_buffered(), 0u);
  EXPECT_EQ(stream->num_duplicate_frames_received(), 2u);
  EXPECT_EQ(stream->num_early_frames_received(), 3u);
  EXPECT_THAT(TakeFrames(), IsEmpty());
}

// A stream's bytes, cut into frames of a few bytes and some of a full packet, that arrive in any
// order, some sent again whole or longer from where they began, with reads of any size between
// them, in place or copied, and with fetch-ahead or without: what is read is the stream's bytes in
// order, each once; the sequencer counts its bytes, its held buffers and what waits behind the
// first gap as a plain list of the frames that arrived would; and what the frames hold goes back to
// none once all is read, the stream reset, or its frames dropped. FENROW_SEQUENCER_SEED picks
// others.
TEST(SequencerModel, ReassemblesFramesInAnyOrderAsAPlainListOfThemWould) {
  const char* chosen = std::getenv("FENROW_SEQUENCER_SEED");
  const uint64_t base = chosen ? std::strtoull(chosen, nullptr, 10) : 20261230;
  logging::SetMinLogLevel(logging::kFatal);
  for (uint64_t round = 0; round < 400; ++round) {
    const uint64_t seed = base + round;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 random(seed);
    const auto below = [&](uint64_t n) { return random() % n; };
    ScriptedPeer peer;
    test::TestSession& session = peer.server;
    if (below(2) == 0) session.flow_controller()->SetFetchAheadFlagOn();
    if (below(3) == 0) session.set_gap_bytes_limit(below(4000));
    session.streams_read = false;
    constexpr QuicStreamId kId = 257;
    TestStream* stream = session.stream(kId);
    QuicStreamSequencer& sequencer = *stream->sequencer();

    // Tiny frames on a shorter stream, so that even apart they stay within the bound.
    const bool tiny = below(2) == 0;
    std::string bytes(100 + below(tiny ? 1500 : 6000), '.');
    for (char& byte : bytes) byte = static_cast<char>('a' + below(26));
    std::vector<std::pair<QuicStreamOffset, size_t>> cuts;
    for (QuicStreamOffset offset = 0; offset < bytes.size();) {
      const size_t size = std::min<size_t>(bytes.size() - offset, below(tiny ? 200 : 30) == 0
                                                                      ? 1 + below(1350)
                                                                      : 1 + below(tiny ? 4 : 40));
      cuts.emplace_back(offset, size);
      offset += size;
    }
    // Mostly near their order, as a sender's losses leave them; sometimes any order; sometimes
    // every other frame lost and sent again after the next, so that it ends where that one begins.
    const uint64_t order = below(4);
    if (order == 0) {
      for (size_t i = 1; i + 1 < cuts.size(); i += 2) std::swap(cuts[i], cuts[i + 1]);
    } else {
      const size_t spread = order == 1 ? cuts.size() : 1 + below(8);
      for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        std::swap(cuts[i], cuts[i + below(std::min(spread, cuts.size() - i))]);
      }
    }
    const bool with_end = below(2) == 0;

    // The frames that arrived, by where they end, and what has been read.
    std::map<QuicStreamOffset, QuicStreamOffset> arrived;
    QuicStreamOffset consumed = 0;
    std::string read;
    const auto readable = [&] {
      QuicStreamOffset end = consumed;
      for (auto frame = arrived.upper_bound(end); frame != arrived.end() && frame->second <= end;
           frame = arrived.upper_bound(end)) {
        end = frame->first;
      }
      return end;
    };
    const auto check = [&] {
      const QuicStreamOffset end = readable();
      uint64_t buffered = 0;
      for (const auto& [frame_end, begin] : arrived) {
        if (frame_end > consumed) buffered += frame_end - std::max(begin, consumed);
      }
      ASSERT_EQ(sequencer.NumBytesCanRead(), end - consumed);
      ASSERT_EQ(sequencer.num_bytes_buffered(), buffered);
      ASSERT_EQ(sequencer.num_bytes_consumed(), consumed);
      ASSERT_EQ(session.bytes_held_by_frames(), sequencer.BytesHeld());
      ASSERT_EQ(sequencer.BytesHeldBehindGap(),
                sequencer.BytesHeld() - sequencer.BytesHeldUpTo(end));
    };
    const auto read_some = [&] {
      const size_t want = 1 + below(below(2) ? 64 : 3000);
      std::string out(want, '\0');
      switch (below(3)) {
        case 0: {
          const iovec into[] = {{out.data(), want / 2}, {out.data() + want / 2, want - want / 2}};
          std::string copied(want, '\0');
          const iovec copy[] = {{copied.data(), want}};
          const int peeked = sequencer.Copyv(copy, 1);
          const int got = sequencer.Readv(into, 2);
          ASSERT_EQ(peeked, got);
          ASSERT_EQ(copied.substr(0, got), out.substr(0, got));
          out.resize(got);
          break;
        }
        default: {
          iovec regions[4];
          const int count = sequencer.GetReadableRegions(regions, 4);
          std::string seen;
          for (int i = 0; i < count; ++i) {
            seen.append(static_cast<char*>(regions[i].iov_base), regions[i].iov_len);
          }
          out = seen.substr(0, std::min(want, seen.size()));
          sequencer.MarkConsumed(out.size());
        }
      }
      read += out;
      consumed += out.size();
    };

    for (size_t next = 0; next < cuts.size();) {
      const uint64_t step = below(6);
      if (step == 0) {
        read_some();
        ASSERT_NO_FATAL_FAILURE(check());
        continue;
      }
      // A frame sent again, whole or longer from where it began, or the next one.
      const bool again = step == 1 && next > 0;
      auto [offset, size] = again ? cuts[below(next)] : cuts[next++];
      if (again && below(2) == 0) size = std::min<size_t>(bytes.size() - offset, size + below(20));
      const bool fin = with_end && offset + size == bytes.size();
      session.OnStreamFrame(
          QuicStreamFrame(kId, fin, offset, std::string_view(bytes).substr(offset, size)));
      ASSERT_TRUE(session.connection()->connected());
      if (!again) arrived.emplace(offset + size, offset);
      ASSERT_NO_FATAL_FAILURE(check());
    }
    ASSERT_EQ(read, bytes.substr(0, read.size()));
    switch (below(3)) {
      case 0:
        while (sequencer.NumBytesCanRead() > 0) read_some();
        ASSERT_EQ(read, bytes);
        ASSERT_EQ(sequencer.IsClosed(), with_end);
        // Every byte credited to the connection once, early or as it was read.
        EXPECT_EQ(session.flow_controller()->bytes_consumed(), bytes.size());
        break;
      case 1:
        peer.Send(QuicRstStreamFrame(kId, QUIC_STREAM_CANCELLED, bytes.size()));
        ASSERT_TRUE(stream->read_side_closed());
        break;
      default:
        // As for a stream that nobody will read: its early credit back first.
        stream->ReleaseEarlyCredit(sequencer.ReleaseEarlyCredit());
        session.ReleaseHeldFrames(sequencer.DropBufferedFrames());
        EXPECT_EQ(sequencer.BytesHeld(), 0u);
    }
    ASSERT_TRUE(session.connection()->connected());
    // What a reset stream still holds goes when it is freed.
    EXPECT_EQ(session.bytes_held_by_frames(), sequencer.BytesHeld());
    EXPECT_EQ(session.bytes_credited_unread(), 0u);
    EXPECT_EQ(sequencer.BytesHeldBehindGap(),
              sequencer.BytesHeld() - sequencer.BytesHeldUpTo(sequencer.readable_end()));
  }
  logging::SetMinLogLevel(logging::kInfo);
}

TEST_F(SessionTest, SteadyReceivingAndWaitingAllocateNothing) {
  TestStream* stream = Unread(5);
  QuicWriteBlockedList blocked;
  const std::string data(1000, 'x');
  const auto pass_frame = [&](size_t index) {
    server.OnStreamFrame(QuicStreamFrame(5, false, index * data.size(), data));
    stream->sequencer()->MarkConsumed(data.size());
    blocked.PushBack(5, 4);
    blocked.PopFront();
  };
  pass_frame(0);
  const test::AllocationCounter allocations;
  for (size_t index = 1; index < 8; ++index) pass_frame(index);
  EXPECT_EQ(allocations.count(), 0u);
}

TEST_F(SessionTest, ABlockedSequencerHoldsBackDataAndEnd) {
  TestStream* stream = server.stream(5);
  stream->sequencer()->SetBlockedUntilFlush();
  SendData(5, 0, "abc", true);
  EXPECT_EQ(stream->data_available_calls, 0);
  EXPECT_EQ(stream->sequencer()->NumBytesCanRead(), 0u);
  stream->sequencer()->SetUnblocked();
  EXPECT_EQ(stream->received, "abc");
  EXPECT_TRUE(stream->read_side_closed());
}

TEST_F(SessionTest, ConsumingAcrossAGapResetsTheStream) {
  TestStream* stream = Unread(5);
  SendData(5, 0, "ab");
  SendData(5, 4, "ef");
  stream->sequencer()->MarkConsumed(5);
  EXPECT_THAT(TakeFrames(), ElementsAre("RST 5 at 0 code 1"));
}

TEST_F(SessionTest, UpdatesWindowsOnceMoreThanHalfIsRead) {
  TestStream* stream = Unread(5);
  SendBulk(5, kWindow);
  stream->Read(8192);
  EXPECT_THAT(TakeFrames(), IsEmpty());
  stream->Read(1);
  EXPECT_THAT(TakeFrames(), ElementsAre("WINDOW 5 to 24577", "WINDOW 0 to 24577"));
  stream->flow_controller()->UpdateReceiveWindowSize(65536);
  SendData(5, 24576, "x");
  EXPECT_THAT(TakeFrames(), IsEmpty());
  SendData(5, 24577, "x");
  EXPECT_THAT(TakeFrames(), ElementsAre("CLOSE 59"));
  EXPECT_EQ(stream->connection_error(), QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA);
}

TEST_F(SessionTest, CreditsTheConnectionExactlyOnceForAResetStream) {
  uint64_t total = 0;
  for (bool fetch_ahead : {false, true}) {
    if (fetch_ahead) server.flow_controller()->SetFetchAheadFlagOn();
    const QuicStreamId id = fetch_ahead ? 5 : 7;
    TestStream* stream = Unread(id);
    SendBulk(id, 100);
    stream->Read(30);
    EXPECT_EQ(ConnectionCredit(), total + (fetch_ahead ? 100 : 30));
    Send(QuicRstStreamFrame(id, QUIC_STREAM_CANCELLED, 500));
    EXPECT_EQ(stream->stream_error(), QUIC_STREAM_CANCELLED);
    EXPECT_EQ(stream->Read(500).size(), 70u);
    total += 500;
    EXPECT_EQ(ConnectionCredit(), total);
  }
}

TEST_F(SessionTest, WithFetchAheadALocallyClosedStreamCreditsWhatNeverArrived) {
  server.flow_controller()->SetFetchAheadFlagOn();
  Unread(5);
  SendData(5, 0, "0123456789");
  SendData(5, 50, "0123456789");
  EXPECT_EQ(ConnectionCredit(), 20u);
  server.CloseStream(5);
  EXPECT_EQ(ConnectionCredit(), 60u);
  Send(QuicRstStreamFrame(5, QUIC_STREAM_CANCELLED, 100));
  EXPECT_EQ(ConnectionCredit(), 100u);
  EXPECT_EQ(server.flow_controller()->highest_received_byte_offset(), 100u);
}

// With fetch-ahead a frame credits the connection's window as it arrives only while what the
// connection's streams hold unread so stays within the limit; beyond it, as it is read. Streams
// that nothing reads then hold the limit and one connection window, and the peer that sends past
// the window it was given closes as for any flow-control violation.
TEST_F(SessionTest, WithFetchAheadUnreadDataOnManyStreamsIsCreditedEarlyOnlyUpToTheLimit) {
  server.flow_controller()->SetFetchAheadFlagOn();
  constexpr QuicByteCount kLimit = 4 * QuicStreamSequencer::HeldSize(1000);
  server.set_gap_bytes_limit(kLimit);
  const std::string piece(1000, 'x');
  // In order on some streams, behind a gap on others.
  QuicStreamId id = 257;
  for (int i = 0; i < 4; ++i, id += 2) SendData(Unread(id)->id(), i % 2, piece);
  EXPECT_EQ(server.bytes_credited_unread(), kLimit);
  EXPECT_EQ(ConnectionCredit(), 4 * piece.size());
  // The connection's window, less what was credited, is all that more streams can bring.
  const QuicByteCount window_left = kWindow - 4 * piece.size();
  QuicByteCount sent = 0;
  for (; sent + piece.size() <= window_left; sent += piece.size(), id += 2) {
    SendData(Unread(id)->id(), 0, piece);
  }
  EXPECT_EQ(server.bytes_credited_unread(), kLimit);
  EXPECT_EQ(ConnectionCredit(), 4 * piece.size());
  ASSERT_TRUE(server.connection()->connected());
  SendData(Unread(id)->id(), 0, piece);
  EXPECT_FALSE(server.connection()->connected());
  EXPECT_EQ(server.error(), QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA);
}

// Past the bound on what buffered frames hold, a frame of a stream whose data only waits for a
// socket resets that stream alone, as a refused stream, and what it held is given back; the
// connection and its other streams go on. A frame of any other stream past the bound still closes
// the connection.
TEST(Session, AStreamThatWaitsForASocketIsResetAloneAtTheBoundOnHeldFrames) {
  for (const auto& [fetch_ahead, wait] :
       {std::pair{false, SocketWait::kTaker}, std::pair{true, SocketWait::kTaker},
        std::pair{false, SocketWait::kAccept}}) {
    SCOPED_TRACE(testing::Message() << "fetch-ahead " << fetch_ahead << ", waits for "
                                    << (wait == SocketWait::kAccept ? "its accept" : "a taker"));
    ScriptedPeer peer;
    test::TestSession& server = peer.server;
    server.OnConfigNegotiated();
    // With fetch-ahead its room for early credit is lowered, so that the frames reach past it.
    if (fetch_ahead) {
      server.flow_controller()->SetFetchAheadFlagOn();
      server.set_gap_bytes_limit(0);
    }
    server.streams_read = false;
    TestStream* waiting = server.stream(257);
    waiting->set_socket_wait(wait);
    peer.SendData(259, 1, "x");
    const QuicByteCount other_held = server.bytes_held_by_frames();
    ASSERT_GT(other_held, 0u);
    // One-byte frames at odd offsets, each held apart.
    QuicStreamOffset offset = 1;
    for (; !waiting->read_side_closed() && offset < kWindow; offset += 2) {
      peer.SendData(257, offset, "w");
    }
    ASSERT_TRUE(waiting->read_side_closed()) << server.bytes_held_by_frames();
    EXPECT_TRUE(server.connection()->connected());
    EXPECT_EQ(waiting->stream_error(), QUIC_STREAM_CANCELLED);
    EXPECT_EQ(server.bytes_held_by_frames(), other_held);
    EXPECT_THAT(peer.TakeFrames(), testing::Contains("RST 257 at 0 code 6"));
    // The waiting stream's window is the connection's again, and later frames of it are dropped.
    EXPECT_EQ(server.flow_controller()->bytes_consumed(), offset - 1);
    peer.SendData(257, offset, "w");
    EXPECT_EQ(server.bytes_held_by_frames(), other_held);

    for (offset = 3; server.connection()->connected() && offset < kWindow; offset += 2) {
      peer.SendData(259, offset, "y");
    }
    EXPECT_FALSE(server.connection()->connected());
    EXPECT_EQ(server.error(), QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA);
  }
}

// A peer opens stream after stream, each of which we have ended, and ends each with a byte that
// nothing reads: finished on the wire, they leave the count of open streams but stay for their
// reader. Each is charged, its object and its map entry as the allocator gives them, to the bound
// on what buffered frames hold, with fetch-ahead off as on, and past it the connection is refused;
// a stream that closes gives its charge back.
TEST_F(SessionTest, StreamsFinishedButUnreadAreChargedToTheBoundOnHeldFrames) {
  constexpr size_t kStreams = 5000;
  for (const bool fetch_ahead : {false, true}) {
    SCOPED_TRACE(testing::Message() << "fetch-ahead " << fetch_ahead);
    ScriptedPeer peer;
    peer.server.OnConfigNegotiated();
    if (fetch_ahead) {
      peer.server.flow_controller()->SetFetchAheadFlagOn();
      peer.server.set_gap_bytes_limit(8 * 1024);
    }
    peer.server.streams_read = false;
    const QuicByteCount limit = peer.server.HeldFramesLimit();
    size_t finished = 0;
    QuicByteCount each = 0;
    QuicByteCount held = 0;
    for (QuicStreamId id = 257; finished < kStreams; id += 2) {
      TestStream* stream = peer.server.stream(id);
      ASSERT_NE(stream, nullptr) << finished << " finished";
      stream->WriteOrBufferData("", true, nullptr);
      ASSERT_TRUE(stream->write_side_closed()) << finished << " finished";
      held = peer.server.bytes_held_by_frames();
      peer.SendData(id, 0, "x", true);
      if (!peer.server.connection()->connected()) break;
      ASSERT_TRUE(stream->finished_on_the_wire()) << finished << " finished";
      each = peer.server.bytes_held_by_frames() - held;
      ++finished;
      peer.AckAll();
    }
    EXPECT_FALSE(peer.server.connection()->connected()) << finished << " finished";
    EXPECT_EQ(peer.server.error(), QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA);
    // Its frame, and its object and entry, no less than the allocator gives for them.
    EXPECT_GE(each, QuicStreamSequencer::HeldSize(1) + held_cost::OfAllocation(sizeof(TestStream)));
    EXPECT_EQ(held, finished * each);
    EXPECT_LE(held, limit);
    EXPECT_GT(held + each, limit) << finished << " finished";
  }
  // Read and closed, a finished stream gives back what it was charged.
  ScriptedPeer peer;
  peer.server.streams_read = false;
  TestStream* stream = peer.server.stream(257);
  stream->WriteOrBufferData("", true, nullptr);
  peer.SendData(257, 0, "x", true);
  ASSERT_TRUE(stream->finished_on_the_wire());
  EXPECT_EQ(peer.server.bytes_held_by_frames(),
            QuicStreamSequencer::HeldSize(1) + stream->FinishedStreamCost());
  EXPECT_EQ(stream->Read(1), "x");
  stream->OnFinRead();
  EXPECT_EQ(peer.server.bytes_held_by_frames(), 0u);
}

TEST_F(SessionTest, WithFetchAheadAFrameCreditedLateIsCreditedAsItIsReadAndEachByteOnce) {
  server.flow_controller()->SetFetchAheadFlagOn();
  server.set_gap_bytes_limit(QuicStreamSequencer::HeldSize(5));
  TestStream* early = Unread(257);
  TestStream* late = Unread(259);
  SendData(257, 0, "early");
  SendData(259, 0, "late!");
  EXPECT_EQ(ConnectionCredit(), 5u);
  EXPECT_EQ(late->Read(2), "la");
  EXPECT_EQ(ConnectionCredit(), 7u);
  EXPECT_EQ(early->Read(5), "early");
  EXPECT_EQ(ConnectionCredit(), 7u);
  EXPECT_EQ(server.bytes_credited_unread(), 0u);
  // The room is free again, and the rest of the late frame is credited as it is read.
  SendData(257, 5, "again");
  EXPECT_EQ(ConnectionCredit(), 12u);
  server.CloseStream(259);
  EXPECT_EQ(ConnectionCredit(), 15u);
  server.CloseStream(257);
  EXPECT_EQ(ConnectionCredit(), 15u);
  EXPECT_EQ(server.bytes_credited_unread(), 0u);
}

TEST(Session, WithFetchAheadTheProcessCreditsEarlyNoMoreThanItsTotalLimit) {
  FetchAheadBudget& budget = FetchAheadBudget::Shared();
  const QuicByteCount saved_limit = budget.limit();
  const QuicByteCount held_before = budget.held();
  budget.set_limit(held_before + 3 * QuicStreamSequencer::HeldSize(1000));
  const std::string piece(1000, 'x');
  ScriptedPeer first;
  ScriptedPeer second;
  for (ScriptedPeer* peer : {&first, &second}) {
    peer->server.flow_controller()->SetFetchAheadFlagOn();
    peer->server.streams_read = false;
  }
  for (QuicStreamId id = 257; id < 263; id += 2) first.SendData(id, 0, piece);
  second.SendData(257, 0, piece);
  EXPECT_EQ(budget.held() - held_before, 3 * QuicStreamSequencer::HeldSize(1000));
  EXPECT_EQ(first.server.flow_controller()->bytes_consumed(), 3 * piece.size());
  EXPECT_EQ(second.server.flow_controller()->bytes_consumed(), 0u);
  // What one connection gives back another may take.
  first.server.CloseStream(257);
  second.SendData(259, 0, piece);
  EXPECT_EQ(second.server.flow_controller()->bytes_consumed(), piece.size());
  EXPECT_EQ(budget.held() - held_before, 3 * QuicStreamSequencer::HeldSize(1000));
  budget.set_limit(saved_limit);
}

// A session that goes without closing its streams gives the process back what they held credited,
// which another connection may then take.
TEST(Session, WithFetchAheadASessionThatGoesGivesBackWhatItCreditedEarly) {
  FetchAheadBudget& budget = FetchAheadBudget::Shared();
  const QuicByteCount saved_limit = budget.limit();
  const QuicByteCount held_before = budget.held();
  budget.set_limit(held_before + 2 * QuicStreamSequencer::HeldSize(1000));
  const std::string piece(1000, 'x');
  auto first = std::make_unique<ScriptedPeer>();
  ScriptedPeer second;
  for (ScriptedPeer* peer : {first.get(), &second}) {
    peer->server.flow_controller()->SetFetchAheadFlagOn();
    peer->server.streams_read = false;
  }
  first->SendData(257, 0, piece);
  first->SendData(259, 0, piece);
  second.SendData(257, 0, piece);
  EXPECT_EQ(second.server.flow_controller()->bytes_consumed(), 0u);
  first.reset();
  EXPECT_EQ(budget.held(), held_before);
  second.SendData(259, 0, piece);
  EXPECT_EQ(second.server.flow_controller()->bytes_consumed(), piece.size());
  EXPECT_EQ(budget.held() - held_before, QuicStreamSequencer::HeldSize(1000));
  budget.set_limit(saved_limit);
}

// Whatever ends a stream, what its frames took of the session's room for early credit comes back,
// once. A frame that ends it by naming another final offset is still buffered, but takes no room
// and gives none back.
TEST_F(SessionTest, AStreamGivesBackItsRoomForEarlyCreditHoweverItEnds) {
  server.flow_controller()->SetFetchAheadFlagOn();
  const std::string piece(1000, 'x');
  const struct {
    const char* end;
    std::function<void(QuicStreamId)> ending;
    int our_reset_code;
  } kCases[] = {
      {"closed here", [&](QuicStreamId id) { server.CloseStream(id); }, 7},
      {"reset by the peer",
       [&](QuicStreamId id) { Send(QuicRstStreamFrame(id, QUIC_STREAM_CANCELLED, 3001)); }, 7},
      {"another final offset", [&](QuicStreamId id) { SendData(id, 4001, "late", true); }, 2},
      {"another final offset that fills a gap",
       [&](QuicStreamId id) { SendData(id, 0, "x", true); }, 2},
  };
  QuicStreamId id = 5;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.end);
    Unread(id);
    SendData(id, 1, piece);
    SendData(id, 2001, piece, true);
    EXPECT_GT(server.bytes_credited_unread(), 2 * piece.size());
    c.ending(id);
    EXPECT_EQ(server.stream(id), nullptr);
    const std::string reset =
        "RST " + std::to_string(id) + " at 0 code " + std::to_string(c.our_reset_code);
    EXPECT_THAT(TakeFrames(), testing::Contains(reset));
    EXPECT_EQ(server.bytes_credited_unread(), 0u);
    id += 2;
  }
  EXPECT_TRUE(server.connection()->connected());
}

TEST_F(SessionTest, SettlesALocallyClosedStreamByItsFinalOffset) {
  for (QuicStreamId id : {5, 7, 9}) {
    SendBulk(id, 100);
    server.CloseStream(id);
  }
  SendData(5, 190, "0123456789", true);
  SendData(5, 190, "0123456789", true);
  Send(QuicRstStreamFrame(7, QUIC_STREAM_CANCELLED, 400));
  Send(QuicRstStreamFrame(9, QUIC_STREAM_CANCELLED, 10));
  EXPECT_EQ(ConnectionCredit(), 200u + 400u + 100u);
  EXPECT_EQ(server.flow_controller()->highest_received_byte_offset(), ConnectionCredit());
  EXPECT_TRUE(server.connection()->connected());
}

// Under SM4 the tag leaves out the packet number, so a packet with a short one may be a copy
// misread as a later packet. The session judges it before it is taken: one that it would refuse is
// dropped as a packet that does not decrypt, where a whole number's packet closes.
TEST(ShortNumbersUnderSm4, APacketTheSessionWouldRefuseIsDroppedInsteadOfClosing) {
  ScriptedPeer peer({}, kSM4G);
  peer.packet_number_bytes = 1;
  peer.SendData(257, 0, "abc");
  EXPECT_EQ(peer.server.stream(257)->received, "abc");
  const uint64_t undecryptable =
      peer.server.connection()->GetStats().undecryptable_packets_received;
  peer.SendData(257, kWindow, "x");
  ASSERT_TRUE(peer.server.connection()->connected());
  EXPECT_EQ(peer.server.connection()->GetStats().undecryptable_packets_received, undecryptable + 1);
  peer.SendData(257, 3, "d");
  EXPECT_EQ(peer.server.stream(257)->received, "abcd");

  peer.packet_number_bytes = 4;
  peer.SendData(257, kWindow, "x");
  EXPECT_FALSE(peer.server.connection()->connected());
}

// What the stream's reassembly would close on, or the frames of one packet only together, is judged
// too. Each of these closes the connection when it comes with a whole number; with a short one it
// is dropped as a packet that does not decrypt, and the connection goes on.
TEST(ShortNumbersUnderSm4, APacketThatWouldCloseFurtherInIsDroppedToo) {
  const std::string ten = "0123456789";
  const QuicStreamFrame at_ten(257, false, 10, ten);
  const QuicStreamFrame at_five(257, false, 5, ten);
  const QuicStreamFrame at_fifteen(257, false, 15, ten);
  const QuicStreamFrame empty_channel(7, false, 0, "");
  const QuicStreamFrame empty_after_data(257, false, 3, "");
  const QuicStreamFrame half_window(257, false, kWindow / 2, "x");
  const QuicStreamFrame other_half_window(259, false, kWindow / 2, "x");
  const QuicRstStreamFrame reset_far(257, QUIC_STREAM_CANCELLED, QuicStreamOffset{1} << 30);
  const auto unread = [](ScriptedPeer& peer) { peer.server.stream(257)->reads = false; };
  const struct {
    const char* story;
    std::function<void(ScriptedPeer&)> before;
    std::vector<QuicFrame> frames;
  } kCases[] = {
      {"data overlapping what waits unread",
       [&](ScriptedPeer& peer) {
         unread(peer);
         peer.SendData(257, 10, ten);
       },
       {QuicFrame(&at_five)}},
      {"no data and no FIN for a fixed channel", [](ScriptedPeer&) {}, {QuicFrame(&empty_channel)}},
      {"no data and no FIN after data",
       [](ScriptedPeer& peer) { peer.SendData(257, 0, "abc"); },
       {QuicFrame(&empty_after_data)}},
      {"a reset beyond the window of a stream that read its end",
       [](ScriptedPeer& peer) { peer.SendData(257, 0, "abc", true); },
       {QuicFrame(&reset_far)}},
      {"two streams that only together pass the connection's window",
       [](ScriptedPeer&) {},
       {QuicFrame(&half_window), QuicFrame(&other_half_window)}},
      {"two frames of one packet that overlap",
       unread,
       {QuicFrame(&at_ten), QuicFrame(&at_fifteen)}},
  };
  for (const auto& c : kCases) {
    for (const size_t number_bytes : {1, 4}) {
      ScriptedPeer peer({}, kSM4G);
      c.before(peer);
      ASSERT_TRUE(peer.server.connection()->connected()) << c.story;
      const uint64_t undecryptable =
          peer.server.connection()->GetStats().undecryptable_packets_received;
      peer.packet_number_bytes = number_bytes;
      peer.SendFrames(c.frames);
      const bool short_number = number_bytes == 1;
      EXPECT_EQ(peer.server.connection()->connected(), short_number)
          << c.story << " with " << number_bytes << "-byte numbers";
      if (!short_number) continue;
      EXPECT_EQ(peer.server.connection()->GetStats().undecryptable_packets_received,
                undecryptable + 1)
          << c.story;
      peer.SendData(261, 0, "on");
      EXPECT_EQ(peer.server.stream(261)->received, "on") << c.story;
    }
  }
}

// The judgement follows the packet: a later frame is judged as it would meet what the earlier ones
// left, so what an honest peer packs together is taken.
TEST(ShortNumbersUnderSm4, TakesWhatAnHonestPeerPacksIntoOnePacket) {
  ScriptedPeer peer({}, kSM4G);
  peer.SendData(257, 0, "abc");
  peer.SendData(265, 0, "gone");
  peer.server.CloseStream(265);
  peer.packet_number_bytes = 1;
  const uint64_t undecryptable =
      peer.server.connection()->GetStats().undecryptable_packets_received;

  const QuicStreamFrame opens(261, false, 0, "abc");
  const QuicStreamFrame follows(261, true, 3, "def");
  const QuicStreamFrame again(257, false, 0, "abc");
  const QuicStreamFrame more(257, false, 3, "d");
  const QuicStreamFrame fin_only(257, true, 4, "");
  const QuicStreamFrame opens_to_reset(263, false, 0, "ab");
  const QuicRstStreamFrame reset(263, QUIC_STREAM_CANCELLED, 2);
  const QuicStreamFrame late(265, true, 0, "gone");
  const QuicStreamFrame half_window(267, false, kWindow / 2 - 20, "x");
  const QuicStreamFrame other_half_window(269, false, kWindow / 2 - 20, "x");
  const std::string hello = Framed(Message(100));
  const QuicStreamFrame handshake(kCryptoStreamId, false, 0, hello);
  const QuicStreamFrame channel(7, false, 0, "chan");
  const QuicStreamFrame channel_more(7, false, 4, "nel");
  // Far above the peer's largest stream, as a peer that numbers its streams freely may open them.
  const QuicStreamFrame at_reach(1269, false, 0, "far");
  const QuicStreamFrame beyond_former_reach(1271, false, 0, "further");
  const std::vector<QuicFrame> kPackets[] = {
      {QuicFrame(&opens), QuicFrame(&follows)},
      {QuicFrame(&again), QuicFrame(&more), QuicFrame(&fin_only)},
      {QuicFrame(&opens_to_reset), QuicFrame(&reset)},
      {QuicFrame(&late)},
      {QuicFrame(&half_window), QuicFrame(&other_half_window)},
      {QuicFrame(&handshake)},
      {QuicFrame(&channel), QuicFrame(&channel_more)},
      {QuicFrame(&at_reach), QuicFrame(&beyond_former_reach)},
  };
  for (const auto& frames : kPackets) peer.SendFrames(frames);

  EXPECT_TRUE(peer.server.connection()->connected());
  EXPECT_EQ(peer.server.connection()->GetStats().undecryptable_packets_received, undecryptable);
  EXPECT_EQ(peer.server.stream(261)->received, "abcdef");
  EXPECT_EQ(peer.server.stream(257)->received, "abcd");
  EXPECT_EQ(peer.server.stream(7)->received, "channel");
  EXPECT_EQ(peer.server.messages.size(), 1u);
  EXPECT_TRUE(peer.server.IsClosedStream(263));
  EXPECT_EQ(peer.server.stream(1271)->received, "further");
}

// The peer may open any fixed channel and any stream of its own within its reach and the limit of
// open streams, and the session opens it whatever the length of the number. A judge that refused
// such a stream would drop every copy an honest peer sent again. A stream beyond the limit is
// refused by a reset and closed alike; one beyond the peer's reach, or of our parity, only by the
// handler, since a packet opened with a wrong number brings such ids.
TEST(ShortNumbersUnderSm4, OpensWhateverStreamAWholeNumberWouldOpen) {
  const struct {
    const char* story;
    QuicStreamId id;
    bool opens;
    bool refused_by_judge;
  } kCases[] = {
      {"a fixed channel", 9, true, false},
      {"within the reach and the limit", 281, true, false},
      {"beyond the limit of open streams", 283, false, false},
      {"of our own parity", 258, false, true},
      {"far beyond the peer's largest", 20'001, false, true},
  };
  for (const auto& c : kCases) {
    for (const size_t number_bytes : {4, 1}) {
      ScriptedPeer peer({}, kSM4G);
      peer.server.set_max_open_streams(2);
      // Eleven of the twelve that the margin allows, the last of them for a reset to close.
      for (QuicStreamId id = 257; id < 279; id += 2) peer.SendData(id, 0, "a");
      if (c.id == 283) peer.SendData(281, 0, "a");
      peer.TakeFrames();
      const uint64_t undecryptable =
          peer.server.connection()->GetStats().undecryptable_packets_received;
      peer.packet_number_bytes = number_bytes;
      const QuicStreamFrame opens(c.id, false, 0, "new");
      const QuicStreamFrame follows(c.id, true, 3, "er");
      const QuicRstStreamFrame reset(277, QUIC_STREAM_CANCELLED, 1);
      const QuicFrame frames[] = {QuicFrame(&opens), QuicFrame(&follows), QuicFrame(&reset)};
      peer.SendFrames(frames);
      const std::string where = std::string(c.story) + ", " + std::to_string(number_bytes);
      ASSERT_TRUE(peer.server.connection()->connected()) << where;
      const bool judged_away = c.refused_by_judge && number_bytes == 1;
      EXPECT_EQ(peer.server.connection()->GetStats().undecryptable_packets_received,
                undecryptable + judged_away)
          << where;
      EXPECT_EQ(peer.server.ExistStream(c.id), c.opens) << where;
      if (c.opens) {
        EXPECT_EQ(peer.server.stream(c.id)->received, "newer") << where;
      }
      if (!c.opens && !judged_away) {
        EXPECT_THAT(peer.TakeFrames(),
                    testing::Contains(std::string("RST ") + std::to_string(c.id) + " at 0 code 6"))
            << where;
      }
      EXPECT_NE(peer.server.IsClosedStream(277), judged_away) << where;
    }
  }
}

// Copies of a peer that writes one-byte numbers, sent again 300 packets later from its address
// and from another, change nothing of a session with data read, data waiting behind a gap, a fixed
// channel and a stream closed here.
TEST(ShortNumbersUnderSm4, CopiesSentAgainLaterLeaveTheSessionAsItWas) {
  constexpr size_t kCaptured = 5000;
  constexpr size_t kLater = 300;
  const IPEndPoint kPeerAddress = SimulatedLink::Address(IS_CLIENT);
  const IPEndPoint kElsewhere({127, 0, 0, 9}, 9);
  ScriptedPeer peer({}, kSM4G);
  peer.packet_number_bytes = 1;
  peer.server.stream(259)->reads = false;
  peer.SendData(259, 100, "waiting");
  peer.SendData(7, 0, "channel");
  peer.SendData(263, 0, "gone");
  peer.server.CloseStream(263);

  std::vector<std::string> captured;
  std::string sent;
  for (size_t i = 0; i < kCaptured + kLater; ++i) {
    peer.capture = i < kCaptured ? &captured : nullptr;
    QuicStopWaitingFrame stop_waiting;
    stop_waiting.least_unacked = peer.next_packet_number();
    const std::string chunk = "d" + std::to_string(i) + ";";
    const QuicStreamFrame frame(257, false, sent.size(), chunk);
    const QuicFrame frames[] = {QuicFrame(&stop_waiting), QuicFrame(&frame)};
    peer.SendFrames(frames);
    sent += chunk;
  }
  peer.capture = nullptr;
  QuicConnection& connection = *peer.server.connection();
  ASSERT_TRUE(connection.connected());
  ASSERT_EQ(connection.GetStats().undecryptable_packets_received, 0u);
  ASSERT_TRUE(peer.server.stream(257)->received == sent);
  const QuicConnectionStats before = connection.GetStats();
  const QuicPacketNumber last = peer.next_packet_number() - 1;
  const size_t open_streams = peer.server.GetNumOpenStreams();

  for (const IPEndPoint& source : {kPeerAddress, kElsewhere}) {
    for (const std::string& datagram : captured) peer.link.Deliver(IS_SERVER, datagram, source);
  }
  ASSERT_TRUE(connection.connected());
  const QuicConnectionStats& after = connection.GetStats();
  const uint64_t undecryptable =
      after.undecryptable_packets_received - before.undecryptable_packets_received;
  EXPECT_GT(undecryptable, kCaptured / 2);
  EXPECT_EQ(undecryptable + after.packets_dropped - before.packets_dropped, 2 * kCaptured);
  EXPECT_EQ(connection.peer_address(), kPeerAddress);
  EXPECT_EQ(connection.get_last_recv_packet_number(), last);
  EXPECT_EQ(peer.server.GetNumOpenStreams(), open_streams);
  EXPECT_TRUE(peer.server.stream(257)->received == sent);
  EXPECT_EQ(peer.server.stream(259)->sequencer()->num_bytes_buffered(), 7u);
  EXPECT_EQ(peer.server.stream(7)->received, "channel");

  peer.SendData(257, sent.size(), "end");
  EXPECT_TRUE(peer.server.stream(257)->received == sent + "end");
}

TEST_F(SessionTest, QueuesBeyondTheStreamWindowAndSendsOneBlockedFrame) {
  TestStream* stream = server.stream(5);
  Exhaust(stream->flow_controller(), 40);
  stream->WriteOrBufferData(std::string(100, 'x'), false, nullptr);
  stream->WriteOrBufferData("tail", true, nullptr);
  stream->OnCanWrite();
  EXPECT_THAT(TakeFrames(), ElementsAre("STREAM 5 at 0 +40", "BLOCKED 5"));
  EXPECT_FALSE(server.WillingAndAbleToWrite());

  Send(QuicWindowUpdateFrame{5, kWindow + 62});
  EXPECT_THAT(TakeFrames(), ElementsAre("STREAM 5 at 40 +60", "STREAM 5 at 100 +2", "BLOCKED 5"));
  Send(QuicWindowUpdateFrame{5, kWindow + 100});
  EXPECT_THAT(TakeFrames(), ElementsAre("STREAM 5 at 102 +2 FIN"));
  EXPECT_FALSE(stream->HasBufferedData());

  const iovec nothing = {};
  EXPECT_FALSE(stream->WritevData(&nothing, 1, true, nullptr).fin_consumed);
  EXPECT_EQ(server.error(), QUIC_WRITE_CLOSED_STREAM);
  Send(QuicConnectionCloseFrame{QUIC_PEER_GOING_AWAY, ""});
  EXPECT_EQ(server.error(), QUIC_WRITE_CLOSED_STREAM);
  EXPECT_FALSE(server.ExistStream(5));
}

TEST_F(SessionTest, AnExhaustedConnectionWindowHoldsDataStreamsAndResumesThemByPriority) {
  Exhaust(server.flow_controller());
  server.stream(9)->priority = 3;
  for (QuicStreamId id : {5, 7, 9}) server.stream(id)->WriteOrBufferData("data", false, nullptr);
  server.stream(11)->WriteOrBufferData("", true, nullptr);
  server.GetCryptoStream()->SendHandshakeMessage(*CryptoFramer::ParseMessage(Message(300)));
  server.OnCanWrite();
  EXPECT_THAT(TakeFrames(),
              ElementsAre("BLOCKED 0", "STREAM 11 at 0 +0 FIN", "STREAM 1 at 0 +302"));

  Send(QuicWindowUpdateFrame{0, 2 * kWindow});
  EXPECT_THAT(TakeFrames(),
              ElementsAre("STREAM 9 at 0 +4", "STREAM 5 at 0 +4", "STREAM 7 at 0 +4"));
}

TEST_F(SessionTest, SendingBeyondTheWindowClosesTheConnection) {
  server.flow_controller()->AddBytesSent(kWindow + 1);
  EXPECT_THAT(TakeFrames(), ElementsAre("CLOSE 63"));
  EXPECT_EQ(server.flow_controller()->SendWindowSize(), 0u);
}

TEST_F(SessionTest, SurvivesAWriteErrorOnTheFinOfADrainingStream) {
  TestStream* stream = server.stream(5);
  SendData(5, 0, "request", true);
  link.FailWrites(IS_SERVER, ENETUNREACH);
  stream->WriteOrBufferData("reply", true, nullptr);
  EXPECT_EQ(server.error(), QUIC_PACKET_WRITE_ERROR);
  EXPECT_FALSE(server.ExistStream(5));
}

TEST_F(SessionTest, AWriteErrorAmidQueuedDataKeepsItsCause) {
  TestStream* stream = server.stream(5);
  Exhaust(stream->flow_controller());
  stream->WriteOrBufferData("first", false, nullptr);
  stream->WriteOrBufferData("second", false, nullptr);
  link.FailWrites(IS_SERVER, ENETUNREACH);
  stream->UpdateSendWindowOffset(2 * kWindow);
  EXPECT_EQ(server.error(), QUIC_PACKET_WRITE_ERROR);
  EXPECT_FALSE(server.ExistStream(5));
}

TEST(SessionWindows, OptionsRaiseTheWindowsAndTurnOnAutoTuning) {
  QuicConfig config;
  config.SetMaxStreamsPerConnection(200, 200);
  config.SetInitialSessionFlowControlWindowToSend(kWindow * 3 / 2);
  config.SetInitialReceivedConnectionOptions({kIFW6, kAFCW});
  ScriptedPeer peer(config);
  QuicFlowController* earlier = peer.server.stream(5)->flow_controller();
  peer.server.OnConfigNegotiated();
  for (QuicFlowController* stream : {earlier, peer.server.stream(7)->flow_controller()}) {
    EXPECT_EQ(stream->receive_window_size(), 65536u);
    EXPECT_TRUE(stream->auto_tune_receive_window());
  }
  EXPECT_EQ(peer.server.flow_controller()->receive_window_size(), 98304u);
  EXPECT_EQ(peer.server.max_open_streams(), 220u);
}

TEST_F(SessionTest, AutoTuningDoublesAWindowUpToItsLimitWhileUpdatesComeFast) {
  server.stream(5)->WriteOrBufferData("a round trip of 20 ms", false, nullptr);
  link.RunFor(Ms(20));
  QuicAckFrame ack;
  ack.largest_observed = 1;
  ack.delta_time_largest_observed = {};
  ack.entropy_hash = sent_entropy();
  Send(ack);
  server.EnableAutoTuneReceiveWindow();

  const auto consume_window = [](QuicFlowController* controller, int times) {
    while (times-- > 0) controller->AddBytesConsumed(controller->receive_window_size());
    return controller->receive_window_size();
  };
  QuicFlowController* stream = server.stream(5)->flow_controller();
  EXPECT_EQ(consume_window(stream, 1), kWindow);
  link.RunFor(Ms(40));
  EXPECT_EQ(consume_window(stream, 1), kWindow);
  link.RunFor(Ms(39));
  EXPECT_EQ(consume_window(stream, 1), 2 * kWindow);
  EXPECT_EQ(consume_window(stream, 12), 16u << 20);
  EXPECT_EQ(consume_window(server.flow_controller(), 14), 24u << 20);
  server.flow_controller()->SetReceiveWindowSizeLimit(1 << 30);
  EXPECT_EQ(consume_window(server.flow_controller(), 8), 1u << 30);
}

TEST_F(SessionTest, TakesThePeersWindowUnlessItIsBelowOurOwn) {
  Exhaust(server.stream(5)->flow_controller());
  server.stream(5)->WriteOrBufferData("data", false, nullptr);
  server.OnNewStreamFlowControlWindow(2 * kWindow);
  server.OnNewStreamFlowControlWindow(kWindow - 1);
  EXPECT_THAT(TakeFrames(), ElementsAre("BLOCKED 5", "STREAM 5 at 0 +4", "CLOSE 64"));
}

TEST_F(SessionTest, DeliversEachHandshakeMessageAsItForms) {
  // The frames end inside a length, behind three messages, and more than a buffer further on.
  const std::string bytes = Framed(Message(200)) + Framed("") + Framed(Message(16)) +
                            Framed(Message(100)) + Framed(Message(1497)) + Framed(Message(600));
  const std::pair<size_t, size_t> kEndsAndMessages[] = {
      {1, 0}, {201, 0}, {330, 3}, {1500, 3}, {bytes.size(), 5}};
  size_t offset = 0;
  for (const auto& [end, messages] : kEndsAndMessages) {
    SendData(kCryptoStreamId, offset, bytes.substr(offset, end - offset));
    offset = end;
    EXPECT_EQ(server.messages.size(), messages) << end;
  }
  EXPECT_EQ(server.messages.at(3).size(), 1497u);
  EXPECT_EQ(server.flow_controller()->highest_received_byte_offset(), 0u);
}

TEST_F(SessionTest, AHandshakeMessageOf1498BytesIsNeverCompleted) {
  const std::string bytes = Framed(Message(1498)) + Framed(Message(16));
  SendData(kCryptoStreamId, 0, bytes.substr(0, 1000));
  SendData(kCryptoStreamId, 1000, bytes.substr(1000));
  EXPECT_THAT(server.messages, IsEmpty());
  EXPECT_TRUE(server.connection()->connected());
}

TEST(HostilePeer, EndsInAResetOrAClose) {
  using Peer = ScriptedPeer;
  const auto reset = [](QuicStreamId id, uint64_t offset) {
    return QuicRstStreamFrame(id, QUIC_STREAM_CANCELLED, offset);
  };
  const auto close_locally = [](Peer& p, QuicStreamId id) {
    p.SendData(id, 0, "x");
    p.server.CloseStream(id);
    p.TakeFrames();
  };
  const auto hello = [](Peer& p, const std::string& piece) {
    p.SendData(kCryptoStreamId, 0, Framed(piece) + Framed(Message(16)));
  };
  const struct {
    const char* name;
    std::function<void(Peer&)> attack;
    const char* answer;
  } kCases[] = {
      {"wrapping offset", [](Peer& p) { p.SendData(5, kLastOffset - 1, "abcd"); }, "CLOSE 59"},
      {"wrapping FIN of a closed stream",
       [&](Peer& p) { close_locally(p, 5), p.SendData(5, kLastOffset - 1, "abcd", true); },
       "CLOSE 59"},
      {"reset beyond the window", [&](Peer& p) { p.Send(reset(5, kWindow + 1)); }, "CLOSE 59"},
      {"reset that wraps the connection's count",
       [&](Peer& p) { p.SendBulk(7, 100), close_locally(p, 5), p.Send(reset(5, kLastOffset)); },
       "CLOSE 59"},
      {"two streams beyond the connection's window",
       [](Peer& p) { p.SendData(5, 9000, "x"), p.SendData(7, 9000, "x"); }, "CLOSE 59"},
      {"overlap with the next frame",
       [](Peer& p) { p.SendData(5, 10, "0123456789"), p.SendData(5, 5, "012345"); }, "CLOSE 50"},
      {"overlap with the frame before",
       [](Peer& p) { p.SendData(5, 10, "0123456789"), p.SendData(5, 19, "01"); }, "CLOSE 50"},
      {"empty frame", [](Peer& p) { p.SendData(5, 0, ""); }, "CLOSE 50"},
      {"conflicting FINs",
       [](Peer& p) { p.SendData(5, 20, "", true), p.SendData(5, 24, "x", true); },
       "RST 5 at 0 code 2"},
      {"reset of the handshake stream", [&](Peer& p) { p.Send(reset(1, 0)); }, "CLOSE 17"},
      {"streams that never finish",
       [&](Peer& p) {
         // Eleven with the margin.
         p.server.set_max_open_streams(1);
         for (QuicStreamId id = 5; id < 29; id += 2) close_locally(p, id);
         p.SendData(29, 0, "x");
       },
       "CLOSE 66"},
      {"endless handshake value",
       [&](Peer& p) { hello(p, FromHex("43484c4f 0100 0000 01000000 ffffffff 00")); }, "CLOSE 31"},
      {"two messages behind one length", [&](Peer& p) { hello(p, Message(16) + Message(16)); },
       "CLOSE 31"},
      {"too many entries", [&](Peer& p) { hello(p, FromHex("43484c4f 8100 0000")); }, "CLOSE 30"},
  };
  for (const auto& c : kCases) {
    Peer peer;
    c.attack(peer);
    EXPECT_THAT(peer.TakeFrames(), ElementsAre(c.answer)) << c.name;
    EXPECT_THAT(peer.server.messages, IsEmpty()) << c.name;
  }
}

TEST_F(SessionTest, AnAckOfAnUnsentPacketClosesWithoutAnAnswer) {
  QuicAckFrame ack;
  ack.largest_observed = 5;
  Send(ack);
  EXPECT_EQ(server.error(), QUIC_INVALID_ACK_DATA);
  EXPECT_THAT(TakeFrames(), IsEmpty());
}

// A frame whose numbers lie at the edges that the session and the connection test.
std::string RandomFrame(ScriptedPeer& peer, test::FakeRandom& random) {
  const uint64_t kEdges[] = {0, 0, 0, 0, 0, 0, 8, kWindow - 4, 1ull << 63, kLastOffset - 7};
  const uint64_t number = kEdges[random.Below(std::size(kEdges))] + random.Below(8);
  const auto id = static_cast<QuicStreamId>(random.Below(8));
  const std::string data(1 + random.Below(3), static_cast<char>(random.Below(3)));
  const auto bytes = [&](const auto& frame) { return peer.Serialize(QuicFrame(&frame)); };
  switch (random.Below(8)) {
    case 0:
      return bytes(QuicRstStreamFrame(id, QUIC_STREAM_CANCELLED, number));
    case 1:
      return bytes(QuicWindowUpdateFrame{id, number});
    case 2: {
      QuicAckFrame ack;
      ack.largest_observed = 2 + random.Below(8);
      ack.entropy_hash = random.Below(2) ? 0 : peer.sent_entropy();
      if (random.Below(2)) ack.missing_packets.Add(1, ack.largest_observed);
      return bytes(ack);
    }
    case 3:
      return bytes(QuicStopWaitingFrame{0, 1});
    default:
      return bytes(QuicStreamFrame(id, random.Below(3) == 0, number, data));
  }
}

// One step of a hostile peer: the session may answer on one of its streams, then the peer sends
// a random frame, one in four with a byte changed. Returns what it sent.
std::string SendHostileStep(ScriptedPeer& peer, test::FakeRandom& random) {
  TestStream* stream = peer.server.stream(2 + random.Below(6));
  if (stream && !stream->write_side_closed()) {
    stream->WriteOrBufferData("answer", random.Below(4) == 0, nullptr);
  }
  std::string plaintext = RandomFrame(peer, random);
  if (random.Below(4) == 0) plaintext[random.Below(plaintext.size())] ^= random.Below(256);
  peer.SendPlaintext(plaintext);
  return plaintext;
}

TEST(HostilePeer, RandomAndMutatedFramesNeverCorruptTheConnectionWindow) {
  logging::SetMinLogLevel(logging::kFatal);
  test::FakeRandom random;
  for (int round = 0; round < 3000; ++round) {
    ScriptedPeer peer;
    peer.server.streams_read = round % 2;
    if (round % 3 == 0) peer.server.flow_controller()->SetFetchAheadFlagOn();
    for (int step = 0; step < 40 && peer.server.connection()->connected(); ++step) {
      const QuicFlowController* window = peer.server.flow_controller();
      ASSERT_LE(window->bytes_consumed(), window->highest_received_byte_offset()) << round;
      ASSERT_LE(window->highest_received_byte_offset(), window->bytes_consumed() + kWindow)
          << round;

      SendHostileStep(peer, random);
      peer.link.RunFor(Ms(random.Below(100)));
    }
  }
  logging::SetMinLogLevel(logging::kInfo);
}

// Under SM4 with one-byte numbers each of these packets is judged first: one that the session
// would close on is dropped as a packet that does not decrypt, so none of them closes.
TEST(HostilePeer, RandomFramesWithShortNumbersUnderSm4NeverClose) {
  logging::SetMinLogLevel(logging::kFatal);
  test::FakeRandom random;
  for (int round = 0; round < 1000; ++round) {
    ScriptedPeer peer({}, kSM4G);
    peer.packet_number_bytes = 1;
    peer.server.streams_read = round % 2;
    if (round % 3 == 0) peer.server.flow_controller()->SetFetchAheadFlagOn();
    if (round % 5 == 0) peer.server.set_gap_bytes_limit(200);
    for (int step = 0; step < 40; ++step) {
      const std::string plaintext = SendHostileStep(peer, random);
      // The handshake stream's reader refuses garbage that it reads with a code of its own, which
      // the judgement cannot foresee.
      const QuicErrorCode error = peer.server.error();
      if (error >= QUIC_CRYPTO_TAGS_OUT_OF_ORDER && error <= QUIC_CRYPTO_SERVER_CONFIG_EXPIRED) {
        break;
      }
      ASSERT_TRUE(peer.server.connection()->connected())
          << "round " << round << " step " << step << ": " << test::ToHex(plaintext) << ", "
          << QuicUtils::ErrorToString(peer.server.error());
      peer.link.RunFor(Ms(random.Below(100)));
    }
  }
  logging::SetMinLogLevel(logging::kInfo);
}

}  // namespace
}  // namespace net
