// What judging a crafted packet costs against taking it: 180 one-byte frames of one stream. The
// first half arrives from the far end down to the readable data, so that each frame must be joined
// to the ones before; each of the second half waits behind a gap, until the last finds no room
// left for what buffered frames may hold and is refused, so that the packet takes no window and
// can be sent again and again. Prints microseconds a packet, then what judging a one-frame packet
// that opens a stream costs in a session that keeps every skipped id it may, and in one that keeps
// none.

#include <chrono>
#include <cstdio>
#include <limits>
#include <string_view>
#include <vector>

#include "base/logging.h"
#include "net/quic/connection/judged_frames.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/session/quic_stream_sequencer.h"
#include "support/quic/simulated_link.h"
#include "support/quic/test_session.h"

namespace {

constexpr net::QuicStreamOffset kJoined = 90;
constexpr net::QuicStreamOffset kWaiting = 90;
// What a one-byte frame holds.
constexpr net::QuicByteCount kHeldSize = net::QuicStreamSequencer::HeldSize(1);
constexpr int kRounds = 2000;

std::vector<net::QuicStreamFrame> CraftedPacket() {
  std::vector<net::QuicStreamFrame> frames;
  for (net::QuicStreamOffset offset = kJoined; offset > 0; --offset) {
    frames.emplace_back(257, false, offset, "x");
  }
  for (net::QuicStreamOffset i = 0; i < kWaiting; ++i) {
    frames.emplace_back(257, false, kJoined + 2 + 2 * i, "x");
  }
  return frames;
}

// Stream 257 has its first byte, and buffered frames have room for all but the last frame of the
// packet. Frames of stream 259 fill the room that the connection's window gives, so that what is
// left is the room for early credit, which is set to that.
void Prepare(test::TestSession& session, size_t frames) {
  session.streams_read = false;
  // Only with fetch-ahead is there room for early credit to set.
  session.flow_controller()->SetFetchAheadFlagOn();
  session.OnStreamFrame(net::QuicStreamFrame(257, false, 0, "a"));
  session.set_gap_bytes_limit(0);
  const net::QuicByteCount window_room = session.HeldFramesLimit();
  session.set_gap_bytes_limit(std::numeric_limits<net::QuicByteCount>::max());
  for (net::QuicStreamOffset offset = 1; session.bytes_held_by_frames() < window_room;
       offset += 2) {
    session.OnStreamFrame(net::QuicStreamFrame(259, false, offset, "x"));
  }
  session.set_gap_bytes_limit(session.bytes_held_by_frames() - window_room + frames * kHeldSize -
                              1);
}

double MicrosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

// What judging a one-frame packet that opens the peer's next stream costs, in a session that keeps
// every id that the peer may skip, or none. The frame keeps and forgets no id.
double OpeningJudgeMicroseconds(bool skipped, size_t* kept) {
  test::SimulatedLink link;
  test::TestSession session(link.CreateConnection(net::IS_SERVER));
  session.OnStreamFrame(net::QuicStreamFrame(257, false, 0, "a"));
  net::QuicStreamId largest = session.LargestPeerStreamId();
  if (skipped) {
    while (session.FateOfNewStream(largest + 2) != net::QuicSession::NewStreamFate::kOutOfReach) {
      largest += 2;
    }
  } else {
    largest += 2;
  }
  session.OnStreamFrame(net::QuicStreamFrame(largest, false, 0, "a"));
  *kept = session.RememberedStreamIds();
  const net::QuicStreamFrame opens(largest + 2, false, 0, "x");
  net::JudgedFrames judged;
  constexpr int kOpenings = 20000;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kOpenings; ++round) {
    judged.Clear();
    if (!session.WouldAcceptStreamFrame(opens, &judged)) return -1;
  }
  return MicrosecondsSince(start) / kOpenings;
}

}  // namespace

int main() {
  logging::SetMinLogLevel(logging::kFatal);
  const std::vector<net::QuicStreamFrame> frames = CraftedPacket();

  test::SimulatedLink judging_link;
  test::TestSession judging(judging_link.CreateConnection(net::IS_SERVER));
  Prepare(judging, frames.size());
  net::JudgedFrames judged;
  size_t refused_at = 0;
  const auto judging_start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    judged.Clear();
    size_t frame = 0;
    while (frame < frames.size() && judging.WouldAcceptStreamFrame(frames[frame], &judged)) ++frame;
    refused_at = frame;
  }
  const double judge_us = MicrosecondsSince(judging_start) / kRounds;

  double take_us = 0;
  for (int round = 0; round < kRounds; ++round) {
    test::SimulatedLink link;
    test::TestSession taking(link.CreateConnection(net::IS_SERVER));
    Prepare(taking, frames.size());
    const auto start = std::chrono::steady_clock::now();
    for (size_t frame = 0; frame + 1 < frames.size(); ++frame) taking.OnStreamFrame(frames[frame]);
    take_us += MicrosecondsSince(start);
  }
  take_us /= kRounds;

  std::printf("judge %.1f us (%zu of %zu frames taken), take %.1f us\n", judge_us, refused_at,
              frames.size(), take_us);

  size_t kept_many = 0;
  size_t kept_none = 0;
  const double opening_many_us = OpeningJudgeMicroseconds(true, &kept_many);
  const double opening_none_us = OpeningJudgeMicroseconds(false, &kept_none);
  std::printf(
      "judge a frame that opens the next stream: %.3f us with %zu ids kept, %.3f us with %zu\n",
      opening_many_us, kept_many, opening_none_us, kept_none);
  return 0;
}
