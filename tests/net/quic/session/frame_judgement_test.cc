// The judgement of a packet that may be a misread copy, held against the handlers themselves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/logging.h"
#include "net/quic/crypto/crypto_handshake_message.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/session/held_frames_total.h"
#include "net/quic/session/scripted_peer.h"
#include "support/allocations/allocation_counter.h"
#include "support/quic/fake_random.h"
#include "support/quic/lowered_held_total.h"

namespace net {
namespace {

using test::LoweredHeldTotal;
using test::ScriptedPeer;

constexpr size_t kWindow = 16384;
constexpr uint64_t kLastOffset = std::numeric_limits<uint64_t>::max();

// The refusals that only the judgement makes: for each, the handler takes the frame.
bool IsJudgementsOwn(JudgedRefusal refusal) {
  return refusal != JudgedRefusal::kNone && refusal != JudgedRefusal::kByItsHandler;
}

const char* Name(JudgedRefusal refusal) {
  switch (refusal) {
    case JudgedRefusal::kNone:
      return "taken";
    case JudgedRefusal::kByItsHandler:
      return "refused as its handler would";
    case JudgedRefusal::kPastFinalOffset:
      return "past a final offset";
    case JudgedRefusal::kEndBelowHighest:
      return "end below the highest offset";
    case JudgedRefusal::kSecondFinalOffset:
      return "a second final offset";
    case JudgedRefusal::kStreamOutOfReach:
      return "a stream out of the peer's reach";
    case JudgedRefusal::kLimitAfterAClose:
      return "beyond the limit after a close";
    case JudgedRefusal::kAfterAWokenWriter:
      return "after a writer was woken";
    case JudgedRefusal::kMayLeaveTooManyEnds:
      return "may leave too many ends awaited";
    case JudgedRefusal::kWriteAfterCloses:
      return "the write after the packet closes";
    case JudgedRefusal::kMeetsEarlierFrame:
      return "meets an earlier frame";
    case JudgedRefusal::kAfterItsEnd:
      return "after its end";
    case JudgedRefusal::kSecondAck:
      return "a second ack";
    case JudgedRefusal::kCreditWithinPacket:
      return "credit within the packet";
    case JudgedRefusal::kWaitsForSocket:
      return "resets a stream that waits for a socket";
    case JudgedRefusal::kEndMayPassHeldBound:
      return "an end that a window lets out, or the peer's end, may pass the bound on held frames";
    case JudgedRefusal::kPastHeldTotal:
      return "resets a stream past the process's total on held frames";
    case JudgedRefusal::kRedundancyRevivesNothing:
      return "redundancy that revives nothing";
  }
  return "?";
}

constexpr size_t kLongest = 64;

// Frames point into this.
std::string_view Bytes(size_t length) {
  static const std::string kBytes(kLongest, 'd');
  return std::string_view(kBytes).substr(0, length);
}

using JudgedFrame = std::variant<QuicStreamFrame, QuicRstStreamFrame, QuicWindowUpdateFrame,
                                 QuicPingFrame, QuicBlockedFrame, QuicGoAwayFrame>;

// A hello of `size` bytes as the handshake stream carries it, behind its length.
std::string HandshakeMessage(size_t size) {
  CryptoHandshakeMessage message;
  message.set_tag(kCHLO);
  message.set_minimum_size(size);
  const std::string body(message.GetSerialized()->AsStringPiece());
  return std::string{static_cast<char>(body.size()), static_cast<char>(body.size() >> 8)} + body;
}

std::string Describe(const std::vector<JudgedFrame>& frames) {
  std::string text;
  for (const JudgedFrame& frame : frames) {
    if (const auto* stream = std::get_if<QuicStreamFrame>(&frame)) {
      text += "STREAM " + std::to_string(stream->stream_id) + " at " +
              std::to_string(stream->offset) + " +" + std::to_string(stream->data.size()) +
              (stream->fin ? " FIN; " : "; ");
    } else if (const auto* reset = std::get_if<QuicRstStreamFrame>(&frame)) {
      text += "RST " + std::to_string(reset->stream_id) + " at " +
              std::to_string(reset->byte_offset) + "; ";
    } else if (const auto* update = std::get_if<QuicWindowUpdateFrame>(&frame)) {
      text += "WINDOW " + std::to_string(update->stream_id) + "; ";
    } else if (const auto* blocked = std::get_if<QuicBlockedFrame>(&frame)) {
      text += "BLOCKED " + std::to_string(blocked->stream_id) + "; ";
    } else if (std::holds_alternative<QuicGoAwayFrame>(frame)) {
      text += "GOAWAY; ";
    } else {
      text += "PING; ";
    }
  }
  return text;
}

// The states of a session that the judgement must follow a packet's frames through, counted over
// the sessions that a run sets up.
struct StatesReached {
  int blocked_writers = 0;
  int readers_gone_before_the_end = 0;
  int announced = 0;
  int skipped_ids_full = 0;
  int window_near_its_edge = 0;
  int ends_awaited_past_the_limit = 0;
  // Packets taken whose window let a held-back writer go on.
  int writers_woken = 0;
  // Packets whose window for the connection let the writers that it held back go on, and of those
  // the ones after which a writer whose reader is gone ends its stream, one end awaited too many.
  int connection_windows_for_writers = 0;
  int connection_windows_for_an_end_too_many = 0;
};

// A session in a random state: streams read or not, fetch-ahead, a small room behind gaps, data
// in order and behind gaps, streams closed here and by the peer, readers that gave up before the
// end, writers held back by the peer's window, streams announced, skipped ids as many as are kept,
// and the connection's window near its edge.
class RandomSession {
 public:
  explicit RandomSession(uint64_t seed) : random_(seed), peer_({}, kSM4G) {
    peer_.server.streams_read = random_.Below(2) == 0;
    if (random_.Below(2) == 0) peer_.server.flow_controller()->SetFetchAheadFlagOn();
    // Few streams may be open, so that the peer's reach and the limit are within a packet's ids.
    if (random_.Below(3) != 0) peer_.server.set_max_open_streams(1 + random_.Below(3));
    const bool tight = random_.Below(2) == 0;
    if (tight) peer_.server.set_gap_bytes_limit(130 * (1 + random_.Below(6)));
    // Without fetch-ahead there is no room for early credit: frames on a fixed channel that nothing
    // reads take the bound but for a little room.
    if (tight && !peer_.server.flow_controller()->EnabledFetchAhead()) {
      FillHeldFramesBut(130 * (1 + random_.Below(6)));
    }
    const int steps = static_cast<int>(random_.Below(8));
    for (int step = 0; step < steps && connected(); ++step) Prepare();
    // Often with no room left behind gaps but what a gap filled gives back.
    if (tight && random_.Below(2) == 0) {
      peer_.server.set_gap_bytes_limit(peer_.server.bytes_credited_unread() + random_.Below(2));
    }
    // Streams closed here count against the ends awaited only as a packet is taken: a session that
    // its set-up left beyond the limit closes now if the connection may write, as after any packet,
    // and otherwise on the next frame that the handlers see.
    if (connected()) peer_.Send(QuicPingFrame{});
    // Sometimes a few more closed here before their ends, which may leave more ends awaited than
    // allowed until the next packet is taken.
    if (random_.Below(3) == 0) {
      const QuicStreamId largest = peer_.server.LargestPeerStreamId();
      for (QuicStreamId id = largest; id + 8 > largest && id > 256 && connected(); id -= 2) {
        if (peer_.server.ExistStream(id)) peer_.server.CloseStream(id);
      }
      peer_.TakeFrames();
    }
  }
  // Frames one byte apart on a fixed channel that nothing reads, until the bound on what buffered
  // frames hold has no more than `room` left.
  void FillHeldFramesBut(QuicByteCount room) {
    constexpr QuicStreamId kFilled = 5;
    const QuicByteCount each = QuicStreamSequencer::HeldSize(1);
    ReliableQuicStream* const stream = peer_.server.GetStream(kFilled);
    static_cast<test::TestStream*>(stream)->reads = false;
    for (QuicStreamOffset offset = 1;
         peer_.server.bytes_held_by_frames() + room + each <= peer_.server.HeldFramesLimit();
         offset += 2) {
      peer_.server.OnStreamFrame(QuicStreamFrame(kFilled, false, offset, "x"));
    }
  }

  // The writers that the set-up held back that are still blocked.
  size_t BlockedWriters() {
    return std::count_if(prepared_writers_.begin(), prepared_writers_.end(), [&](QuicStreamId id) {
      test::TestStream* stream = TestStreamOf(id);
      return stream && stream->flow_controller()->IsBlocked();
    });
  }

  // Adds the states that the set-up left to `reached`.
  void Count(StatesReached* reached) {
    if (!connected()) return;
    const auto any = [&](const std::vector<QuicStreamId>& ids, auto holds) {
      return std::any_of(ids.begin(), ids.end(), [&](QuicStreamId id) {
        test::TestStream* stream = TestStreamOf(id);
        return stream && holds(*stream);
      });
    };
    reached->blocked_writers += any(prepared_writers_, [](test::TestStream& stream) {
      return stream.flow_controller()->IsBlocked() && stream.HasBufferedData();
    });
    reached->readers_gone_before_the_end += any(prepared_readers_, [](test::TestStream& stream) {
      return stream.read_side_closed() && !stream.HasFinalReceivedByteOffset();
    });
    const StreamIdBook& ids = peer_.server.stream_ids();
    reached->announced += std::any_of(prepared_announced_.begin(), prepared_announced_.end(),
                                      [&](QuicStreamId id) { return ids.IsAnnounced(id); });
    reached->skipped_ids_full += ids.RememberedIds() >= peer_.server.max_peer_streams();
    const QuicFlowController& connection = *peer_.server.flow_controller();
    reached->window_near_its_edge +=
        connection.receive_window_offset() - connection.highest_received_byte_offset() <= 256;
    JudgedFrames nothing;
    reached->ends_awaited_past_the_limit += !peer_.server.WouldAcceptPacket(&nothing);
  }

  // Adds to `reached` whether the packet's window for the connection lets the writers that it held
  // back go on.
  void CountConnectionWindows(const std::vector<JudgedFrame>& frames, StatesReached* reached) {
    const bool lets_go_on =
        std::any_of(frames.begin(), frames.end(), [&](const JudgedFrame& frame) {
          const auto* update = std::get_if<QuicWindowUpdateFrame>(&frame);
          return update && update->stream_id == kConnectionLevelId &&
                 peer_.server.flow_controller()->UnblocksSending(update->byte_offset);
        });
    if (!lets_go_on) return;
    ++reached->connection_windows_for_writers;
    JudgedFrames one_more;
    one_more.awaited_ends_added = 1;
    if (peer_.server.WouldAcceptPacket(&one_more)) return;
    reached->connection_windows_for_an_end_too_many += std::any_of(
        held_by_the_connection_.begin(), held_by_the_connection_.end(), [&](QuicStreamId id) {
          test::TestStream* stream = TestStreamOf(id);
          return stream && stream->read_side_closed() && stream->MayWriteItsEnd() &&
                 !stream->HasFinalReceivedByteOffset();
        });
  }

  bool connected() { return peer_.server.connection()->connected(); }
  ScriptedPeer& peer() { return peer_; }
  test::FakeRandom& random() { return random_; }

  // A packet of frames at the edges: several for one stream, filling and opening gaps.
  std::vector<JudgedFrame> RandomPacket() {
    std::vector<JudgedFrame> frames;
    const size_t count = 1 + random_.Below(6);
    while (frames.size() < count) {
      const QuicStreamId id = RandomId();
      switch (random_.Below(10)) {
        case 8:
        case 9:
          if (std::optional<QuicStreamFrame> filler = GapFiller(id, frames)) {
            frames.push_back(*filler);
          }
          break;
        case 7:
          if (std::optional<QuicStreamFrame> end = EndAtHighest(id)) frames.push_back(*end);
          break;
        case 6:
          // Up to a few bytes short of the connection's window, so that an earlier frame that
          // counts against it, taken or given back, may push it past.
          if (std::optional<QuicStreamFrame> fills = UpToTheWindowsEdge(id)) {
            frames.push_back(*fills);
          }
          break;
        case 0:
          frames.emplace_back(QuicRstStreamFrame(id, QUIC_STREAM_CANCELLED, RandomOffset()));
          break;
        case 1: {
          // Often for a writer that the set-up held back at its first window, a little past it,
          // which lets it write some or all of what it has left, and then often a frame that opens
          // the peer's next stream, which the room that the writer's end may free lets open.
          if (!prepared_writers_.empty() && random_.Below(2) == 0) {
            frames.emplace_back(
                QuicWindowUpdateFrame{prepared_writers_[random_.Below(prepared_writers_.size())],
                                      kWindow + 1 + random_.Below(4)});
            if (random_.Below(2) == 0) {
              frames.emplace_back(QuicStreamFrame(NextPeerStream(1), false, 0, RandomData()));
            }
          } else {
            frames.emplace_back(QuicWindowUpdateFrame{id, RandomOffset()});
          }
          break;
        }
        case 2:
          switch (random_.Below(4)) {
            case 0:
              frames.emplace_back(QuicBlockedFrame{id});
              break;
            case 1:
              frames.emplace_back(QuicGoAwayFrame{QUIC_PEER_GOING_AWAY, id, "away"});
              break;
            default:
              frames.emplace_back(QuicPingFrame{});
              break;
          }
          break;
        default: {
          // Often for a reader that gave up, whose bytes go back to the connection's window.
          const QuicStreamId to = !prepared_readers_.empty() && random_.Below(3) == 0
                                      ? prepared_readers_[random_.Below(prepared_readers_.size())]
                                      : id;
          frames.emplace_back(
              QuicStreamFrame(to, random_.Below(4) == 0, RandomOffset(), RandomData()));
          break;
        }
      }
    }
    // Often a window for the connection, anywhere among them, for the writers that it held back.
    if (!held_by_the_connection_.empty() && random_.Below(3) != 0) {
      const QuicWindowUpdateFrame update{
          kConnectionLevelId, random_.Below(2) == 0 ? uint64_t{1} << 40 : RandomOffset()};
      frames.insert(frames.begin() + static_cast<std::ptrdiff_t>(random_.Below(frames.size() + 1)),
                    update);
    }
    return frames;
  }

 private:
  void Prepare() {
    const QuicStreamId id = RandomId();
    switch (random_.Below(15)) {
      case 13:
      case 14:
        // A writer that the connection's window holds back, with its end or without, its reader
        // gone or listening.
        if (test::TestStream* stream = OpenStreamFor(id)) {
          QuicFlowController& connection = *peer_.server.flow_controller();
          connection.AddBytesSent(connection.SendWindowSize());
          if (!stream->write_side_closed()) {
            stream->WriteOrBufferData(Bytes(1 + random_.Below(3)), random_.Below(4) != 0, nullptr);
          }
          if (random_.Below(4) != 0) stream->CloseReadSide();
          held_by_the_connection_.push_back(stream->id());
          // Often with as many ends awaited as may be, so that its end would be one too many.
          for (int n = 0; n < 8 && random_.Below(8) != 0 && connected(); ++n) {
            JudgedFrames one_more;
            one_more.awaited_ends_added = 1;
            if (!peer_.server.WouldAcceptPacket(&one_more)) break;
            const QuicStreamId next = NextPeerStream(1);
            peer_.SendData(next, 0, "open");
            if (!peer_.server.ExistStream(next)) break;
            peer_.server.CloseStream(next);
          }
        }
        break;
      case 8:
        // A reader that gives up before the end.
        if (test::TestStream* stream = OpenStreamFor(id)) {
          stream->CloseReadSide();
          prepared_readers_.push_back(stream->id());
        }
        break;
      case 9:
        // A writer that the peer's window holds back, with its end or without.
        if (test::TestStream* stream = OpenStreamFor(id)) {
          stream->flow_controller()->AddBytesSent(stream->flow_controller()->SendWindowSize());
          if (!stream->write_side_closed()) {
            stream->WriteOrBufferData(Bytes(1 + random_.Below(3)), random_.Below(3) != 0, nullptr);
          }
          // With its reader gone too, or its peer's end arrived, its writer's end closes it.
          if (random_.Below(3) == 0) {
            stream->CloseReadSide();
          } else if (random_.Below(2) == 0) {
            peer_.SendData(stream->id(), stream->flow_controller()->highest_received_byte_offset(),
                           RandomData(), /*fin=*/true);
          }
          prepared_writers_.push_back(stream->id());
        }
        break;
      case 10:
        if (peer_.server.AnnouncePeerStream(id)) prepared_announced_.push_back(id);
        break;
      case 11:
        // As many skipped ids as the session keeps, or one more.
        peer_.SendData(NextPeerStream(peer_.server.max_open_streams() + random_.Below(2)), 0,
                       RandomData());
        break;
      case 12: {
        // Unread data that leaves a few bytes of the connection's window.
        const QuicStreamId unread = NextPeerStream(1);
        test::TestStream* stream = peer_.server.stream(unread);
        if (!stream) break;
        stream->reads = false;
        const QuicFlowController& connection = *peer_.server.flow_controller();
        const QuicByteCount left =
            connection.receive_window_offset() - connection.highest_received_byte_offset();
        const QuicByteCount kept = 1 + random_.Below(random_.Below(2) == 0 ? 60 : 200);
        if (left > kept) peer_.SendBulk(unread, std::min<QuicByteCount>(left - kept, kWindow - 1));
        break;
      }
      case 7:
        // Streams in order up to the limit or past it, or beyond the reach and back.
        for (uint64_t n = 4 + random_.Below(14); n > 0 && connected(); --n) {
          peer_.SendData(random_.Below(3) == 0 ? RandomId() : NextPeerStream(1), 0, RandomData(),
                         random_.Below(3) == 0);
        }
        break;
      case 0:
        if (id != kCryptoStreamId && peer_.server.ExistStream(id)) peer_.server.CloseStream(id);
        break;
      case 2:
        // A final offset behind a gap, then data past it, which the handlers keep.
        peer_.SendData(id, 1 + random_.Below(4), RandomData(), true);
        peer_.SendData(id, 8 + random_.Below(4), Bytes(1 + random_.Below(2)));
        break;
      case 1:
        if (TestStreamOf(id)) TestStreamOf(id)->WriteOrBufferData("w", true, nullptr);
        break;
      default:
        peer_.SendData(id, RandomOffset(), RandomData(), random_.Below(5) == 0);
        break;
    }
    peer_.TakeFrames();
  }

  // A frame that fills the first gap of a stream, as the packet's earlier frames left it, or that
  // waits just behind it.
  std::optional<QuicStreamFrame> GapFiller(QuicStreamId id,
                                           const std::vector<JudgedFrame>& earlier) {
    ReliableQuicStream* stream =
        peer_.server.ExistStream(id) ? peer_.server.GetStream(id) : nullptr;
    if (!stream) return std::nullopt;
    const QuicStreamSequencer& sequencer = *stream->sequencer();
    QuicStreamOffset readable_end = sequencer.readable_end();
    for (const JudgedFrame& frame : earlier) {
      const auto* data = std::get_if<QuicStreamFrame>(&frame);
      if (data && data->stream_id == id && data->offset == readable_end) {
        readable_end += data->data.size();
      }
    }
    const std::optional<QuicStreamSequencer::BufferedRange> held =
        sequencer.FirstEndingAfter(readable_end);
    const QuicStreamOffset gap_end = held ? held->begin : readable_end + 1 + random_.Below(4);
    if (gap_end <= readable_end || gap_end - readable_end > 64) return std::nullopt;
    const std::string_view data = Bytes(gap_end - readable_end);
    if (random_.Below(3) == 0) return QuicStreamFrame(id, false, gap_end + 1, data);
    return QuicStreamFrame(id, false, readable_end, data);
  }

  // Data at what the stream has received so far, or at 0 for a stream that it would open, that
  // takes the connection's window, as it is before the packet, to its edge or a few bytes short.
  std::optional<QuicStreamFrame> UpToTheWindowsEdge(QuicStreamId id) {
    const QuicFlowController& connection = *peer_.server.flow_controller();
    const QuicByteCount left =
        connection.receive_window_offset() - connection.highest_received_byte_offset();
    const QuicByteCount length = left - std::min<QuicByteCount>(left, random_.Below(3));
    if (length == 0 || length > Bytes(kLongest).size() || id == kCryptoStreamId) {
      return std::nullopt;
    }
    const QuicStreamOffset offset =
        peer_.server.ExistStream(id)
            ? peer_.server.GetStream(id)->flow_controller()->highest_received_byte_offset()
            : 0;
    return QuicStreamFrame(id, false, offset, Bytes(length));
  }

  // A FIN at what the stream has received so far, which may differ from a final offset known.
  std::optional<QuicStreamFrame> EndAtHighest(QuicStreamId id) {
    if (id == kCryptoStreamId || !peer_.server.ExistStream(id)) return std::nullopt;
    const QuicStreamOffset highest =
        peer_.server.GetStream(id)->flow_controller()->highest_received_byte_offset();
    const size_t length = std::min<QuicStreamOffset>(highest, random_.Below(3));
    return QuicStreamFrame(id, true, highest - length, Bytes(length));
  }

  // The open stream of `id`, or else one that the peer opens now, which the packet's frames often
  // name as its largest.
  test::TestStream* OpenStreamFor(QuicStreamId id) {
    if (test::TestStream* stream = TestStreamOf(id)) return stream;
    const QuicStreamId next = NextPeerStream(1);
    peer_.SendData(next, 0, RandomData());
    return connected() ? TestStreamOf(next) : nullptr;
  }

  test::TestStream* TestStreamOf(QuicStreamId id) {
    if (id == kCryptoStreamId || !peer_.server.ExistStream(id)) return nullptr;
    return peer_.server.stream(id);
  }

  QuicStreamId RandomId() {
    // The handshake stream, fixed channels, both sides' streams, and one far off.
    const QuicStreamId kIds[] = {kCryptoStreamId, 0, 5, 7, 256, 257, 259, 259, 261, 263, 2001};
    if (random_.Below(2) == 0) return kIds[random_.Below(std::size(kIds))];
    // Or one of the peer's about its largest: skipped, next, at the edge of its reach or past it,
    // and as far again, which makes the session forget skipped ones.
    const uint64_t reach = peer_.server.max_open_streams();
    const uint64_t kSteps[] = {0,     1,         1,         2,         reach - 1,
                               reach, reach + 1, reach + 2, 2 * reach, 3 * reach + 1};
    if (random_.Below(4) == 0) {
      const QuicStreamId largest = peer_.server.LargestPeerStreamId();
      return largest - std::min<QuicStreamId>(largest - 255, 2 * (1 + random_.Below(3)));
    }
    return NextPeerStream(kSteps[random_.Below(std::size(kSteps))]);
  }

  // `steps` ids of the peer's above its largest.
  QuicStreamId NextPeerStream(uint64_t steps) {
    return static_cast<QuicStreamId>(peer_.server.LargestPeerStreamId() + 2 * steps);
  }

  uint64_t RandomOffset() {
    const uint64_t kEdges[] = {0, 0, 0, 0, 2, 4, 8, 130, kWindow - 4, 1ull << 62, kLastOffset - 3};
    return kEdges[random_.Below(std::size(kEdges))] + random_.Below(4);
  }

  std::string_view RandomData() {
    const size_t kLengths[] = {0, 1, 1, 2, 3, 4, 40};
    return Bytes(kLengths[random_.Below(std::size(kLengths))]);
  }

  test::FakeRandom random_;
  ScriptedPeer peer_;
  std::vector<QuicStreamId> prepared_writers_;
  std::vector<QuicStreamId> prepared_readers_;
  std::vector<QuicStreamId> prepared_announced_;
  std::vector<QuicStreamId> held_by_the_connection_;
};

// The judgement of each frame in turn, as the connection makes it; the first refusal ends it.
JudgedRefusal Judge(QuicSession& session, const std::vector<JudgedFrame>& frames,
                    JudgedFrames* judged) {
  judged->Clear();
  for (const JudgedFrame& frame : frames) {
    bool taken = true;
    if (const auto* stream = std::get_if<QuicStreamFrame>(&frame)) {
      taken = session.WouldAcceptStreamFrame(*stream, judged);
    } else if (const auto* reset = std::get_if<QuicRstStreamFrame>(&frame)) {
      taken = session.WouldAcceptRstStream(*reset, judged);
    } else if (const auto* update = std::get_if<QuicWindowUpdateFrame>(&frame)) {
      taken = session.WouldAcceptWindowUpdate(*update, judged);
    } else if (const auto* blocked = std::get_if<QuicBlockedFrame>(&frame)) {
      taken = session.WouldAcceptBlockedFrame(*blocked, judged);
    } else if (const auto* goaway = std::get_if<QuicGoAwayFrame>(&frame)) {
      taken = session.WouldAcceptGoAway(*goaway, judged);
    }
    if (!taken) return judged->refusal;
  }
  return session.WouldAcceptPacket(judged) ? JudgedRefusal::kNone : judged->refusal;
}

void Take(ScriptedPeer& peer, const std::vector<JudgedFrame>& frames) {
  std::vector<QuicFrame> wire;
  for (const JudgedFrame& frame : frames) {
    std::visit([&](const auto& f) { wire.emplace_back(&f); }, frame);
  }
  peer.SendFrames(wire);
}

// The one close that the judgement leaves to the handlers (docs/security.md): the handshake
// stream's reader refusing what it read. Every other close is a handler's.
bool ClosedByAReader(QuicErrorCode error) {
  return error == QUIC_CRYPTO_TAGS_OUT_OF_ORDER || error == QUIC_CRYPTO_TOO_MANY_ENTRIES ||
         error == QUIC_CRYPTO_INVALID_VALUE_LENGTH || error == QUIC_CRYPTO_DUPLICATE_TAG;
}

// Whether the server reset a stream on what it received: another final offset resets it. The
// reset that answers the peer's own, or that a close sends, refuses nothing; nor does the one that
// refuses a stream beyond the limit, or forgotten, whose frames are taken as a closed stream's.
bool ResetByAHandler(const std::vector<std::string>& sent) {
  return std::any_of(sent.begin(), sent.end(), [](const std::string& frame) {
    return frame.starts_with("RST ") &&
           !frame.ends_with(" code " + std::to_string(QUIC_RST_ACKNOWLEDGEMENT)) &&
           !frame.ends_with(" code " + std::to_string(QUIC_STREAM_CANCELLED));
  });
}

uint64_t BaseSeed() {
  const char* chosen = std::getenv("FENROW_JUDGEMENT_SEED");
  return chosen ? std::strtoull(chosen, nullptr, 10) : 20261229;
}

// Whatever the handlers take without closing or resetting, the judgement takes, except by its own
// named rules; whatever they close on, whatever the code, or reset a stream on, it refuses. The
// handshake reader that closes on what it reads is the known other direction.
// FENROW_JUDGEMENT_SEED picks other packets.
TEST(FrameJudgement, JudgesEveryRandomPacketAsTheHandlersTakeIt) {
  logging::SetMinLogLevel(logging::kFatal);
  const uint64_t base = BaseSeed();
  int closed = 0;
  int reset = 0;
  int taken = 0;
  int own_refusals = 0;
  int refused_streams = 0;
  int taken_refused = 0;
  int forgotten = 0;
  std::map<QuicErrorCode, int> closes;
  StatesReached reached;
  JudgedFrames judged;
  for (uint64_t round = 0; round < 6000; ++round) {
    const uint64_t seed = base + round;
    RandomSession session(seed);
    if (!session.connected()) continue;
    session.Count(&reached);
    ScriptedPeer& peer = session.peer();
    const std::vector<JudgedFrame> frames = session.RandomPacket();
    session.CountConnectionWindows(frames, &reached);
    const JudgedRefusal verdict = Judge(peer.server, frames, &judged);
    if (round % 4 == 0) {
      // The connection judges it so too: with a short number it drops what is refused.
      RandomSession twin(seed);
      QuicConnection& connection = *twin.peer().server.connection();
      const uint64_t undecryptable = connection.GetStats().undecryptable_packets_received;
      twin.peer().packet_number_bytes = 1;
      Take(twin.peer(), frames);
      ASSERT_EQ(connection.GetStats().undecryptable_packets_received - undecryptable,
                verdict == JudgedRefusal::kNone ? 0u : 1u)
          << "seed " << seed << ": " << Describe(frames);
    }
    peer.TakeFrames();
    const uint64_t refused_before = peer.server.refused_peer_streams();
    const size_t blocked_writers = session.BlockedWriters();
    Take(peer, frames);
    const bool handler_closed = !session.connected();
    if (!handler_closed) reached.writers_woken += session.BlockedWriters() < blocked_writers;
    refused_streams += peer.server.refused_peer_streams() > refused_before;
    if (handler_closed && ClosedByAReader(peer.server.error())) continue;
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + Describe(frames));
    if (handler_closed) {
      ++closed;
      ++closes[peer.server.error()];
      ASSERT_NE(verdict, JudgedRefusal::kNone) << "closed with " << peer.server.error();
    } else if (ResetByAHandler(peer.TakeFrames())) {
      ++reset;
      ASSERT_NE(verdict, JudgedRefusal::kNone) << "a stream reset";
    } else if (verdict == JudgedRefusal::kNone) {
      ++taken;
      taken_refused += peer.server.refused_peer_streams() > refused_before;
      // More than one refused: skipped ids forgotten.
      forgotten += peer.server.refused_peer_streams() > refused_before + 1;
    } else {
      ++own_refusals;
      ASSERT_TRUE(IsJudgementsOwn(verdict)) << Name(verdict);
    }
  }
  logging::SetMinLogLevel(logging::kInfo);
  // The set-up reaches each state that the judgement must follow, and windows wake writers.
  EXPECT_GT(reached.blocked_writers, 250);
  EXPECT_GT(reached.readers_gone_before_the_end, 250);
  EXPECT_GT(reached.announced, 80);
  EXPECT_GT(reached.skipped_ids_full, 350);
  EXPECT_GT(reached.window_near_its_edge, 200);
  EXPECT_GT(reached.writers_woken, 10);
  EXPECT_GT(reached.ends_awaited_past_the_limit, 5);
  EXPECT_GT(reached.connection_windows_for_writers, 50);
  EXPECT_GT(reached.connection_windows_for_an_end_too_many, 5);
  // Each kind of outcome is met often.
  EXPECT_GT(closed, 1000);
  EXPECT_GT(reset, 0);
  EXPECT_GT(taken, 500);
  EXPECT_GT(own_refusals, 50);
  // Streams beyond the limit or the reach are refused, and skipped ones forgotten.
  EXPECT_GT(refused_streams, 500);
  EXPECT_GT(taken_refused, 10);
  EXPECT_GT(forgotten, 2);
  // The handlers close for each of their reasons, too many ends awaited among them.
  for (const QuicErrorCode code :
       {QUIC_INVALID_STREAM_FRAME, QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA, QUIC_INVALID_STREAM_ID,
        QUIC_TOO_MANY_UNFINISHED_STREAMS}) {
    EXPECT_GT(closes[code], 0) << code;
  }
}

// Filling a gap, or resetting a stream, gives its room behind gaps back to the frames that follow
// in the same packet. A peer near the bound sends such packets, and a copy of one is sent again
// whenever it was lost.
TEST(FrameJudgement, APacketThatGivesRoomBackBeforeItWaitsBehindAGapIsTakenAsWithWholeNumbers) {
  const std::string piece(100, 'x');
  const QuicStreamFrame fills(257, false, 0, "x");
  const QuicRstStreamFrame resets(257, QUIC_STREAM_CANCELLED, 1 + piece.size());
  const QuicStreamFrame waits_on_another(259, false, 1, piece);
  const QuicStreamFrame waits_further_on(257, false, 2 + piece.size(), piece);
  const QuicStreamFrame opens_behind_a_gap(261, false, 1, piece);
  const QuicStreamFrame opens_far_ahead_behind_a_gap(1001, false, 1, piece);
  const struct {
    const char* story;
    std::vector<QuicFrame> frames;
  } kCases[] = {
      {"fills one stream's gap, waits behind another's",
       {QuicFrame(&fills), QuicFrame(&waits_on_another)}},
      {"fills a gap, waits behind the next gap of the same stream",
       {QuicFrame(&fills), QuicFrame(&waits_further_on)}},
      {"resets a stream, waits behind another's gap",
       {QuicFrame(&resets), QuicFrame(&waits_on_another)}},
      {"fills a gap, opens a stream behind a gap of its own",
       {QuicFrame(&fills), QuicFrame(&opens_behind_a_gap)}},
      {"resets a stream, opens one far ahead within the peer's reach behind a gap",
       {QuicFrame(&resets), QuicFrame(&opens_far_ahead_behind_a_gap)}},
  };
  for (const auto& c : kCases) {
    for (const size_t number_bytes : {4, 1}) {
      ScriptedPeer peer({}, kSM4G);
      peer.server.flow_controller()->SetFetchAheadFlagOn();
      peer.server.set_gap_bytes_limit(QuicStreamSequencer::HeldSize(piece.size()));
      peer.SendData(257, 1, piece);
      ASSERT_EQ(peer.server.bytes_credited_unread(), peer.server.gap_bytes_limit());
      const uint64_t undecryptable =
          peer.server.connection()->GetStats().undecryptable_packets_received;
      peer.packet_number_bytes = number_bytes;
      peer.SendFrames(c.frames);
      ASSERT_TRUE(peer.server.connection()->connected()) << c.story << ", " << number_bytes;
      EXPECT_EQ(peer.server.connection()->GetStats().undecryptable_packets_received, undecryptable)
          << c.story << " with " << number_bytes << "-byte numbers";
      EXPECT_EQ(peer.server.bytes_credited_unread(), peer.server.gap_bytes_limit())
          << c.story << ", " << number_bytes;
    }
  }
}

// A crafted packet of one-byte frames: the first half arrives from the far end down to the
// readable data, so that each must be joined to the ones before, and each of the second half waits
// behind a gap, and then a last frame is refused, so that the packet takes no window and can be
// sent again and again. Judging it costs a few lookups a frame, as taking it
// does, never a pass over the frames before.
TEST(FrameJudgement, JudgesACraftedPacketOfManySmallFramesInAFewStepsAFrame) {
  constexpr QuicStreamOffset kJoined = 90;
  constexpr QuicStreamOffset kWaiting = 90;
  constexpr uint64_t kStepsAFrame = 8;
  ScriptedPeer peer;
  peer.server.streams_read = false;
  peer.SendData(257, 0, "a");
  std::vector<QuicStreamFrame> one_stream;
  for (QuicStreamOffset offset = kJoined; offset > 0; --offset) {
    one_stream.emplace_back(257, false, offset, "x");
  }
  for (QuicStreamOffset i = 0; i < kWaiting; ++i) {
    one_stream.emplace_back(257, false, kJoined + 2 + 2 * i, "x");
  }
  // The same on a stream each: the waiting frames each open one.
  std::vector<QuicStreamFrame> many_streams = one_stream;
  for (QuicStreamOffset i = 0; i < kWaiting; ++i) {
    many_streams[kJoined + i].stream_id = static_cast<QuicStreamId>(1001 + 2 * i);
    many_streams[kJoined + i].offset = 1;
  }
  // No data and no FIN.
  for (auto* frames : {&one_stream, &many_streams}) frames->emplace_back(257, false, 10'000, "");

  for (const auto* frames : {&one_stream, &many_streams}) {
    JudgedFrames judged;
    size_t taken = 0;
    while (taken < frames->size() &&
           peer.server.WouldAcceptStreamFrame((*frames)[taken], &judged)) {
      ++taken;
    }
    EXPECT_EQ(taken, frames->size() - 1);
    EXPECT_EQ(judged.refusal, JudgedRefusal::kByItsHandler);
    EXPECT_LE(judged.steps, kStepsAFrame * frames->size());
  }
}

// However many frames already wait behind the gap that a packet fills, they are joined in one
// step, so that a packet refused after it costs no more for the frames that its sender left
// waiting.
TEST(FrameJudgement, JudgesAPacketThatJoinsManyWaitingFramesInAFewSteps) {
  constexpr QuicStreamOffset kWaiting = 2000;
  ScriptedPeer peer;
  peer.server.streams_read = false;
  peer.SendData(257, 0, "a");
  for (QuicStreamOffset offset = 2; offset < 2 + kWaiting; ++offset) {
    peer.server.OnStreamFrame(QuicStreamFrame(257, false, offset, "x"));
  }
  const QuicStreamSequencer& sequencer = *peer.server.stream(257)->sequencer();
  ASSERT_EQ(sequencer.BytesHeldBehindGap(),
            sequencer.BytesHeld() - QuicStreamSequencer::HeldSize(1));
  const QuicStreamFrame fills(257, false, 1, "x");
  const QuicStreamFrame refused(257, false, 2 * kWaiting, "");  // No data and no FIN.

  JudgedFrames judged;
  EXPECT_TRUE(peer.server.WouldAcceptStreamFrame(fills, &judged));
  EXPECT_FALSE(peer.server.WouldAcceptStreamFrame(refused, &judged));
  EXPECT_LE(judged.steps, 16u);
  peer.server.OnStreamFrame(fills);
  EXPECT_EQ(sequencer.BytesHeldBehindGap(), 0u);
  EXPECT_EQ(peer.server.stream(257)->sequencer()->NumBytesCanRead(), 2 + kWaiting);
}

// A frame that joins the buffer before it adds only what that buffer grows by, here nothing. With
// less room left than a buffer of its own takes, the judgement takes it as its handler does; after
// a frame that the same packet brought, it cannot know by how much, and refuses by a rule of its
// own what its handler would take.
TEST(FrameJudgement, ChargesAFrameThatJoinsABufferAsItsHandlerDoes) {
  const QuicByteCount each = QuicStreamSequencer::HeldSize(1);
  for (const bool after_brought : {false, true}) {
    SCOPED_TRACE(testing::Message() << "after a frame of the packet " << after_brought);
    ScriptedPeer peer;
    peer.server.streams_read = false;
    // Behind a gap, one buffer of two frames, with room for more.
    peer.SendData(257, 1, "a");
    peer.SendData(257, 2, "b");
    for (QuicStreamOffset offset = 1;
         peer.server.bytes_held_by_frames() + each <= peer.server.HeldFramesLimit(); offset += 2) {
      peer.server.OnStreamFrame(QuicStreamFrame(5, false, offset, "x"));
    }
    ASSERT_TRUE(peer.server.connection()->connected());
    ASSERT_EQ(peer.server.stream(257)->sequencer()->ChargeOf(3, 1), 0u);
    const QuicStreamFrame joins(257, false, 3, "c");
    const QuicStreamFrame joins_brought(257, false, 4, "d");
    JudgedFrames judged;
    EXPECT_TRUE(peer.server.WouldAcceptStreamFrame(joins, &judged));
    if (after_brought) {
      EXPECT_FALSE(peer.server.WouldAcceptStreamFrame(joins_brought, &judged));
      EXPECT_TRUE(IsJudgementsOwn(judged.refusal)) << Name(judged.refusal);
      peer.server.OnStreamFrame(joins);
      peer.server.OnStreamFrame(joins_brought);
    } else {
      peer.Send(joins);
    }
    EXPECT_TRUE(peer.server.connection()->connected());
    EXPECT_EQ(peer.server.stream(257)->sequencer()->num_bytes_buffered(), after_brought ? 4u : 3u);
  }
}

// Past the process's total on held frames, and beyond its even share of it, a connection's frame
// is refused by a reset of its stream, whether the frame alone or with an earlier frame of the same
// packet passes the total. The total moves with every other connection of the process, on other
// threads, so the judgement names that refusal as its own; where nothing else moved it, the handler
// resets the same stream and the connection goes on, with the total the sum of what the sessions
// hold.
TEST(FrameJudgement, NamesAStreamResetPastTheProcessTotalAsItsOwnAndTheHandlerResetsIt) {
  const LoweredHeldTotal total;
  const QuicByteCount each = LoweredHeldTotal::kOneByteFrame;
  for (const size_t frames_in_packet : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE(testing::Message() << frames_in_packet << " frames in the packet");
    ScriptedPeer peer;
    test::TestSession& server = peer.server;
    server.streams_read = false;
    // Another stream holds one frame, and the total has room for a few more.
    peer.SendData(259, 1, "y");
    total.RoomFor(8);
    QuicStreamOffset offset = 1;
    while (server.RoomForFrame(frames_in_packet * each) == HeldFrameRoom::kRoom) {
      peer.SendData(257, offset, "x");
      offset += 2;
    }
    ASSERT_EQ(server.RoomForFrame(frames_in_packet * each), HeldFrameRoom::kPastProcessTotal);
    ASSERT_GT(server.bytes_held_uncredited() + frames_in_packet * each, total->EvenShare());
    // Of two, the first alone would be held, and only the second passes the total.
    if (frames_in_packet == 2) {
      ASSERT_EQ(server.RoomForFrame(each), HeldFrameRoom::kRoom);
    }
    const QuicByteCount other_held = server.stream(259)->sequencer()->BytesHeld();

    std::vector<JudgedFrame> packet;
    for (size_t i = 0; i < frames_in_packet; ++i) {
      packet.emplace_back(QuicStreamFrame(257, false, offset + 2 * i, "x"));
    }
    // After a frame of the packet, which its reader may have read, the earlier rule of room that
    // the packet may have opened comes first; both are the judgement's own.
    const JudgedRefusal expected =
        frames_in_packet == 1 ? JudgedRefusal::kPastHeldTotal : JudgedRefusal::kCreditWithinPacket;
    JudgedFrames judged;
    EXPECT_EQ(Judge(server, packet, &judged), expected) << Name(judged.refusal);
    EXPECT_TRUE(IsJudgementsOwn(expected));
    peer.TakeFrames();
    Take(peer, packet);
    EXPECT_TRUE(server.connection()->connected());
    EXPECT_TRUE(server.IsClosedStream(257));
    EXPECT_EQ(server.stream(259)->sequencer()->BytesHeld(), other_held);
    EXPECT_EQ(server.bytes_held_by_frames(), other_held);
    EXPECT_THAT(peer.TakeFrames(), testing::Contains("RST 257 at 0 code 6"));
  }
}

// Connections that come one after another while the total is full each get the share of their
// time, which is larger than the share that a later one leaves them; what they hold together still
// stays within twice the total, and the least room that each may always hold.
TEST(FrameJudgement, ConnectionsThatComeInTurnHoldNoMoreThanTwiceTheProcessTotal) {
  const LoweredHeldTotal total;
  const QuicByteCount each = LoweredHeldTotal::kOneByteFrame;
  // Large beside the least room, so that the shares of 32 connections would add up to four times
  // the total without the ceiling.
  const QuicByteCount limit = 640 * each;
  total->set_limit(limit);
  {
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    for (int i = 0; i < 32; ++i) {
      auto& peer = *peers.emplace_back(std::make_unique<ScriptedPeer>());
      peer.server.streams_read = false;
      for (QuicStreamOffset offset = 1; peer.server.RoomForFrame(each) == HeldFrameRoom::kRoom;
           offset += 2) {
        peer.SendData(257, offset, "x");
      }
      ASSERT_TRUE(peer.server.connection()->connected());
      EXPECT_LE(total->held(), 2 * limit + (i + 1) * HeldFramesTotal::kLeastRoom)
          << "after " << i + 1 << " connections";
    }
  }
}

// Once connections that came in turn hold twice the total, a connection that holds nothing still
// takes a frame that fills a packet: the handshake of a new device, and a first frame on a fixed
// channel or a stream, which their readers read at once, so that no device is closed or reset for
// what others hold. Beyond that room the ceiling still refuses, and what all hold stays within it
// by no more than that room for each connection.
TEST(FrameJudgement, AConnectionThatHoldsNothingIsNotRefusedAtTwiceTheProcessTotal) {
  const LoweredHeldTotal total;
  const QuicByteCount each = LoweredHeldTotal::kOneByteFrame;
  const QuicByteCount limit = 64 * each;
  total->set_limit(limit);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  // Connections that come in turn, each filling until refused, until the ceiling holds.
  const auto fill = [&](ScriptedPeer& peer) {
    peer.server.streams_read = false;
    for (QuicStreamOffset offset = 1; peer.server.RoomForFrame(each) == HeldFrameRoom::kRoom;
         offset += 2) {
      peer.SendData(257, offset, "x");
    }
  };
  while (total->held() + each <= 2 * limit) {
    ASSERT_LT(peers.size(), 64u) << "the ceiling never held";
    fill(*peers.emplace_back(std::make_unique<ScriptedPeer>()));
  }
  const QuicByteCount ceiling = total->held();

  const std::string hello = HandshakeMessage(100);
  const struct {
    const char* name;
    QuicStreamId id;
    std::string data;
  } kCases[] = {
      {"a device's handshake", kCryptoStreamId, hello},
      {"connect records", 5, std::string(kDefaultMaxPacketSize - 64, 'r')},
      {"indications", 2, "ind"},
      {"a stream's first write", 257, "abc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer fresh;
    const std::vector<JudgedFrame> packet = {QuicStreamFrame(c.id, false, 0, c.data)};
    JudgedFrames judged;
    const JudgedRefusal verdict = Judge(fresh.server, packet, &judged);
    EXPECT_EQ(verdict, JudgedRefusal::kNone) << Name(verdict);
    Take(fresh, packet);
    EXPECT_TRUE(fresh.server.connection()->connected()) << "closed with " << fresh.server.error();
    EXPECT_FALSE(fresh.server.IsClosedStream(c.id));
    EXPECT_EQ(fresh.server.bytes_held_by_frames(), 0u) << "its reader did not read it at once";
    if (c.id == kCryptoStreamId) {
      EXPECT_EQ(fresh.server.messages.size(), 1u);
    }
    EXPECT_EQ(total->held(), ceiling);
  }

  // One more connection in turn: it takes no more than that room, and the ceiling refuses it by a
  // reset of its stream.
  ScriptedPeer late;
  fill(late);
  EXPECT_TRUE(late.server.connection()->connected());
  EXPECT_LE(late.server.bytes_held_by_frames(), HeldFramesTotal::kLeastRoom);
  EXPECT_EQ(late.server.RoomForFrame(each), HeldFrameRoom::kPastProcessTotal);
  EXPECT_LE(total->held(), 2 * limit + HeldFramesTotal::kLeastRoom);
}

// A fixed channel (connect records, indications) that both ends open by number cannot be opened
// again once reset, so a connection whose fixed channel passes the process's total beyond the
// connection's even share closes, as past its own bound, and its device connects again; it is never
// left up without the channel. Its judgement refuses the frame as its handler's.
TEST(FrameJudgement, AFixedChannelPastTheProcessTotalClosesItsConnectionInsteadOfLosingTheChannel) {
  const LoweredHeldTotal total;
  const QuicByteCount each = LoweredHeldTotal::kOneByteFrame;
  for (const QuicStreamId fixed : {QuicStreamId{2}, QuicStreamId{5}}) {
    SCOPED_TRACE(testing::Message() << "fixed channel " << fixed);
    ScriptedPeer peer;
    test::TestSession& server = peer.server;
    server.streams_read = false;
    peer.SendData(fixed, 1, "y");
    ASSERT_NE(server.stream(fixed), nullptr);
    total.RoomFor(8);
    for (QuicStreamOffset offset = 1; server.RoomForFrame(each) == HeldFrameRoom::kRoom;
         offset += 2) {
      peer.SendData(257, offset, "x");
    }
    ASSERT_EQ(server.RoomForFrame(each), HeldFrameRoom::kPastProcessTotal);
    peer.TakeFrames();

    const std::vector<JudgedFrame> packet = {QuicStreamFrame(fixed, false, 3, "z")};
    JudgedFrames judged;
    const JudgedRefusal verdict = Judge(server, packet, &judged);
    EXPECT_EQ(verdict, JudgedRefusal::kByItsHandler) << Name(verdict);
    Take(peer, packet);
    EXPECT_FALSE(server.connection()->connected());
    EXPECT_EQ(server.error(), QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA);
    EXPECT_THAT(peer.TakeFrames(), testing::Not(testing::Contains(testing::StartsWith("RST"))));
  }
}

// What a connection holds when a frame of its handshake or of a fixed channel arrives.
enum class HeldState { kWithinItsShare, kBeyondItsShare, kAtTheCeiling };

const char* Name(HeldState state) {
  switch (state) {
    case HeldState::kWithinItsShare:
      return "past the total, within its share";
    case HeldState::kBeyondItsShare:
      return "past the total, beyond its share";
    case HeldState::kAtTheCeiling:
      return "at twice the total, one lost packet's frame waiting";
  }
  return "?";
}

// A device's connection while others fill the process's total: its handshake stream and its
// indication and connect-record channels, whose readers read each frame as it arrives, have each
// taken a first message; it holds `state`'s bytes unread on a stream of its own.
class DeviceWhileOthersFillTheTotal {
 public:
  static constexpr QuicStreamId kUnread = 257;
  static inline const QuicByteCount kEach = LoweredHeldTotal::kOneByteFrame;

  DeviceWhileOthersFillTheTotal(const LoweredHeldTotal& total, HeldState state, bool fetch_ahead)
      : hello_(HandshakeMessage(100)) {
    total->set_limit(64 * kEach);
    test::TestSession& server = device_.server;
    server.SetReadOnArrival(2);
    server.SetReadOnArrival(5);
    if (fetch_ahead) {
      server.flow_controller()->SetFetchAheadFlagOn();
      // Room for one frame's early credit, after which what the device holds counts to the total.
      server.set_gap_bytes_limit(kEach);
    }
    device_.SendData(kCryptoStreamId, 0, hello_);
    device_.SendData(2, 0, "abc");
    device_.SendData(5, 0, "abc");
    server.streams_read = false;
    if (state == HeldState::kAtTheCeiling) {
      // Connections in turn, each filling until refused, until the ceiling holds.
      while (total->held() + kEach <= 2 * total->limit()) {
        Fill(*others_.emplace_back(std::make_unique<ScriptedPeer>()));
      }
      // One frame waits behind a lost packet: within the least room, which a second passes.
      size_t lost = 1000;
      while (QuicStreamSequencer::HeldSize(lost) + kEach <= HeldFramesTotal::kLeastRoom) ++lost;
      EXPECT_LE(lost, 1290u) << "more than a packet carries";
      device_.SendData(kUnread, 1, std::string(lost, 'l'));
      own_ = server.bytes_held_uncredited();
      EXPECT_EQ(own_, QuicStreamSequencer::HeldSize(lost));
    } else {
      Fill(*others_.emplace_back(std::make_unique<ScriptedPeer>()));
      if (state == HeldState::kBeyondItsShare) {
        Fill(device_);
      } else {
        // More than the least room, and less than its share.
        for (QuicStreamOffset offset = 1;
             server.bytes_held_uncredited() <= HeldFramesTotal::kLeastRoom; offset += 2) {
          device_.SendData(kUnread, offset, "x");
        }
        EXPECT_LT(server.bytes_held_uncredited(), total->EvenShare());
      }
      own_ = server.bytes_held_uncredited();
    }
    EXPECT_EQ(server.RoomForFrame(kEach), state == HeldState::kWithinItsShare
                                              ? HeldFrameRoom::kRoom
                                              : HeldFrameRoom::kPastProcessTotal);
    EXPECT_GE(total->held() + kEach, total->limit());
    EXPECT_TRUE(server.connection()->connected());
    device_.TakeFrames();
  }

  ScriptedPeer& device() { return device_; }
  QuicByteCount own() const { return own_; }
  // What the stream's peer sends next, and where its reader has read to.
  std::string Next(QuicStreamId id) const { return id == kCryptoStreamId ? hello_ : "def"; }
  QuicStreamOffset ReadTo(QuicStreamId id) const {
    return id == kCryptoStreamId ? hello_.size() : 3;
  }

 private:
  // One-byte frames behind a gap until the total or the session's share refuses the next.
  static void Fill(ScriptedPeer& peer) {
    peer.server.streams_read = false;
    for (QuicStreamOffset offset = 1; peer.server.RoomForFrame(kEach) == HeldFrameRoom::kRoom;
         offset += 2) {
      peer.SendData(kUnread, offset, "x");
    }
  }

  ScriptedPeer device_;
  std::vector<std::unique_ptr<ScriptedPeer>> others_;
  const std::string hello_;
  QuicByteCount own_ = 0;
};

// A frame that lands where the reader of the handshake's stream or of a fixed channel has read to
// is read before its handler returns, so the process's total never refuses it: while others fill
// the total, beyond the connection's share of it and at twice it alike, a device's next message
// goes through and the connection stays up. A frame behind a gap stays held, and the total judges
// it as before: taken within the share, beyond it the connection closes. Judgement and handler
// agree on every row, with fetch-ahead off and on.
TEST(FrameJudgement, AFrameThatTheReaderOfAFixedChannelTakesAtOnceNeverMeetsTheProcessTotal) {
  for (const bool fetch_ahead : {false, true}) {
    for (const HeldState state :
         {HeldState::kWithinItsShare, HeldState::kBeyondItsShare, HeldState::kAtTheCeiling}) {
      for (const QuicStreamId id : {kCryptoStreamId, QuicStreamId{2}, QuicStreamId{5}}) {
        for (const bool in_order : {true, false}) {
          SCOPED_TRACE(testing::Message()
                       << "stream " << id << (in_order ? ", in order, " : ", behind a gap, ")
                       << Name(state) << (fetch_ahead ? ", fetch-ahead" : ""));
          const LoweredHeldTotal total;
          DeviceWhileOthersFillTheTotal setup(total, state, fetch_ahead);
          ScriptedPeer& device = setup.device();
          test::TestSession& server = device.server;
          const QuicByteCount held_before = server.bytes_held_by_frames();
          const QuicByteCount total_before = total->held();
          const size_t messages_before = server.messages.size();
          const std::string data = setup.Next(id);
          const QuicStreamOffset offset = setup.ReadTo(id) + (in_order ? 0 : 2);
          const std::vector<JudgedFrame> packet = {QuicStreamFrame(id, false, offset, data)};

          const bool taken = in_order || state == HeldState::kWithinItsShare;
          JudgedFrames judged;
          const JudgedRefusal verdict = Judge(server, packet, &judged);
          EXPECT_EQ(verdict, taken ? JudgedRefusal::kNone : JudgedRefusal::kByItsHandler)
              << Name(verdict);
          Take(device, packet);
          EXPECT_EQ(server.connection()->connected(), taken)
              << "closed with " << server.error() << ", holding " << setup.own()
              << " of a share of " << total->EvenShare();
          if (!server.connection()->connected()) {
            EXPECT_EQ(server.error(), QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA);
            continue;
          }
          EXPECT_FALSE(server.IsClosedStream(id));
          if (!in_order) {
            EXPECT_GT(server.bytes_held_by_frames(), held_before);
            continue;
          }
          // Read at once: it holds nothing, and the total is as it was.
          EXPECT_EQ(server.bytes_held_by_frames(), held_before);
          EXPECT_EQ(total->held(), total_before);
          if (id == kCryptoStreamId) {
            EXPECT_EQ(server.messages.size(), messages_before + 1);
          } else {
            EXPECT_EQ(server.stream(id)->received, "abc" + data);
          }
        }
      }
    }
  }
}

// What the reader of such a channel leaves unread is held, and judged by the total as any held
// frame: a reader that does not read on arrival lets one frame through past the total, which the
// connection's count then holds, and the next frame beyond the share closes the connection. A
// channel whose reader is not named as reading on arrival keeps the total's rule for every frame.
TEST(FrameJudgement, WhatAFixedChannelsReaderLeavesUnreadIsJudgedByTheProcessTotal) {
  const struct {
    const char* name;
    bool named;
    size_t frames_taken;
  } kCases[] = {
      {"a reader named as reading on arrival that reads nothing", true, 1},
      {"a reader not named", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const LoweredHeldTotal total;
    DeviceWhileOthersFillTheTotal setup(total, HeldState::kBeyondItsShare, false);
    test::TestSession& server = setup.device().server;
    constexpr QuicStreamId kChannel = 3;
    if (c.named) server.SetReadOnArrival(kChannel);
    server.stream(kChannel)->reads = false;
    size_t taken = 0;
    // Larger than fits in place, so that each grows what the stream's buffer holds.
    const std::string write(100, 'z');
    for (QuicStreamOffset offset = 0; server.connection()->connected() && offset < 1000;
         offset += write.size()) {
      const std::vector<JudgedFrame> packet = {QuicStreamFrame(kChannel, false, offset, write)};
      JudgedFrames judged;
      const JudgedRefusal verdict = Judge(server, packet, &judged);
      Take(setup.device(), packet);
      EXPECT_EQ(verdict == JudgedRefusal::kNone, server.connection()->connected()) << Name(verdict);
      if (server.connection()->connected()) ++taken;
    }
    EXPECT_EQ(taken, c.frames_taken);
    EXPECT_EQ(server.error(), QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA);
  }
}

// Frames that arrive in any order, joined where they meet what waits before them, count as held
// behind gaps exactly what the buffers that wait behind the first gap hold, and none once the gaps
// fill; a buffer holds no more than its frames would apart.
TEST(FrameJudgement, ReassemblyHoldsRoomForExactlyTheFramesBehindTheFirstGap) {
  const std::pair<QuicStreamOffset, size_t> kFrames[] = {{0, 2}, {2, 1},  {3, 3},  {6, 1}, {7, 2},
                                                         {9, 1}, {10, 4}, {14, 1}, {15, 2}};
  test::FakeRandom random(7);
  for (int order = 0; order < 200; ++order) {
    std::vector<std::pair<QuicStreamOffset, size_t>> frames(std::begin(kFrames), std::end(kFrames));
    for (size_t i = frames.size(); i > 1; --i) std::swap(frames[i - 1], frames[random.Below(i)]);
    ScriptedPeer peer;
    peer.server.streams_read = false;
    std::vector<std::pair<QuicStreamOffset, size_t>> arrived;
    for (const auto& [offset, length] : frames) {
      peer.SendData(259, offset, Bytes(length));
      arrived.emplace_back(offset, length);
      std::sort(arrived.begin(), arrived.end());
      QuicStreamOffset readable = 0;
      QuicByteCount apart = 0;
      for (const auto& [begin, size] : arrived) {
        if (begin == readable) readable += size;
        apart += QuicStreamSequencer::HeldSize(size);
      }
      const QuicStreamSequencer& sequencer = *peer.server.stream(259)->sequencer();
      ASSERT_EQ(sequencer.BytesHeldBehindGap(),
                sequencer.BytesHeld() - sequencer.BytesHeldUpTo(readable))
          << "order " << order;
      ASSERT_EQ(sequencer.BytesHeld(), peer.server.bytes_held_by_frames()) << "order " << order;
      ASSERT_LE(sequencer.BytesHeld(), apart) << "order " << order;
      ASSERT_EQ(sequencer.NumBytesCanRead(), readable);
    }
  }
}

// A window that lets a writer send its end may finish a stream whose peer's end has arrived in full
// but that its reader keeps, which charges the stream to the bound on what buffered frames hold.
// Whether the stream's window or the connection's held the end back, and whether the peer's end
// came before ours was kept or after, the charge was taken as finishing became certain, so a window
// that the judgement takes never closes the connection, and what buffered frames hold stays within
// the bound.
TEST(FrameJudgement, AWindowThatLetsAKeptEndGoNeverTakesTheFinishedChargePastTheBound) {
  enum class HeldBy { kStream, kConnection };
  for (const HeldBy by : {HeldBy::kStream, HeldBy::kConnection}) {
    for (const bool end_first : {true, false}) {
      for (const int room : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message()
                     << "held by the " << (by == HeldBy::kStream ? "stream" : "connection")
                     << ", peer's end " << (end_first ? "first" : "last") << ", room " << room);
        ScriptedPeer peer;
        peer.server.streams_read = false;
        peer.SendData(257, 0, "abc", end_first);
        test::TestStream* stream = peer.server.stream(257);
        QuicFlowController& held_back =
            by == HeldBy::kStream ? *stream->flow_controller() : *peer.server.flow_controller();
        held_back.AddBytesSent(held_back.SendWindowSize());
        stream->WriteOrBufferData("reply", true, nullptr);
        ASSERT_TRUE(stream->MayWriteItsEnd());
        if (!end_first) peer.SendData(257, 3, "", true);
        const QuicByteCount each = QuicStreamSequencer::HeldSize(1);
        const QuicByteCount kept = stream->FinishedStreamCost() + room * each;
        for (QuicStreamOffset offset = 1;
             peer.server.bytes_held_by_frames() + kept <= peer.server.HeldFramesLimit();
             offset += 2) {
          peer.server.OnStreamFrame(QuicStreamFrame(5, false, offset, "x"));
        }
        ASSERT_TRUE(peer.server.connection()->connected());
        const QuicWindowUpdateFrame update{
            by == HeldBy::kStream ? QuicStreamId{257} : kConnectionLevelId, uint64_t{1} << 40};
        const QuicStreamFrame waits(259, false, 1, "x");
        JudgedFrames judged;
        const JudgedRefusal verdict = Judge(peer.server, {update, waits}, &judged);
        Take(peer, {update, waits});
        // The charge is already held: nothing that the window lets go meets the bound.
        EXPECT_EQ(verdict, JudgedRefusal::kNone) << Name(verdict);
        EXPECT_TRUE(peer.server.connection()->connected()) << peer.server.error();
        EXPECT_TRUE(stream->finished_on_the_wire());
        EXPECT_LE(peer.server.bytes_held_by_frames(), peer.server.HeldFramesLimit());
      }
    }
  }
}

// The peer's end that finishes a kept stream on the wire while it waits for a socket is charged
// with the room that such a stream leaves to the others, by its handler and its judgement alike:
// where only that reserve is past, both reset the waiting stream, and the connection goes on.
TEST(FrameJudgement, ThePeersEndOfAWaitingStreamMeetsTheReserveInItsJudgementAsInItsHandler) {
  for (const SocketWait wait : {SocketWait::kAccept, SocketWait::kTaker}) {
    SCOPED_TRACE(wait == SocketWait::kAccept ? "waits for its accept" : "waits for a taker");
    ScriptedPeer peer;
    peer.server.streams_read = false;
    peer.SendData(257, 0, "abc");
    test::TestStream* stream = peer.server.stream(257);
    stream->set_socket_wait(wait);
    stream->flow_controller()->AddBytesSent(stream->flow_controller()->SendWindowSize());
    stream->WriteOrBufferData("reply", true, nullptr);
    ASSERT_TRUE(stream->MayWriteItsEnd());
    const QuicByteCount cost = stream->FinishedStreamCost();
    for (QuicStreamOffset offset = 1;
         peer.server.RoomForFrame(cost, 0, wait) == HeldFrameRoom::kRoom; offset += 2) {
      peer.server.OnStreamFrame(QuicStreamFrame(5, false, offset, "x"));
    }
    // Within the connection's bound, past only what the waiting stream leaves to the others.
    ASSERT_EQ(peer.server.RoomForFrame(cost), HeldFrameRoom::kRoom);
    ASSERT_TRUE(peer.server.connection()->connected());
    const QuicByteCount held = peer.server.bytes_held_by_frames();
    peer.TakeFrames();

    const std::vector<JudgedFrame> end = {QuicStreamFrame(257, true, 3, "")};
    JudgedFrames judged;
    const JudgedRefusal verdict = Judge(peer.server, end, &judged);
    EXPECT_EQ(verdict, JudgedRefusal::kWaitsForSocket) << Name(verdict);
    Take(peer, end);
    EXPECT_TRUE(peer.server.connection()->connected()) << peer.server.error();
    EXPECT_TRUE(peer.server.IsClosedStream(257));
    EXPECT_LE(peer.server.bytes_held_by_frames(), held);
    EXPECT_THAT(peer.TakeFrames(), testing::Contains("RST 257 at 0 code 6"));
  }
}

// An honest peer sends again, in one packet, what was lost and what arrived. The frame that
// arrived twice is dropped, whether the reader has read it by then or not.
TEST(FrameJudgement, TakesWhatWasLostSentAgainWithWhatWasNot) {
  for (const bool reads : {true, false}) {
    ScriptedPeer peer({}, kSM4G);
    peer.server.streams_read = reads;
    peer.SendData(257, 3, "def");
    peer.packet_number_bytes = 1;
    const QuicStreamFrame lost(257, false, 0, "abc");
    const QuicStreamFrame arrived(257, false, 3, "def");
    const QuicFrame frames[] = {QuicFrame(&lost), QuicFrame(&arrived)};
    peer.SendFrames(frames);
    EXPECT_EQ(peer.server.connection()->GetStats().undecryptable_packets_received, 0u) << reads;
    EXPECT_EQ(peer.server.stream(257)->sequencer()->num_bytes_consumed() +
                  peer.server.stream(257)->sequencer()->NumBytesCanRead(),
              6u)
        << reads;
  }
}

// A stream refused for want of room counts as closed from its first byte: the end that a frame of
// it names settles the connection's window, and an end past the window closes the connection, as
// its handler does. The judgement refuses that packet too, so that with a short number it is
// dropped instead.
TEST(FrameJudgement, JudgesTheEndOfAStreamRefusedForWantOfRoomAsItsHandlerSettlesIt) {
  const QuicStreamFrame fin_past_window(279, true, kWindow, "x");
  const QuicRstStreamFrame reset_past_window(279, QUIC_STREAM_CANCELLED, kWindow + 1);
  const QuicStreamFrame first_bytes(279, false, 0, "abc");
  const QuicStreamFrame fin_within_window(279, true, 10, "x");
  const struct {
    const char* story;
    std::vector<JudgedFrame> frames;
    bool closes;
  } kCases[] = {
      {"a FIN past the window", {fin_past_window}, true},
      {"a reset past the window", {reset_past_window}, true},
      {"its first bytes, then a FIN past the window", {first_bytes, fin_past_window}, true},
      {"a FIN within the window", {fin_within_window}, false},
  };
  for (const auto& c : kCases) {
    for (const size_t number_bytes : {4, 1}) {
      SCOPED_TRACE(std::string(c.story) + ", " + std::to_string(number_bytes) + "-byte numbers");
      ScriptedPeer peer({}, kSM4G);
      peer.server.set_max_open_streams(1);
      for (QuicStreamId id = 257; id < 279; id += 2) peer.SendData(id, 0, "open");
      ASSERT_EQ(peer.server.NumOpenPeerStreams(), peer.server.max_peer_streams());
      peer.TakeFrames();
      JudgedFrames judged;
      const JudgedRefusal verdict = Judge(peer.server, c.frames, &judged);
      EXPECT_EQ(verdict, c.closes ? JudgedRefusal::kByItsHandler : JudgedRefusal::kNone)
          << Name(verdict);
      const uint64_t undecryptable =
          peer.server.connection()->GetStats().undecryptable_packets_received;
      peer.packet_number_bytes = number_bytes;
      Take(peer, c.frames);
      const bool dropped = number_bytes == 1 && c.closes;
      EXPECT_EQ(peer.server.connection()->connected(), !c.closes || dropped);
      EXPECT_EQ(peer.server.connection()->GetStats().undecryptable_packets_received - undecryptable,
                dropped ? 1u : 0u);
      EXPECT_EQ(peer.server.refused_peer_streams(), dropped ? 0u : 1u);
    }
  }
}

// What a limit of open streams gives: the peer's streams with the margin, the ends of closed
// streams that the session may wait for, and how many ids above its largest the peer may name,
// which is also how many skipped ids the session keeps.
struct Limits {
  size_t peer_streams = 0;
  size_t awaited_ends = 0;
  uint64_t reach = 0;
};

Limits LimitsFor(size_t max_open_streams) {
  ScriptedPeer probe;
  probe.server.set_max_open_streams(max_open_streams);
  Limits limits{.peer_streams = probe.server.max_peer_streams(),
                .awaited_ends = probe.server.max_open_streams()};
  const uint64_t largest = probe.server.LargestPeerStreamId();
  while (probe.server.FateOfNewStream(static_cast<QuicStreamId>(
             largest + 2 * (limits.reach + 1))) != QuicSession::NewStreamFate::kOutOfReach) {
    ++limits.reach;
  }
  return limits;
}

// What one frame of a packet leaves for the next, as its handler leaves it: the bytes that a
// reader who gave up is given back, a writer that a window wakes and that closes its stream, the
// ids that refusing a stream twice or forgetting one leaves, and the streams that wait for their
// ends. Whenever the handlers close the connection on a packet, the judgement refuses it, so that
// with a short number it is dropped; whenever they take it, so does the judgement, or one of its
// own rules refuses it and the packet sent again with a whole number is taken.
TEST(FrameJudgement, APacketOnWhichTheHandlersCloseIsDroppedWhateverItsEarlierFramesLeft) {
  const std::string rest(10, 'r');
  // 257 with its reader gone, and 259 unread, all but 300 bytes of the connection's window.
  constexpr size_t kUnread = kWindow - 300;
  const auto gave_up = [](ScriptedPeer& peer) {
    peer.SendData(257, 0, "a");
    peer.server.stream(257)->CloseReadSide();
    peer.server.stream(259)->reads = false;
    peer.SendBulk(259, kUnread);
  };
  // 257 + 2i.
  const auto peer_stream = [](uint64_t i) { return static_cast<QuicStreamId>(257 + 2 * i); };
  // Opens the peer's streams from `first` until the limit with its margin is met; the next id.
  const auto fill = [](ScriptedPeer& peer, QuicStreamId first) {
    QuicStreamId id = first;
    for (; peer.server.NumOpenPeerStreams() < peer.server.max_peer_streams(); id += 2) {
      peer.SendData(id, 0, "open");
    }
    return id;
  };
  // Opens and closes here, before their ends, `count` streams from 257.
  const auto close_unfinished = [&](ScriptedPeer& peer, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      peer.SendData(peer_stream(i), 0, "open");
      peer.server.CloseStream(peer_stream(i));
    }
  };

  // For one: all but one of the ends that may be awaited, every stream that the margin allows open,
  // and the first of those has read its last, while its writer waits for the peer's window to send
  // its rest and its FIN.
  const Limits one = LimitsFor(1);
  const QuicStreamId writer = peer_stream(one.awaited_ends - 1);
  const QuicStreamId past_writer = peer_stream(one.awaited_ends - 1 + one.peer_streams);
  const auto blocked_writer_ending = [&](ScriptedPeer& peer, bool with_end) {
    peer.server.set_max_open_streams(1);
    peer.Send(QuicWindowUpdateFrame{kConnectionLevelId, uint64_t{1} << 40});
    close_unfinished(peer, one.awaited_ends - 1);
    ASSERT_EQ(fill(peer, writer), past_writer);
    test::TestStream* stream = peer.server.stream(writer);
    stream->CloseReadSide();
    // As if it had written its window full.
    stream->flow_controller()->AddBytesSent(stream->flow_controller()->SendWindowSize());
    stream->WriteOrBufferData(rest, with_end, nullptr);
    ASSERT_TRUE(stream->flow_controller()->IsBlocked());
    ASSERT_TRUE(stream->HasBufferedData());
  };
  const auto blocked_writer = [&](ScriptedPeer& peer) { blocked_writer_ending(peer, true); };
  const auto blocked_writer_without_end = [&](ScriptedPeer& peer) {
    blocked_writer_ending(peer, false);
  };
  // For one again: as many ends awaited as may be, and a stream whose reader is gone, whose writer
  // waits for the connection's window to send its rest and its FIN.
  const QuicStreamId behind_the_connection = peer_stream(one.awaited_ends);
  const auto behind_the_connection_ending = [&](ScriptedPeer& peer, bool with_end) {
    peer.server.set_max_open_streams(1);
    close_unfinished(peer, one.awaited_ends);
    peer.SendData(behind_the_connection, 0, "open");
    test::TestStream* stream = peer.server.stream(behind_the_connection);
    stream->CloseReadSide();
    QuicFlowController& connection = *peer.server.flow_controller();
    connection.AddBytesSent(connection.SendWindowSize());
    stream->WriteOrBufferData(rest, with_end, nullptr);
    ASSERT_TRUE(connection.IsBlocked());
    ASSERT_TRUE(stream->HasBufferedData());
  };
  const auto blocked_on_the_connection = [&](ScriptedPeer& peer) {
    behind_the_connection_ending(peer, true);
  };
  const auto on_the_connection_without_end = [&](ScriptedPeer& peer) {
    behind_the_connection_ending(peer, false);
  };
  // The same with an ack of all that was sent, and the reader gone or listening.
  QuicAckFrame ack_of_all;
  const auto behind_the_connection_acked = [&](ScriptedPeer& peer, bool with_end,
                                               bool reader_gone) {
    peer.server.set_max_open_streams(1);
    close_unfinished(peer, one.awaited_ends);
    peer.SendData(behind_the_connection, 0, "open");
    test::TestStream* stream = peer.server.stream(behind_the_connection);
    if (reader_gone) stream->CloseReadSide();
    QuicFlowController& connection = *peer.server.flow_controller();
    connection.AddBytesSent(connection.SendWindowSize());
    stream->WriteOrBufferData(rest, with_end, nullptr);
    ASSERT_TRUE(connection.IsBlocked());
    peer.TakeFrames();
    ack_of_all = peer.AckOfAll();
  };
  const auto acked_on_the_connection = [&](ScriptedPeer& peer) {
    behind_the_connection_acked(peer, true, true);
  };
  const auto acked_on_the_connection_without_end = [&](ScriptedPeer& peer) {
    behind_the_connection_acked(peer, false, true);
  };
  const auto listening_on_the_connection = [&](ScriptedPeer& peer) {
    behind_the_connection_acked(peer, true, false);
  };
  // For one again: one stream fewer waiting than may, and two streams whose readers are gone,
  // whose writers wait for the connection's window, the first to send its rest and its FIN.
  const QuicStreamId first_behind = peer_stream(one.awaited_ends - 1);
  const QuicStreamId second_behind = peer_stream(one.awaited_ends);
  const auto two_behind_the_connection = [&](ScriptedPeer& peer, bool second_ends) {
    peer.server.set_max_open_streams(1);
    ASSERT_GE(one.peer_streams, 2u);
    close_unfinished(peer, one.awaited_ends - 1);
    peer.SendData(first_behind, 0, "open");
    peer.SendData(second_behind, 0, "open");
    QuicFlowController& connection = *peer.server.flow_controller();
    connection.AddBytesSent(connection.SendWindowSize());
    for (const QuicStreamId id : {first_behind, second_behind}) {
      test::TestStream* stream = peer.server.stream(id);
      stream->CloseReadSide();
      stream->WriteOrBufferData(rest, id == first_behind || second_ends, nullptr);
    }
    ASSERT_TRUE(connection.IsBlocked());
  };
  const auto two_behind_one_ending = [&](ScriptedPeer& peer) {
    two_behind_the_connection(peer, false);
  };
  const auto two_behind_both_ending = [&](ScriptedPeer& peer) {
    two_behind_the_connection(peer, true);
  };
  // For one again: as many ends awaited as may be, and a stream of ours whose reader is gone, whose
  // writer waits for the connection's window or its own.
  const auto ours_held_back = [&](ScriptedPeer& peer, bool with_end, bool by_its_own_window) {
    peer.server.set_max_open_streams(1);
    close_unfinished(peer, one.awaited_ends);
    QuicFlowController& connection = *peer.server.flow_controller();
    if (by_its_own_window) peer.Send(QuicWindowUpdateFrame{kConnectionLevelId, uint64_t{1} << 40});
    test::TestStream* stream = peer.server.CreateOutgoingDynamicStream();
    ASSERT_EQ(stream->id(), StreamIdBook::kFirstServerStreamId);
    stream->CloseReadSide();
    QuicFlowController& holding = by_its_own_window ? *stream->flow_controller() : connection;
    holding.AddBytesSent(holding.SendWindowSize());
    stream->WriteOrBufferData(rest, with_end, nullptr);
    ASSERT_TRUE(holding.IsBlocked());
  };
  const auto ours_on_the_connection_without_end = [&](ScriptedPeer& peer) {
    ours_held_back(peer, false, false);
  };
  const auto ours_blocked = [&](ScriptedPeer& peer) { ours_held_back(peer, true, true); };
  const auto ours_blocked_without_end = [&](ScriptedPeer& peer) {
    ours_held_back(peer, false, true);
  };
  // For one again: as many ends awaited as may be, and a stream whose reader is gone, whose writer
  // waits to send its rest and its FIN behind another that has filled the congestion window; an
  // ack of all that was sent opens it.
  const QuicStreamId behind_the_sender = peer_stream(one.awaited_ends);
  const QuicStreamId filling = peer_stream(one.awaited_ends + 1);
  const auto held_by_the_sender = [&](ScriptedPeer& peer, bool reader_gone, bool with_end) {
    peer.server.set_max_open_streams(1);
    ASSERT_GE(one.peer_streams, 2u);
    close_unfinished(peer, one.awaited_ends);
    peer.Send(QuicWindowUpdateFrame{kConnectionLevelId, uint64_t{1} << 40});
    peer.SendData(behind_the_sender, 0, "open");
    peer.SendData(filling, 0, "open");
    peer.Send(QuicWindowUpdateFrame{filling, uint64_t{1} << 40});
    test::TestStream* filler = peer.server.stream(filling);
    filler->WriteOrBufferData(std::string(8 * kWindow, 'f'), false, nullptr);
    // Paced, until the congestion window is full.
    const QuicSentPacketManager& sender = peer.server.connection()->sent_packet_manager();
    for (int ms = 0; ms < 100 && sender.bytes_in_flight() < sender.GetCongestionWindowInBytes();
         ++ms) {
      peer.link.RunFor(QuicTime::Delta::FromMilliseconds(1));
    }
    ASSERT_GE(sender.bytes_in_flight(), sender.GetCongestionWindowInBytes());
    ASSERT_TRUE(filler->HasBufferedData());
    ASSERT_FALSE(filler->flow_controller()->IsBlocked());
    ASSERT_FALSE(peer.server.flow_controller()->IsBlocked());
    test::TestStream* stream = peer.server.stream(behind_the_sender);
    if (reader_gone) stream->CloseReadSide();
    stream->priority = 0;
    stream->WriteOrBufferData(rest, with_end, nullptr);
    ASSERT_TRUE(stream->HasBufferedData());
    ASSERT_FALSE(stream->flow_controller()->IsBlocked());
    peer.TakeFrames();
    ack_of_all = peer.AckOfAll();
  };
  const QuicStreamFrame more_filling(filling, false, 4, "more");
  const auto blocked_on_the_sender = [&](ScriptedPeer& peer) {
    held_by_the_sender(peer, true, true);
  };
  const auto listening_behind_the_sender = [&](ScriptedPeer& peer) {
    held_by_the_sender(peer, false, true);
  };
  const auto on_the_sender_without_end = [&](ScriptedPeer& peer) {
    held_by_the_sender(peer, true, false);
  };
  // For three: every stream that the margin allows open, 259, skipped, announced among them.
  const Limits three = LimitsFor(3);
  const QuicStreamId largest_of_three = peer_stream(three.peer_streams - 1);
  const auto announced_skipped = [&](ScriptedPeer& peer) {
    peer.server.set_max_open_streams(3);
    peer.SendData(257, 0, "open");
    ASSERT_TRUE(peer.server.AnnouncePeerStream(259));
    ASSERT_EQ(fill(peer, 261), largest_of_three + 2);
  };
  // For two: as many streams closed here before their ends as may wait for them, and as many ids
  // skipped as the session keeps.
  const Limits two = LimitsFor(2);
  const QuicStreamId last_closed = peer_stream(two.awaited_ends - 1);
  const QuicStreamId skips_all_but_one = last_closed + 2 * two.reach;
  const auto unfinished = [&](ScriptedPeer& peer) {
    peer.server.set_max_open_streams(2);
    close_unfinished(peer, two.awaited_ends);
    peer.SendData(skips_all_but_one, 0, "open");
    peer.SendData(skips_all_but_one + 4, 0, "open");
  };
  // The same ends awaited, with every stream that the margin allows open.
  const QuicStreamId past_full = peer_stream(two.awaited_ends + two.peer_streams);
  const auto unfinished_and_full = [&](ScriptedPeer& peer) {
    peer.server.set_max_open_streams(2);
    close_unfinished(peer, two.awaited_ends);
    ASSERT_EQ(fill(peer, last_closed + 2), past_full);
  };

  // One stream of ours open, then one stream more closed here before its end than may wait for
  // one: the next frame that the handlers see closes the connection.
  const auto past_awaited = [&](ScriptedPeer& peer) {
    peer.server.set_max_open_streams(2);
    ASSERT_EQ(peer.server.CreateOutgoingDynamicStream()->id(), StreamIdBook::kFirstServerStreamId);
    close_unfinished(peer, two.awaited_ends + 1);
  };
  // For one again: every stream that the margin allows open, and the first has all of its peer's
  // end, unread, while its writer waits for the peer's window to send its rest and its FIN, which
  // makes it count as finished.
  const QuicStreamId past_finishing = peer_stream(one.peer_streams);
  const auto finishing_writer = [&](ScriptedPeer& peer) {
    peer.server.set_max_open_streams(1);
    peer.Send(QuicWindowUpdateFrame{kConnectionLevelId, uint64_t{1} << 40});
    peer.server.streams_read = false;
    peer.SendData(257, 0, "end", /*fin=*/true);
    ASSERT_EQ(fill(peer, 259), past_finishing);
    test::TestStream* stream = peer.server.stream(257);
    stream->flow_controller()->AddBytesSent(stream->flow_controller()->SendWindowSize());
    stream->WriteOrBufferData(rest, true, nullptr);
    ASSERT_TRUE(stream->flow_controller()->IsBlocked());
    ASSERT_FALSE(stream->finished_on_the_wire());
  };
  // Buffered frames that nothing reads leave room for one more one-byte frame apart, and not two.
  const auto nearly_full_of_frames = [](ScriptedPeer& peer) {
    peer.server.streams_read = false;
    const QuicByteCount each = QuicStreamSequencer::HeldSize(1);
    const QuicByteCount limit = peer.server.HeldFramesLimit();
    for (QuicStreamOffset offset = 1; peer.server.bytes_held_by_frames() + 2 * each <= limit;
         offset += 2) {
      peer.SendData(257, offset, "x");
    }
    ASSERT_LE(peer.server.bytes_held_by_frames() + each, peer.server.HeldFramesLimit());
  };

  // 200 bytes given back, and 150 that fit only without them.
  const QuicStreamFrame ignored(257, false, 200, "x");
  const std::string fits_alone(150, 'f');
  const QuicStreamFrame other(261, false, 0, fits_alone);
  const QuicRstStreamFrame other_reset(261, QUIC_STREAM_CANCELLED, fits_alone.size());
  const QuicWindowUpdateFrame wakes_writer{writer, uint64_t{1} << 30};
  const QuicStreamFrame empty_new(past_writer, false, 0, "");
  // Skips one id, then forgets the lowest of those kept, 259.
  const QuicStreamId refused = largest_of_three + 4;
  const QuicStreamId forgets = refused + 2 * three.reach;
  const QuicStreamFrame refused_first(refused, false, 0, "x");
  const QuicStreamFrame refused_again(refused, false, 1, "y");
  const QuicStreamFrame forgets_announced(forgets, false, 0, "x");
  const QuicStreamFrame empty_next(forgets + 2, false, 0, "");
  const QuicStreamFrame forgets_skipped(skips_all_but_one + 8, false, 0, "x");
  const QuicStreamFrame beyond_limit(past_full, false, 0, "x");
  const QuicWindowUpdateFrame connection_window{kConnectionLevelId, uint64_t{1} << 40};
  const QuicWindowUpdateFrame our_window{StreamIdBook::kFirstServerStreamId, uint64_t{1} << 40};
  const QuicBlockedFrame blocked{StreamIdBook::kFirstServerStreamId};
  const QuicGoAwayFrame goaway{QUIC_PEER_GOING_AWAY, 0, "bye"};
  const QuicPingFrame ping;
  const QuicRstStreamFrame settles_one(257, QUIC_STREAM_CANCELLED, 4);
  const QuicWindowUpdateFrame lets_finish{257, uint64_t{1} << 30};
  const QuicStreamFrame empty_past_finishing(past_finishing, false, 0, "");
  const QuicStreamFrame held_further_on(257, false, 10'001, "x");
  const QuicStreamFrame held_next(257, false, 10'003, "x");
  const QuicStreamFrame held_on_another(259, false, 1, "x");
  const QuicRstStreamFrame resets_filling(filling, QUIC_STREAM_CANCELLED, 4);
  const QuicStreamFrame new_after_filling(peer_stream(one.awaited_ends + 2), false, 0, "x");
  const QuicStreamFrame end_behind_the_connection(behind_the_connection, true, 4, "");
  const QuicStreamFrame end_of_ours(StreamIdBook::kFirstServerStreamId, true, 0, "");

  const struct {
    const char* story;
    std::function<void(ScriptedPeer&)> before;
    std::vector<QuicFrame> frames;
    // What the handlers close on, with a whole number.
    QuicErrorCode closes;
    // What an honest peer sends: taken with a short number too.
    bool honest = false;
  } kCases[] = {
      {"a reader gave up, its bytes given back, then another stream past the window",
       gave_up,
       {QuicFrame(&ignored), QuicFrame(&other)},
       QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA},
      {"a reader gave up, its bytes given back, then another's reset past the window",
       gave_up,
       {QuicFrame(&ignored), QuicFrame(&other_reset)},
       QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA},
      {"another stream, then the bytes of a reader that gave up",
       gave_up,
       {QuicFrame(&other), QuicFrame(&ignored)},
       QUIC_NO_ERROR},
      {"a window lets a writer end its stream, then a new stream without data",
       blocked_writer,
       {QuicFrame(&wakes_writer), QuicFrame(&empty_new)},
       QUIC_INVALID_STREAM_FRAME},
      {"a window lets a writer whose reader is gone send its rest without its end, then a new "
       "stream without data",
       blocked_writer_without_end,
       {QuicFrame(&wakes_writer), QuicFrame(&empty_new)},
       QUIC_NO_ERROR,
       /*honest=*/true},
      {"a new stream without data, then a window lets a writer end its stream",
       blocked_writer,
       {QuicFrame(&empty_new), QuicFrame(&wakes_writer)},
       QUIC_TOO_MANY_UNFINISHED_STREAMS},
      {"a window for the connection lets a writer end its stream, whose reader is gone, past the "
       "streams that may wait",
       blocked_on_the_connection,
       {QuicFrame(&connection_window)},
       QUIC_TOO_MANY_UNFINISHED_STREAMS},
      {"a window for the connection lets a writer whose reader is gone send its rest without its "
       "end, with as many streams waiting as may",
       on_the_connection_without_end,
       {QuicFrame(&connection_window)},
       QUIC_NO_ERROR,
       /*honest=*/true},
      {"an ack lets a writer that the sender held back end its stream, whose reader is gone, past "
       "the streams that may wait",
       blocked_on_the_sender,
       {QuicFrame(&ack_of_all)},
       QUIC_TOO_MANY_UNFINISHED_STREAMS},
      {"data for another stream, then an ack lets a writer that the sender held back end its "
       "stream, whose reader is gone",
       blocked_on_the_sender,
       {QuicFrame(&more_filling), QuicFrame(&ack_of_all)},
       QUIC_TOO_MANY_UNFINISHED_STREAMS},
      {"an ack lets a writer that the sender held back end its stream, whose reader is gone, then "
       "data for another stream",
       blocked_on_the_sender,
       {QuicFrame(&ack_of_all), QuicFrame(&more_filling)},
       QUIC_TOO_MANY_UNFINISHED_STREAMS},
      {"an ack lets a writer that the sender held back end its stream while its reader listens",
       listening_behind_the_sender,
       {QuicFrame(&ack_of_all)},
       QUIC_NO_ERROR,
       /*honest=*/true},
      {"an ack lets a writer that the sender held back send its rest without its end, whose reader "
       "is gone, with as many streams waiting as may",
       on_the_sender_without_end,
       {QuicFrame(&ack_of_all)},
       QUIC_NO_ERROR,
       /*honest=*/true},
      {"data for another stream, then an ack lets a writer that the sender held back send its rest "
       "without its end, whose reader is gone",
       on_the_sender_without_end,
       {QuicFrame(&more_filling), QuicFrame(&ack_of_all)},
       QUIC_NO_ERROR,
       /*honest=*/true},
      {"an ack lets a writer that the sender held back send its rest without its end, whose reader "
       "is gone, then a reset of another stream",
       on_the_sender_without_end,
       {QuicFrame(&ack_of_all), QuicFrame(&resets_filling)},
       QUIC_NO_ERROR,
       /*honest=*/true},
      {"an ack lets a writer that the sender held back send its rest without its end, whose reader "
       "is gone, then a new stream",
       on_the_sender_without_end,
       {QuicFrame(&ack_of_all), QuicFrame(&new_after_filling)},
       QUIC_NO_ERROR,
       /*honest=*/true},
      {"a window for the connection and an ack let a writer end its stream, whose reader is gone, "
       "past the streams that may wait",
       acked_on_the_connection,
       {QuicFrame(&connection_window), QuicFrame(&ack_of_all)},
       QUIC_TOO_MANY_UNFINISHED_STREAMS},
      {"a window for the connection and an ack let a writer whose reader is gone send its rest "
       "without its end, with as many streams waiting as may",
       acked_on_the_connection_without_end,
       {QuicFrame(&connection_window), QuicFrame(&ack_of_all)},
       QUIC_NO_ERROR,
       /*honest=*/true},
      {"the peer's end, then a window for the connection lets a writer end its stream while its "
       "reader listens, with as many streams waiting as may",
       listening_on_the_connection,
       {QuicFrame(&end_behind_the_connection), QuicFrame(&connection_window)},
       QUIC_NO_ERROR,
       /*honest=*/true},
      {"the peer's end of a stream whose reader is gone, then a window for the connection lets its "
       "writer end it, with as many streams waiting as may",
       acked_on_the_connection,
       {QuicFrame(&end_behind_the_connection), QuicFrame(&connection_window)},
       QUIC_NO_ERROR},
      {"a window for the connection lets two writers whose readers are gone go on, one with its "
       "end, with one stream fewer waiting than may",
       two_behind_one_ending,
       {QuicFrame(&connection_window)},
       QUIC_NO_ERROR,
       /*honest=*/true},
      {"a window for the connection lets two writers whose readers are gone end their streams, "
       "with one stream fewer waiting than may",
       two_behind_both_ending,
       {QuicFrame(&connection_window)},
       QUIC_TOO_MANY_UNFINISHED_STREAMS},
      {"a window for the connection lets a writer of ours whose reader is gone send its rest "
       "without its end, with as many streams waiting as may",
       ours_on_the_connection_without_end,
       {QuicFrame(&connection_window)},
       QUIC_NO_ERROR,
       /*honest=*/true},
      {"a window lets a writer of ours end its stream, whose reader is gone, past the streams that "
       "may wait",
       ours_blocked,
       {QuicFrame(&our_window)},
       QUIC_TOO_MANY_UNFINISHED_STREAMS},
      {"the peer's end of a stream of ours whose reader is gone, then a window lets its writer end "
       "it, with as many streams waiting as may",
       ours_blocked,
       {QuicFrame(&end_of_ours), QuicFrame(&our_window)},
       QUIC_NO_ERROR},
      {"a window lets a writer of ours whose reader is gone send its rest without its end, with as "
       "many streams waiting as may",
       ours_blocked_without_end,
       {QuicFrame(&our_window)},
       QUIC_NO_ERROR,
       /*honest=*/true},
      {"a stream refused twice, then one that forgets an announced id, then one without data",
       announced_skipped,
       {QuicFrame(&refused_first), QuicFrame(&refused_again), QuicFrame(&forgets_announced),
        QuicFrame(&empty_next)},
       QUIC_INVALID_STREAM_FRAME},
      {"a stream refused once, then one that forgets an announced id, then one without data",
       announced_skipped,
       {QuicFrame(&refused_first), QuicFrame(&forgets_announced), QuicFrame(&empty_next)},
       QUIC_INVALID_STREAM_FRAME},
      {"a stream within reach that forgets a skipped id past the streams that may wait",
       unfinished,
       {QuicFrame(&forgets_skipped)},
       QUIC_TOO_MANY_UNFINISHED_STREAMS},
      {"a stream refused past the streams that may wait",
       unfinished_and_full,
       {QuicFrame(&beyond_limit)},
       QUIC_TOO_MANY_UNFINISHED_STREAMS},
      {"streams closed here past those that may wait, then a window for the connection",
       past_awaited,
       {QuicFrame(&connection_window)},
       QUIC_TOO_MANY_UNFINISHED_STREAMS},
      {"streams closed here past those that may wait, then a window for an open stream",
       past_awaited,
       {QuicFrame(&our_window)},
       QUIC_TOO_MANY_UNFINISHED_STREAMS},
      {"streams closed here past those that may wait, then a BLOCKED",
       past_awaited,
       {QuicFrame(&blocked)},
       QUIC_TOO_MANY_UNFINISHED_STREAMS},
      {"streams closed here past those that may wait, then a GOAWAY",
       past_awaited,
       {QuicFrame(&goaway)},
       QUIC_TOO_MANY_UNFINISHED_STREAMS},
      {"streams closed here past those that may wait, then a PING, after which the connection "
       "writes",
       past_awaited,
       {QuicFrame(&ping)},
       QUIC_TOO_MANY_UNFINISHED_STREAMS},
      {"streams closed here past those that may wait, then a BLOCKED, then a reset that settles "
       "one of them",
       past_awaited,
       {QuicFrame(&blocked), QuicFrame(&settles_one)},
       QUIC_TOO_MANY_UNFINISHED_STREAMS},
      {"streams closed here past those that may wait, then a GOAWAY, then a reset that settles "
       "one of them",
       past_awaited,
       {QuicFrame(&goaway), QuicFrame(&settles_one)},
       QUIC_TOO_MANY_UNFINISHED_STREAMS},
      {"streams closed here past those that may wait, then a reset that settles one of them, then "
       "a BLOCKED and a PING",
       past_awaited,
       {QuicFrame(&settles_one), QuicFrame(&blocked), QuicFrame(&ping)},
       QUIC_NO_ERROR},
      {"a window lets a writer send the FIN of a stream whose end arrived, then a new stream "
       "without data",
       finishing_writer,
       {QuicFrame(&lets_finish), QuicFrame(&empty_past_finishing)},
       QUIC_INVALID_STREAM_FRAME},
      {"the last frame that buffered frames have room for",
       nearly_full_of_frames,
       {QuicFrame(&held_further_on)},
       QUIC_NO_ERROR},
      {"the last frame that buffered frames have room for, then one more on the same stream",
       nearly_full_of_frames,
       {QuicFrame(&held_further_on), QuicFrame(&held_next)},
       QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA},
      {"a frame on a new stream, then one on a stream that holds many",
       nearly_full_of_frames,
       {QuicFrame(&held_on_another), QuicFrame(&held_further_on)},
       QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA},
  };
  for (const auto& c : kCases) {
    for (const size_t number_bytes : {4, 2, 1}) {
      SCOPED_TRACE(std::string(c.story) + ", " + std::to_string(number_bytes) + "-byte numbers");
      ScriptedPeer peer({}, kSM4G);
      c.before(peer);
      ASSERT_TRUE(peer.server.connection()->connected());
      peer.TakeFrames();
      const uint64_t undecryptable =
          peer.server.connection()->GetStats().undecryptable_packets_received;
      peer.packet_number_bytes = number_bytes;
      peer.SendFrames(c.frames);
      const uint64_t dropped =
          peer.server.connection()->GetStats().undecryptable_packets_received - undecryptable;
      if (number_bytes == 4) {
        EXPECT_EQ(peer.server.connection()->connected(), c.closes == QUIC_NO_ERROR);
        if (c.closes != QUIC_NO_ERROR) {
          EXPECT_EQ(peer.server.error(), c.closes);
        }
        continue;
      }
      if (!peer.server.connection()->connected()) {
        ADD_FAILURE() << "closed with " << peer.server.error();
        continue;
      }
      if (c.closes != QUIC_NO_ERROR || c.honest) {
        EXPECT_EQ(dropped, c.honest ? 0u : 1u);
      } else if (dropped == 1) {
        // Refused by a rule of the judgement's own: sent again with a whole number, it is taken.
        peer.packet_number_bytes = 4;
        peer.SendFrames(c.frames);
        EXPECT_TRUE(peer.server.connection()->connected());
      }
    }
  }
}

// A window that wakes a blocked writer closes nothing while the stream's reader listens: the writer
// can end only its own side, so a peer that answers our data with its window and its own data in
// one packet, in either order and with short numbers, loses none of those packets. Nor does it
// while the writer holds no end to send, whether or not the reader is gone. Once the reader has
// closed its side, the writer's end closes the stream, and the later frames of that packet, which
// would meet it closed, are refused until the packet comes again with a whole number.
TEST(FrameJudgement, AWindowThatWakesAWriterLeavesItsStreamsLaterFramesTakenWhileItsReaderListens) {
  constexpr QuicStreamId kId = 257;
  constexpr int kPackets = 5;
  const struct {
    const char* story;
    bool window_first;
    bool reader_gone;
    bool writer_ends;
    int dropped;  // of the packets, with 1-byte numbers
  } kCases[] = {
      {"a window, then data", true, false, false, 0},
      {"data, then a window", false, false, false, 0},
      {"a window that lets the writer end its side, then data", true, false, true, 0},
      {"a window, then data, once the reader gave up", true, true, false, 0},
      {"data, then a window, once the reader gave up", false, true, false, 0},
      {"a window that lets the writer end its stream, then data, once the reader gave up", true,
       true, true, 1},
      {"data, then a window that lets the writer end its stream, once the reader gave up", false,
       true, true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.story);
    ScriptedPeer peer({}, kSM4G);
    peer.Send(QuicWindowUpdateFrame{kConnectionLevelId, uint64_t{1} << 40});
    peer.SendData(kId, 0, "open");
    test::TestStream* stream = peer.server.stream(kId);
    ASSERT_NE(stream, nullptr);
    if (c.reader_gone) stream->CloseReadSide();
    // As if it had written its window full, with more to send, in steps of 10 bytes a window.
    const QuicStreamOffset window = stream->flow_controller()->SendWindowSize();
    stream->flow_controller()->AddBytesSent(window);
    stream->WriteOrBufferData(std::string(c.writer_ends ? 10 : 10 * kPackets + 1, 'w'),
                              c.writer_ends, nullptr);
    ASSERT_TRUE(stream->flow_controller()->IsBlocked());
    peer.TakeFrames();
    const uint64_t undecryptable =
        peer.server.connection()->GetStats().undecryptable_packets_received;
    const uint64_t received = stream->flow_controller()->highest_received_byte_offset();
    int dropped = 0;
    for (int i = 0; i < kPackets; ++i) {
      const QuicWindowUpdateFrame grows{kId, window + 10 * static_cast<uint64_t>(i + 1)};
      const QuicStreamFrame data(kId, false, 4 + 5 * i, "data!");
      const std::vector<QuicFrame> frames =
          c.window_first ? std::vector<QuicFrame>{QuicFrame(&grows), QuicFrame(&data)}
                         : std::vector<QuicFrame>{QuicFrame(&data), QuicFrame(&grows)};
      peer.packet_number_bytes = 1;
      peer.SendFrames(frames);
      const uint64_t now = peer.server.connection()->GetStats().undecryptable_packets_received;
      if (now != undecryptable + dropped) {
        ++dropped;
        // Refused by a rule of the judgement's own: sent again with a whole number, it is taken.
        peer.packet_number_bytes = 4;
        peer.SendFrames(frames);
      }
      ASSERT_TRUE(peer.server.connection()->connected()) << peer.server.error();
      if (c.writer_ends) break;
      ASSERT_TRUE(stream->flow_controller()->IsBlocked()) << "packet " << i;
    }
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(peer.server.connection()->GetStats().undecryptable_packets_received - undecryptable,
              static_cast<uint64_t>(c.dropped));
    if (c.writer_ends && c.reader_gone) {
      EXPECT_TRUE(peer.server.IsClosedStream(kId));
    } else if (c.writer_ends) {
      EXPECT_TRUE(stream->write_side_closed());
      EXPECT_EQ(stream->flow_controller()->highest_received_byte_offset(), 9u);
    } else {
      EXPECT_EQ(stream->flow_controller()->highest_received_byte_offset(),
                std::max<uint64_t>(received, 4 + 5 * kPackets));
    }
  }

  // The peer's end arrived unread: the woken writer's FIN makes the stream count as finished, and
  // a reset after it in the packet counts it closed once, as the judgement counts it.
  ScriptedPeer peer({}, kSM4G);
  peer.Send(QuicWindowUpdateFrame{kConnectionLevelId, uint64_t{1} << 40});
  peer.server.streams_read = false;
  peer.SendData(kId, 0, "end", /*fin=*/true);
  test::TestStream* stream = peer.server.stream(kId);
  stream->flow_controller()->AddBytesSent(stream->flow_controller()->SendWindowSize());
  stream->WriteOrBufferData("rest", true, nullptr);
  ASSERT_TRUE(stream->flow_controller()->IsBlocked());
  const size_t open = peer.server.NumOpenPeerStreams();
  const uint64_t undecryptable =
      peer.server.connection()->GetStats().undecryptable_packets_received;
  const QuicWindowUpdateFrame lets_finish{kId, uint64_t{1} << 30};
  const QuicRstStreamFrame reset(kId, QUIC_STREAM_CANCELLED, 3);
  peer.packet_number_bytes = 1;
  peer.SendFrames(std::vector<QuicFrame>{QuicFrame(&lets_finish), QuicFrame(&reset)});
  ASSERT_TRUE(peer.server.connection()->connected()) << peer.server.error();
  EXPECT_EQ(peer.server.connection()->GetStats().undecryptable_packets_received, undecryptable);
  EXPECT_EQ(peer.server.NumOpenPeerStreams(), open - 1);
}

// Judging a frame copies the session's stream ids only where the frame really keeps or forgets one:
// in a session that keeps every skipped id that it may, a frame that opens the next stream, opens
// a fixed channel or resets an open stream allocates no more than in a session that keeps none,
// and the session's own ids stay as they were.
TEST(FrameJudgement, JudgingAFrameCopiesTheSkippedIdsOnlyWhereItChangesThem) {
  const auto skips_all_it_may = [](ScriptedPeer& peer) {
    peer.SendData(257, 0, "open");
    const QuicStreamId largest = peer.server.LargestPeerStreamId();
    QuicStreamId far = largest;
    while (peer.server.FateOfNewStream(far + 2) != QuicSession::NewStreamFate::kOutOfReach) {
      far += 2;
    }
    peer.SendData(far, 0, "open");
  };
  const auto in_order = [](ScriptedPeer& peer) {
    peer.SendData(257, 0, "open");
    peer.SendData(259, 0, "open");
  };
  const struct {
    const char* story;
    std::function<JudgedFrame(ScriptedPeer&)> frame;
  } kCases[] = {
      {"the next stream",
       [](ScriptedPeer& peer) {
         return QuicStreamFrame(peer.server.LargestPeerStreamId() + 2, false, 0, "x");
       }},
      {"a fixed channel", [](ScriptedPeer&) { return QuicStreamFrame(9, false, 0, "x"); }},
      {"a reset of an open stream",
       [](ScriptedPeer& peer) {
         return QuicRstStreamFrame(peer.server.LargestPeerStreamId(), QUIC_STREAM_CANCELLED, 4);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.story);
    size_t allocations[2] = {};
    for (const bool skipped : {false, true}) {
      ScriptedPeer peer({}, kSM4G);
      (skipped ? skips_all_it_may : in_order)(peer);
      const size_t remembered = peer.server.RememberedStreamIds();
      if (skipped) {
        ASSERT_GE(remembered, peer.server.max_peer_streams() - 1);
      }
      const JudgedFrame frame = c.frame(peer);
      JudgedFrames judged;
      ASSERT_EQ(Judge(peer.server, {frame}, &judged), JudgedRefusal::kNone);  // warms the maps
      const test::AllocationCounter counter;
      ASSERT_EQ(Judge(peer.server, {frame}, &judged), JudgedRefusal::kNone);
      allocations[skipped] = counter.count();
      EXPECT_EQ(peer.server.RememberedStreamIds(), remembered);
    }
    EXPECT_LE(allocations[1], allocations[0]);
  }

  // Once a short-numbered packet is judged and taken, the session alone holds its ids again: its
  // next change to them, an announced stream, copies nothing.
  ScriptedPeer peer({}, kSM4G);
  skips_all_it_may(peer);
  const QuicStreamId next = peer.server.LargestPeerStreamId() + 2;
  peer.packet_number_bytes = 1;
  peer.SendData(next, 0, "x");
  ASSERT_NE(peer.server.stream(next), nullptr);
  const test::AllocationCounter counter;
  ASSERT_TRUE(peer.server.AnnouncePeerStream(next + 4));
  EXPECT_LT(counter.count(), 8u);
}
}  // namespace
}  // namespace net
