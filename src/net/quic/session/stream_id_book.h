#pragma once

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "net/quic/quic_protocol.h"

namespace net {

// The rules of stream ids: which ids either end may open, which are closed, how many streams may be
// open, and what the ids that the peer skips become. Knows nothing of the streams themselves: the
// session tells it of each stream that opens or closes, and is told of each id that it must refuse.
// Owned by the session, on the connection's thread; the judgement of a packet applies the same
// operations to a copy, so that what a frame does to the ids reaches the packet's next frame as the
// handler leaves it.
//
// The server numbers its streams 256, 258, ... and the client 257, 259, ...; lower ids are fixed
// channels, which either end opens by number. The peer opens streams of its own parity within its
// reach (FateOfNewStream).
class StreamIdBook {
 public:
  // Ids below are the fixed channels, which both ends open by number.
  static constexpr QuicStreamId kFirstApplicationStreamId = 256;
  static constexpr QuicStreamId kFirstServerStreamId = 256;
  static constexpr QuicStreamId kFirstClientStreamId = 257;
  static constexpr QuicStreamId kStreamIdStep = 2;
  static constexpr QuicStreamId kLastStreamId = std::numeric_limits<QuicStreamId>::max();

  // Ids of the peer's that were refused because the session forgot them: each must be reset, and
  // its end settles the connection's window.
  using Forgotten = std::vector<QuicStreamId>;

  StreamIdBook(Perspective perspective, size_t max_open_streams);
  StreamIdBook(const StreamIdBook& other);
  StreamIdBook& operator=(const StreamIdBook& other);
  StreamIdBook(StreamIdBook&&) = default;
  StreamIdBook& operator=(StreamIdBook&&) = default;
  ~StreamIdBook();

  // The larger of n + 10 and n × 1.1: the peer may already count as closed some streams that we
  // do not yet.
  static size_t WithStreamMargin(size_t max_streams);

  // The one place that sets the limits, from the maximum of open streams that both ends agreed on,
  // with the same meaning on either side: ours stay within it, and what counts the peer's streams
  // allows the margin for those that the peer counts as closed before we do.
  void SetAgreedMaximum(size_t agreed);
  // How many of the peer's streams may be open, with the margin. It is also how far the peer's
  // reach goes beyond its largest stream, how many of the ids that it skipped are kept, and (in the
  // session) how many closed streams may wait for their final offset.
  size_t max_peer_streams() const { return max_peer_streams_; }
  // How many streams of our own the peer allows open at once: the agreed maximum.
  size_t max_own_streams() const { return max_own_streams_; }

  // Of 256 and above, by parity.
  bool IsPeerApplicationStream(QuicStreamId id) const;
  bool IsOwnApplicationStream(QuicStreamId id) const;
  QuicStreamId FirstPeerStreamId() const;
  // The fixed id that the peer's ids start after, named in a GOAWAY.
  QuicStreamId largest_fixed_peer_stream_id() const {
    return perspective_ == IS_SERVER ? kCryptoStreamId : 0;
  }
  // Of the peer's application streams: the largest that it opened or that was refused, or the id
  // just below its first. Its reach starts there.
  QuicStreamId LargestPeerStreamId() const;

  // Whether `id`, which has no open stream, is closed.
  bool IsClosedId(QuicStreamId id) const;

  // What a stream id without an open stream becomes when the peer names it: a stream opened, one
  // refused, or a closed stream whose final offset may settle the connection's window.
  //
  // Fixed channels always open. A stream of the peer's opens within its reach and the limit of
  // open streams; beyond either it is refused with a reset and counts as closed, so that its
  // final offset settles the window. Beyond the reach the handler refuses it so, and the judgement
  // drops it, since garbage names such ids. An id of ours that we did not open is none that the
  // peer can have opened: it is answered with a reset and forgotten.
  enum class NewStreamFate { kOpen, kRefuse, kClosed, kOutOfReach, kNotThePeers };
  NewStreamFate FateOfNewStream(QuicStreamId id) const;

  // The peer's application streams that are open, and those announced that have not arrived.
  size_t NumOpenPeerStreams() const {
    return open_peer_streams_ + NumStreamIds(&StreamIdSets::announced_peer);
  }
  bool IsAnnounced(QuicStreamId id) const { return HasStreamId(&StreamIdSets::announced_peer, id); }
  // Counts a stream that a connect record announces, until it arrives or is refused.
  void Announce(QuicStreamId id) { KeepStreamId(&StreamIdSets::announced_peer, id); }
  // Whether one more stream of our own has an id, and stays within the peer's limit of open
  // streams.
  bool MayOpenOutgoingStream() const {
    return OwnStreamIdsLeft() && open_own_streams_ < max_own_streams_;
  }
  // Ids of ours never start again: once the last is taken, no stream of ours opens.
  bool OwnStreamIdsLeft() const { return next_stream_id_ <= kLastStreamId; }

  // A stream opened.
  [[nodiscard]] Forgotten OnStreamOpened(QuicStreamId id);
  // A stream of the peer's whose end arrived in full and whose end of ours was sent: the peer
  // counts it closed from then on, and so does the limit of the peer's streams, although it stays
  // open until its reader is done. Once for a stream.
  void OnPeerStreamFinished(QuicStreamId id) {
    if (IsPeerApplicationStream(id)) --open_peer_streams_;
  }
  // An open stream closed; `counted` unless OnPeerStreamFinished told of it already.
  [[nodiscard]] Forgotten OnStreamClosed(QuicStreamId id, bool counted = true);
  // An id that never had a stream is closed for good: refused by the subclass or by the rule.
  [[nodiscard]] Forgotten NoteClosedStream(QuicStreamId id);

  // Refusals of the peer's streams, forgotten ones included.
  void CountRefusal() { ++refused_peer_streams_; }
  uint64_t refused_peer_streams() const { return refused_peer_streams_; }

  // Only while OwnStreamIdsLeft().
  QuicStreamId GetNextStreamId();
  QuicStreamId GetCurrentNextStreamId() const {
    return static_cast<QuicStreamId>(std::min<uint64_t>(next_stream_id_, kLastStreamId));
  }
  // So that a test need not open some two thousand million streams first.
  void SetNextStreamIdForTesting(QuicStreamId id) { next_stream_id_ = id; }

  // The ids kept beside the open streams, the fixed channels closed included: bounded by the limit
  // of open streams, whatever the number of streams that ever opened and closed.
  size_t RememberedIds() const;

 private:
  bool WithinPeerReach(QuicStreamId id, QuicStreamId largest) const;
  // The id is the peer's largest from now on; the ids it skips may still open, as many as the
  // limit of open streams, the highest of them. Those beyond are forgotten.
  void NotePeerStreamId(QuicStreamId id, Forgotten* forgotten);
  // How many of the ids that the peer skips by naming `id` above `largest` the book keeps.
  uint64_t SkippedIdsKept(QuicStreamId largest, QuicStreamId id) const;
  // Steps past the ids of ours that were opened ahead of it.
  void SkipOwnStreamsAhead();

  // The stream ids that the order of the ids alone does not tell.
  struct StreamIdSets {
    // Below the largest, never opened, the lowest forgotten first.
    std::set<QuicStreamId> unopened_peer;
    std::set<QuicStreamId> announced_peer;
    // Ours that were opened by number at or above next_stream_id_, which it skips as it passes
    // them.
    std::set<QuicStreamId> own_ahead;
  };
  using StreamIdSet = std::set<QuicStreamId> StreamIdSets::*;
  bool HasStreamId(StreamIdSet set, QuicStreamId id) const {
    return stream_ids_ && (stream_ids_.get()->*set).contains(id);
  }
  size_t NumStreamIds(StreamIdSet set) const {
    return stream_ids_ ? (stream_ids_.get()->*set).size() : 0;
  }
  // The sets to change: made at the first id kept, and this book's own from the first change on.
  StreamIdSets& SetsToChange();
  // Each changes the sets only where an id really comes or goes.
  void KeepStreamId(StreamIdSet set, QuicStreamId id);
  size_t ForgetStreamId(StreamIdSet set, QuicStreamId id) {
    return HasStreamId(set, id) ? (SetsToChange().*set).erase(id) : 0;
  }

  size_t max_peer_streams_ = 0;
  size_t max_own_streams_ = 0;
  // Past kLastStreamId once our ids are used up.
  uint64_t next_stream_id_;
  // Beside the id below, which it pairs with in one word.
  Perspective perspective_;
  // Of the peer's application streams, opened here or refused. Those below it that are neither open
  // nor among the unopened ids are closed; so are ours below next_stream_id_ that are not
  // open. That keeps what the book remembers bounded by the open streams.
  QuicStreamId largest_opened_peer_stream_id_ = 0;
  // Made at the first id kept: a connection whose streams open in order keeps none. A copy of the
  // book shares them with the original until either changes them (SetsToChange), so that judging a
  // frame copies only the counts above unless the frame really keeps or forgets an id. The books
  // that share them are all on one thread, and none changes them but through SetsToChange.
  std::shared_ptr<StreamIdSets> stream_ids_;
  size_t open_peer_streams_ = 0;
  size_t open_own_streams_ = 0;
  uint64_t refused_peer_streams_ = 0;
  // Of the fixed channels; every other closed id follows from the ids above.
  std::bitset<kFirstApplicationStreamId> closed_fixed_streams_;
};

}  // namespace net
