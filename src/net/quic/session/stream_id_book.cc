#include "net/quic/session/stream_id_book.h"

#include <algorithm>

#include "base/logging.h"

namespace net {

StreamIdBook::StreamIdBook(Perspective perspective, size_t max_open_streams)
    : next_stream_id_(perspective == IS_SERVER ? kFirstServerStreamId : kFirstClientStreamId),
      perspective_(perspective) {
  SetAgreedMaximum(max_open_streams);
}

StreamIdBook::StreamIdBook(const StreamIdBook& other) = default;
StreamIdBook& StreamIdBook::operator=(const StreamIdBook& other) = default;
StreamIdBook::~StreamIdBook() = default;

size_t StreamIdBook::WithStreamMargin(size_t max_streams) {
  constexpr size_t kLeastMargin = 10;
  constexpr float kMarginFactor = 1.1f;
  return std::max(max_streams + kLeastMargin,
                  static_cast<size_t>(static_cast<float>(max_streams) * kMarginFactor));
}

void StreamIdBook::SetAgreedMaximum(size_t agreed) {
  // The margin once, on either side, and only for the peer's streams: ours stay within the peer's
  // own maximum, which leaves the margin to the streams that it counts as closed before we do.
  max_peer_streams_ = WithStreamMargin(agreed);
  max_own_streams_ = agreed;
}

QuicStreamId StreamIdBook::FirstPeerStreamId() const {
  return perspective_ == IS_SERVER ? kFirstClientStreamId : kFirstServerStreamId;
}

bool StreamIdBook::IsPeerApplicationStream(QuicStreamId id) const {
  const QuicStreamId first = FirstPeerStreamId();
  return id >= first && (id - first) % kStreamIdStep == 0;
}

bool StreamIdBook::IsOwnApplicationStream(QuicStreamId id) const {
  return id >= kFirstApplicationStreamId && !IsPeerApplicationStream(id);
}

QuicStreamId StreamIdBook::LargestPeerStreamId() const {
  // Before the peer's first stream, its reach starts just below that stream's id.
  return std::max<QuicStreamId>(largest_opened_peer_stream_id_,
                                FirstPeerStreamId() - kStreamIdStep);
}

bool StreamIdBook::WithinPeerReach(QuicStreamId id, QuicStreamId largest) const {
  return id <= uint64_t{largest} + kStreamIdStep * max_peer_streams_;
}

bool StreamIdBook::IsClosedId(QuicStreamId id) const {
  if (id <= largest_fixed_peer_stream_id()) return true;
  if (id < kFirstApplicationStreamId) return closed_fixed_streams_.test(id);
  if (IsPeerApplicationStream(id)) {
    return id <= largest_opened_peer_stream_id_ && !HasStreamId(&StreamIdSets::unopened_peer, id);
  }
  return id < next_stream_id_ || HasStreamId(&StreamIdSets::own_ahead, id);
}

StreamIdBook::NewStreamFate StreamIdBook::FateOfNewStream(QuicStreamId id) const {
  if (IsClosedId(id)) return NewStreamFate::kClosed;
  if (id < kFirstApplicationStreamId) return NewStreamFate::kOpen;
  // Ours that are not open are closed below next_stream_id_, and not yet opened above it.
  if (!IsPeerApplicationStream(id)) return NewStreamFate::kNotThePeers;
  if (!WithinPeerReach(id, LargestPeerStreamId())) return NewStreamFate::kOutOfReach;
  if (HasStreamId(&StreamIdSets::announced_peer, id)) return NewStreamFate::kOpen;
  if (NumOpenPeerStreams() >= max_peer_streams_) return NewStreamFate::kRefuse;
  return NewStreamFate::kOpen;
}

StreamIdBook::Forgotten StreamIdBook::OnStreamOpened(QuicStreamId id) {
  Forgotten forgotten;
  if (IsPeerApplicationStream(id)) {
    ++open_peer_streams_;
    ForgetStreamId(&StreamIdSets::announced_peer, id);
    NotePeerStreamId(id, &forgotten);
    ForgetStreamId(&StreamIdSets::unopened_peer, id);
  } else if (IsOwnApplicationStream(id)) {
    ++open_own_streams_;
    // Every id of ours below the next that is not open counts as closed.
    if (id >= next_stream_id_) KeepStreamId(&StreamIdSets::own_ahead, id);
    SkipOwnStreamsAhead();
  }
  return forgotten;
}

StreamIdBook::Forgotten StreamIdBook::OnStreamClosed(QuicStreamId id, bool counted) {
  if (IsPeerApplicationStream(id) && counted) --open_peer_streams_;
  if (IsOwnApplicationStream(id)) --open_own_streams_;
  return NoteClosedStream(id);
}

StreamIdBook::Forgotten StreamIdBook::NoteClosedStream(QuicStreamId id) {
  Forgotten forgotten;
  if (id < kFirstApplicationStreamId) {
    closed_fixed_streams_.set(id);
  } else if (IsPeerApplicationStream(id)) {
    ForgetStreamId(&StreamIdSets::announced_peer, id);
    NotePeerStreamId(id, &forgotten);
    ForgetStreamId(&StreamIdSets::unopened_peer, id);
  }
  return forgotten;
}

void StreamIdBook::NotePeerStreamId(QuicStreamId id, Forgotten* forgotten) {
  const QuicStreamId largest = LargestPeerStreamId();
  if (id <= largest) return;
  // Only the highest ids that the set keeps are worth the walk. Those below them are closed: only
  // a peer that raced past its reach skips so many at once.
  const uint64_t kept = SkippedIdsKept(largest, id);
  const auto lowest_kept = static_cast<QuicStreamId>(uint64_t{id} - kStreamIdStep * kept);
  for (uint64_t skipped = lowest_kept; skipped < id; skipped += kStreamIdStep) {
    KeepStreamId(&StreamIdSets::unopened_peer, static_cast<QuicStreamId>(skipped));
  }
  largest_opened_peer_stream_id_ = id;
  // A connect record may have announced one of the ids closed so; it no longer counts.
  if (stream_ids_) {
    const std::set<QuicStreamId>& announced = stream_ids_->announced_peer;
    if (announced.upper_bound(largest) != announced.lower_bound(lowest_kept)) {
      std::set<QuicStreamId>& changed = SetsToChange().announced_peer;
      changed.erase(changed.upper_bound(largest), changed.lower_bound(lowest_kept));
    }
  }
  // No honest peer leaves more streams behind than it may have open. One forgotten counts as
  // refused, so that the peer hears of it and its end still settles the connection's window.
  while (NumStreamIds(&StreamIdSets::unopened_peer) > max_peer_streams_) {
    StreamIdSets& sets = SetsToChange();
    const QuicStreamId lowest = *sets.unopened_peer.begin();
    sets.unopened_peer.erase(sets.unopened_peer.begin());
    sets.announced_peer.erase(lowest);
    forgotten->push_back(lowest);
  }
}

uint64_t StreamIdBook::SkippedIdsKept(QuicStreamId largest, QuicStreamId id) const {
  if (id <= largest) return 0;
  return std::min<uint64_t>((id - largest) / kStreamIdStep - 1, max_peer_streams_);
}

void StreamIdBook::SkipOwnStreamsAhead() {
  while (OwnStreamIdsLeft() &&
         ForgetStreamId(&StreamIdSets::own_ahead, static_cast<QuicStreamId>(next_stream_id_)) > 0) {
    next_stream_id_ += kStreamIdStep;
  }
}

QuicStreamId StreamIdBook::GetNextStreamId() {
  // The callers ask MayOpenOutgoingStream first; past the last id ours would start again at the
  // handshake stream or the fixed channels.
  CHECK(OwnStreamIdsLeft());
  const auto id = static_cast<QuicStreamId>(next_stream_id_);
  next_stream_id_ += kStreamIdStep;
  SkipOwnStreamsAhead();
  return id;
}

StreamIdBook::StreamIdSets& StreamIdBook::SetsToChange() {
  if (!stream_ids_) {
    stream_ids_ = std::make_shared<StreamIdSets>();
  } else if (stream_ids_.use_count() > 1) {
    stream_ids_ = std::make_shared<StreamIdSets>(*stream_ids_);
  }
  return *stream_ids_;
}

void StreamIdBook::KeepStreamId(StreamIdSet set, QuicStreamId id) {
  if (HasStreamId(set, id)) return;
  (SetsToChange().*set).insert(id);
}

size_t StreamIdBook::RememberedIds() const {
  return NumStreamIds(&StreamIdSets::unopened_peer) + NumStreamIds(&StreamIdSets::announced_peer) +
         NumStreamIds(&StreamIdSets::own_ahead) + closed_fixed_streams_.count();
}

}  // namespace net
