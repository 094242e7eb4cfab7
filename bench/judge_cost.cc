// What judging a crafted packet costs against taking it: 180 one-byte frames of one stream. The
// first half arrives from the far end down to the readable data, so that each frame must be joined
// to the ones before; each of the second half waits behind a gap, until the last finds no room
// there and is refused, so that the packet takes no window and can be sent again and again. Prints
// microseconds a packet, then what judging a one-frame packet that opens a stream costs in a
// session that keeps every skipped id it may, and in one that keeps none.

#include <chrono>
#include <cstdio>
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
// What a one-byte frame takes of the room behind gaps.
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

// Stream 257 has its first byte, and room behind gaps for all but the last waiting frame. A
// judgement that gives back no room for the frames it joins counts the first half there too.
void Prepare(test::TestSession& session, bool joined_count) {
  session.streams_read = false;
  session.set_gap_bytes_limit((kWaiting - 1 + (joined_count ? kJoined - 1 : 0)) * kHeldSize);
  session.OnStreamFrame(net::QuicStreamFrame(257, false, 0, "a"));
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

// With an argument, the room behind gaps also holds the first half.
int main(int argc, char**) {
  logging::SetMinLogLevel(logging::kFatal);
  const bool joined_count = argc > 1;
  const std::vector<net::QuicStreamFrame> frames = CraftedPacket();

  test::SimulatedLink judging_link;
  test::TestSession judging(judging_link.CreateConnection(net::IS_SERVER));
  Prepare(judging, joined_count);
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
    Prepare(taking, joined_count);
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
