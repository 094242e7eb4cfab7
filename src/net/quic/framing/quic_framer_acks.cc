// Reads, measures and writes ack frames.

#include <algorithm>
#include <limits>

#include "base/logging.h"
#include "net/quic/framing/quic_data_reader.h"
#include "net/quic/framing/quic_data_writer.h"
#include "net/quic/framing/quic_framer.h"
#include "net/quic/framing/ufloat16.h"
#include "net/quic/framing/wire_format.h"
#include "net/quic/recovery/quic_received_entropy_hash_calculator_interface.h"

namespace net {
namespace {

using Run = PacketNumberQueue::Run;

constexpr size_t kEntropyHashSize = 1;
constexpr size_t kAckDelaySize = 2;
constexpr size_t kCountSize = 1;  // Of the timestamps, of the ranges and of the revived packets.
constexpr size_t kRangeLengthSize = 1;
// One byte holds the length less one, so 255 stands for 256 packets.
constexpr uint64_t kMaxRangeLength = 256;
constexpr size_t kMaxTimestamps = 255;
constexpr uint64_t kMaxTimestampDistance = 255;
// One byte of distance below the largest observed, then four bytes of time; a further timestamp
// has a two-byte UFloat16 increment instead.
constexpr size_t kFirstTimestampSize = 5;
constexpr size_t kFurtherTimestampSize = 3;

constexpr size_t SubtractOrZero(size_t a, size_t b) { return a > b ? a - b : 0; }

// What an ack's missing packets need on the wire.
struct AckFrameInfo {
  QuicPacketNumberLength largest_observed_length;
  QuicPacketNumberLength missing_delta_length;
  size_t num_ranges;

  size_t range_size() const { return missing_delta_length + kRangeLengthSize; }
  // The block has two counts, and both are present even at zero. With 3 ranges, one-byte deltas
  // and 1 revived packet of two bytes it is 1 + 3 * 2 + 1 + 2 = 10.
  size_t RangesBlockSize(size_t ranges, size_t revived) const {
    if (num_ranges == 0) return 0;
    return kCountSize + ranges * range_size() + kCountSize + revived * largest_observed_length;
  }
};

// Missing runs 10..12 and 20..319 with 400 the largest observed give 1 + 2 ranges, as 299 / 256 +
// 1 is 2, and deltas of 8 and 81. AppendRanges counts from the packet below the next run and
// writes 7 for the 8, so the maximum is an upper bound, which still holds when the highest ranges
// are dropped.
AckFrameInfo GetAckFrameInfo(const QuicAckFrame& frame) {
  const std::span<const Run> runs = frame.missing_packets.runs();
  size_t num_ranges = 0;
  uint64_t max_delta = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    num_ranges += (runs[i].last - runs[i].first) / kMaxRangeLength + 1;
    const QuicPacketNumber next = i + 1 < runs.size() ? runs[i + 1].first : frame.largest_observed;
    max_delta = std::max(max_delta, next - runs[i].last);
  }
  return {QuicFramer::GetMinSequenceNumberLength(frame.largest_observed),
          QuicFramer::GetMinSequenceNumberLength(max_delta), num_ranges};
}

// Walks the missing packets from the highest range down. A long run is cut into ranges from its
// low end, so its highest range is the short one.
class DescendingRanges {
 public:
  // Borrows the queue's runs, so the queue must outlive the walk and not change during it.
  explicit DescendingRanges(const PacketNumberQueue& missing) : runs_(missing.runs()) {}

  // For the run 20..319 it returns 276..319, as 299 % 256 is 43, and then 20..275 with taken_ at
  // 44. The run is dropped once its first packet is reached. At most num_ranges calls are valid,
  // since back() needs a run.
  Run Next() {
    const Run& run = runs_.back();
    const QuicPacketNumber last = run.last - taken_;
    const Run range = {last - (last - run.first) % kMaxRangeLength, last};
    taken_ += range.last - range.first + 1;
    if (range.first == run.first) {
      runs_ = runs_.first(runs_.size() - 1);
      taken_ = 0;
    }
    return range;
  }

 private:
  std::span<const Run> runs_;
  uint64_t taken_ = 0;  // From the top of the last run.
};

// `room` is what the buffer has beyond the smallest ack.
size_t NumRangesThatFit(const AckFrameInfo& info, size_t room) {
  if (info.num_ranges == 0) return 0;
  // Only a whole ack has a timestamp count.
  if (info.num_ranges <= kMaxNackRanges &&
      kCountSize + info.RangesBlockSize(info.num_ranges, 0) <= room) {
    return info.num_ranges;
  }
  const size_t fitting = SubtractOrZero(room, info.RangesBlockSize(0, 0)) / info.range_size();
  // Ranges that fit only without the timestamp count must still be cut. With 3 ranges of 2 bytes a
  // whole ack needs 1 + 1 + 6 + 1 = 9 bytes; a room of 8 gives 3 fitting, which num_ranges - 1
  // lowers to 2. Returning 3 would make the caller treat the ack as whole.
  return std::min({fitting, kMaxNackRanges, info.num_ranges - 1});
}

bool AppendRanges(const AckFrameInfo& info, DescendingRanges ranges, size_t count,
                  QuicPacketNumber reference, QuicDataWriter* writer) {
  if (!writer->WriteUInt8(static_cast<uint8_t>(count))) return false;
  for (size_t i = 0; i < count; ++i) {
    const Run range = ranges.Next();
    if (!writer->WriteUIntN(reference - range.last, info.missing_delta_length) ||
        !writer->WriteUInt8(static_cast<uint8_t>(range.last - range.first))) {
      return false;
    }
    // The next delta counts from the packet below this range. For 10..12 and 20..319 under 400 the
    // pairs are 81 and 43, 0 and 255, 7 and 2, so two pieces of one run have delta 0.
    reference = range.first - 1;
  }
  return true;
}

// Writes as many of the lowest `available` revived packets as fit.
bool AppendRevivedPackets(const QuicAckFrame& frame, size_t available, size_t number_length,
                          QuicDataWriter* writer) {
  const size_t count =
      std::min(available, SubtractOrZero(writer->remaining(), kCountSize) / number_length);
  if (!writer->WriteUInt8(static_cast<uint8_t>(count))) return false;
  auto revived = frame.revived_packets.begin();
  for (size_t i = 0; i < count; ++i, ++revived) {
    LOG_IF(ERROR, !frame.missing_packets.Contains(*revived));
    if (!writer->WriteUIntN(*revived, number_length)) return false;
  }
  return true;
}

size_t TimestampsSize(size_t count) {
  return count == 0 ? 0 : kFirstTimestampSize + (count - 1) * kFurtherTimestampSize;
}

// The inverse of TimestampsSize: 3 take 5 + 2 * 3 = 11 bytes, and a room of 10 holds 1 + 5 / 3 =
// 2.
size_t NumTimestampsThatFit(size_t room) {
  return room < kFirstTimestampSize ? 0 : 1 + (room - kFirstTimestampSize) / kFurtherTimestampSize;
}

}  // namespace

size_t QuicFramer::GetMinAckFrameSize(QuicPacketNumberLength largest_observed_length) {
  return wire::kFrameTypeSize + kEntropyHashSize + largest_observed_length + kAckDelaySize;
}

// The size with no buffer limit. Over 255 ranges the ack counts as truncated and has no timestamp
// part. The packet number length goes unused, because the widths come from the ack's own numbers.
size_t QuicFramer::GetAckFrameSize(const QuicAckFrame& ack,
                                   QuicPacketNumberLength /*packet_number_length*/) {
  const AckFrameInfo info = GetAckFrameInfo(ack);
  size_t size = GetMinAckFrameSize(info.largest_observed_length) +
                info.RangesBlockSize(std::min(info.num_ranges, kMaxNackRanges),
                                     std::min(ack.revived_packets.size(), kMaxRevivedPackets));
  if (info.num_ranges <= kMaxNackRanges) {
    size += kCountSize + TimestampsSize(ack.received_packets.size());
  }
  return size;
}

// Writes the fixed fields, then timestamps if the ack is whole, then ranges and revived packets;
// ProcessAckFrame reads in that order. When space is short, timestamps give way first, then
// revived packets, then ranges, and only lost ranges mark the ack truncated.
bool QuicFramer::AppendAckFrameAndTypeByte(const QuicAckFrame& frame,
                                           QuicDataWriter* writer) const {
  const AckFrameInfo info = GetAckFrameInfo(frame);
  const size_t room =
      SubtractOrZero(writer->remaining(), GetMinAckFrameSize(info.largest_observed_length));
  const size_t num_ranges = NumRangesThatFit(info, room);
  const bool truncated = num_ranges < info.num_ranges;

  DescendingRanges ranges(frame.missing_packets);
  QuicPacketNumber largest_observed = frame.largest_observed;
  QuicPacketEntropyHash entropy_hash = frame.entropy_hash;
  size_t num_revived = frame.revived_packets.size();
  if (truncated) {
    VLOG(1) << "Truncating ack from " << info.num_ranges << " ranges to " << num_ranges;
    // Dropping the highest ranges means lowering the largest observed below them: keeping only
    // 10..12 out of 10..12 and 20..319 makes it 19. It is still written in the width of the old
    // value, which is at least as large.
    for (size_t i = num_ranges; i < info.num_ranges; ++i)
      largest_observed = ranges.Next().first - 1;
    // The hash has to match the lowered number, so an entropy calculator must be set before an ack
    // can be truncated.
    entropy_hash = entropy_calculator_->EntropyHash(largest_observed);
    // The peer closes the connection over a revived packet that the ack does not list as missing.
    num_revived = std::distance(frame.revived_packets.begin(),
                                frame.revived_packets.upper_bound(largest_observed));
  }
  num_revived = std::min(num_revived, kMaxRevivedPackets);

  // The ranges bit follows the original count, so an ack cut to no ranges still has the bit and
  // the two counts that the reader then expects.
  const uint8_t type = wire::kAckFrameBit | (info.num_ranges > 0 ? wire::kAckHasRangesBit : 0) |
                       (truncated ? wire::kAckTruncatedBit : 0) |
                       wire::PacketNumberLengthToCode(info.largest_observed_length)
                           << wire::kAckLargestObservedCodeShift |
                       wire::PacketNumberLengthToCode(info.missing_delta_length);
  // An infinite delay saturates to the value that stands for it.
  if (!writer->WriteUInt8(type) || !writer->WriteUInt8(entropy_hash) ||
      !writer->WriteUIntN(largest_observed, info.largest_observed_length) ||
      !writer->WriteUFloat16(frame.delta_time_largest_observed.ToMicroseconds())) {
    return false;
  }
  if (!truncated) {
    // Ranges and revived packets are reserved first. If they take all the room, the timestamp
    // count still goes out and can cost a revived packet its place.
    const size_t spare = SubtractOrZero(room, info.RangesBlockSize(num_ranges, num_revived));
    if (!AppendTimestampToAckFrame(frame, spare, writer)) return false;
  }
  return info.num_ranges == 0 ||
         (AppendRanges(info, ranges, num_ranges, largest_observed, writer) &&
          AppendRevivedPackets(frame, num_revived, info.largest_observed_length, writer));
}

// Writes the count and as many of the newest timestamps as fit into `room` with it.
bool QuicFramer::AppendTimestampToAckFrame(const QuicAckFrame& frame, size_t room,
                                           QuicDataWriter* writer) const {
  const std::span all(frame.received_packets);
  if (all.size() > kMaxTimestamps) return false;
  // Relies on received_packets being ordered oldest first. With a room of 12, the 11 bytes after
  // the count hold 3, so the last 3 of 5 are sent.
  const auto newest =
      all.last(std::min(all.size(), NumTimestampsThatFit(SubtractOrZero(room, kCountSize))));
  if (!writer->WriteUInt8(static_cast<uint8_t>(newest.size()))) return false;

  for (size_t i = 0; i < newest.size(); ++i) {
    const auto& [packet_number, time] = newest[i];
    // A number above the largest observed wraps to a huge distance and fails the check below.
    const uint64_t distance = frame.largest_observed - packet_number;
    if (distance > kMaxTimestampDistance || !writer->WriteUInt8(static_cast<uint8_t>(distance))) {
      return false;
    }
    // The first time counts from creation_time_ and keeps its low 32 bits; each later one is the
    // gap to its predecessor.
    const bool written =
        i == 0
            ? writer->WriteUInt32(static_cast<uint32_t>((time - creation_time_).ToMicroseconds()))
            : writer->WriteUFloat16((time - newest[i - 1].second).ToMicroseconds());
    if (!written) return false;
  }
  return true;
}

bool QuicFramer::ProcessAckFrame(QuicDataReader* reader, uint8_t type, QuicAckFrame* frame) {
  const size_t missing_delta_length = PacketNumberLengthFromCode(type);
  const size_t largest_observed_length =
      PacketNumberLengthFromCode(type >> wire::kAckLargestObservedCodeShift);
  frame->is_truncated = type & wire::kAckTruncatedBit;

  if (!reader->ReadUInt8(&frame->entropy_hash)) {
    return Fail("Unable to read entropy hash for received packets.");
  }
  if (!reader->ReadUIntN(&frame->largest_observed, largest_observed_length)) {
    return Fail("Unable to read largest observed.");
  }
  uint64_t delay = 0;
  if (!reader->ReadUFloat16(&delay)) return Fail("Unable to read delta time largest observed.");
  frame->delta_time_largest_observed = delay == kUFloat16MaxValue
                                           ? QuicTime::Delta::Infinite()
                                           : QuicTime::Delta::FromMicroseconds(delay);

  if (!frame->is_truncated && !ProcessTimestampsInAckFrame(reader, frame)) return false;
  if (!(type & wire::kAckHasRangesBit)) return true;
  return ProcessMissingPackets(reader, missing_delta_length, frame) &&
         ProcessRevivedPackets(reader, largest_observed_length, frame);
}

bool QuicFramer::ProcessTimestampsInAckFrame(QuicDataReader* reader, QuicAckFrame* frame) {
  uint8_t count = 0;
  if (!reader->ReadUInt8(&count)) return Fail("Unable to read num received packets.");
  frame->received_packets.reserve(count);

  for (size_t i = 0; i < count; ++i) {
    uint8_t distance = 0;
    if (!reader->ReadUInt8(&distance)) {
      return Fail("Unable to read sequence delta in received packets.");
    }
    if (i == 0) {
      uint32_t time = 0;
      if (!reader->ReadUInt32(&time)) return Fail("Unable to read time delta in received packets.");
      last_timestamp_ = CalculateTimestampFromWire(time);
    } else {
      uint64_t increment = 0;
      if (!reader->ReadUFloat16(&increment)) {
        return Fail("Unable to read incremental time delta in received packets.");
      }
      last_timestamp_ = last_timestamp_ + QuicTime::Delta::FromMicroseconds(increment);
    }
    frame->received_packets.emplace_back(frame->largest_observed - distance,
                                         creation_time_ + last_timestamp_);
  }
  return true;
}

QuicTime::Delta QuicFramer::CalculateTimestampFromWire(uint32_t microseconds) const {
  const uint64_t last = last_timestamp_.ToMicroseconds();
  // Four bytes of microseconds wrap after about 71 minutes, so the last timestamp, kept from one
  // ack to the next, supplies what the wire drops.
  return QuicTime::Delta::FromMicroseconds(
      wire::RestoreHighBytes(microseconds, sizeof(microseconds), last, last));
}

// The numbers may wrap below zero; the connection refuses such an ack.
bool QuicFramer::ProcessMissingPackets(QuicDataReader* reader, size_t delta_length,
                                       QuicAckFrame* frame) {
  uint8_t count = 0;
  if (!reader->ReadUInt8(&count)) return Fail("Unable to read num missing packet ranges.");

  QuicPacketNumber reference = frame->largest_observed;
  for (size_t i = 0; i < count; ++i) {
    uint64_t delta = 0;
    if (!reader->ReadUIntN(&delta, delta_length)) {
      return Fail("Unable to read missing packet number delta.");
    }
    uint8_t further_packets = 0;
    if (!reader->ReadUInt8(&further_packets)) {
      return Fail("Unable to read missing packet number range.");
    }
    const QuicPacketNumber last = reference - delta;
    const QuicPacketNumber first = last - further_packets;
    // A range that crosses zero is stored as two ordered runs. With last 3 and 5 further packets,
    // first wraps to 2^64 - 2, giving 0..3 and the top 2 numbers, 6 packets in all.
    if (first <= last) {
      frame->missing_packets.AddRun({first, last});
    } else {
      frame->missing_packets.AddRun({0, last});
      frame->missing_packets.AddRun({first, std::numeric_limits<QuicPacketNumber>::max()});
    }
    // Mirrors AppendRanges: from 400, the pair 81 and 43 gives 276..319 and the next reference
    // 275.
    reference = first - 1;
  }
  return true;
}

// The numbers are as wide as the largest observed, and are not compared with the missing packets
// here.
bool QuicFramer::ProcessRevivedPackets(QuicDataReader* reader, size_t number_length,
                                       QuicAckFrame* frame) {
  uint8_t count = 0;
  if (!reader->ReadUInt8(&count)) return Fail("Unable to read num revived packets.");
  for (size_t i = 0; i < count; ++i) {
    QuicPacketNumber revived = 0;
    if (!reader->ReadUIntN(&revived, number_length)) return Fail("Unable to read revived packet.");
    frame->revived_packets.insert(revived);
  }
  return true;
}

}  // namespace net
