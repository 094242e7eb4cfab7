/*
 * Keeps a set of packet numbers as sorted runs with a gap between neighbours. Lookups search the
 * runs by their last number, and changes merge, trim or split runs so that this order holds.
 */
#include "net/quic/packet_number_queue.h"

#include <algorithm>
#include <limits>
#include <ostream>

#include "base/logging.h"

namespace net {
namespace {

using Run = PacketNumberQueue::Run;

// The run that holds the number, or else the first one above it.
auto FindRun(auto& runs, QuicPacketNumber packet_number) {
  return std::ranges::lower_bound(runs, packet_number, {}, &Run::last);
}

// Runs that touch count as having no gap: 3 and 4 merge, 3 and 5 do not. The first test keeps the
// unsigned subtraction from wrapping.
bool EndsWithGapBefore(const Run& a, const Run& b) {
  return a.last < b.first && b.first - a.last > 1;
}

}  // namespace

void PacketNumberQueue::AddRun(Run run) {
  // The runs that overlap or touch the new one merge with it.
  const auto [first, end] = std::equal_range(runs_.begin(), runs_.end(), run, EndsWithGapBefore);
  if (first == end) {
    runs_.insert(first, run);
    return;
  }
  *first = {std::min(run.first, first->first), std::max(run.last, std::prev(end)->last)};
  // Adding 4 to {1-3}, {5-6} widens the first run to {1-6} and drops the second here.
  runs_.erase(first + 1, end);
}

void PacketNumberQueue::Remove(QuicPacketNumber packet_number) {
  const auto run = FindRun(runs_, packet_number);
  if (run == runs_.end() || run->first > packet_number) return;

  if (run->first == run->last) {
    runs_.erase(run);
  } else if (packet_number == run->first) {
    ++run->first;
  } else if (packet_number == run->last) {
    --run->last;
  } else {
    const Run below = {run->first, packet_number - 1};
    // Removing 5 from {1-9} leaves {1-4} and {6-9}. This must precede the insert, which
    // invalidates the iterator.
    run->first = packet_number + 1;
    runs_.insert(run, below);
  }
}

bool PacketNumberQueue::RemoveUpTo(QuicPacketNumber higher) {
  if (Empty() || Min() >= higher) return false;
  // Drops the runs wholly below the bound; the next line trims one that straddles it.
  runs_.erase(runs_.begin(), FindRun(runs_, higher));
  if (!Empty()) runs_.front().first = std::max(runs_.front().first, higher);
  return true;
}

bool PacketNumberQueue::Contains(QuicPacketNumber packet_number) const {
  const auto run = FindRun(runs_, packet_number);
  return run != runs_.end() && run->first <= packet_number;
}

size_t PacketNumberQueue::NumPackets() const {
  size_t count = 0;
  for (const Run& run : runs_) count += run.last - run.first + 1;
  return count;
}

QuicPacketNumber PacketNumberQueue::Min() const {
  CHECK(!Empty());
  return runs_.front().first;
}

QuicPacketNumber PacketNumberQueue::Max() const {
  CHECK(!Empty());
  return runs_.back().last;
}

PacketNumberQueue::const_iterator PacketNumberQueue::lower_bound(
    QuicPacketNumber packet_number) const {
  const auto run = FindRun(runs_, packet_number);
  if (run == runs_.end()) return end();
  // A number in a gap yields the start of the next run.
  return {&*run, packet_number > run->first ? packet_number - run->first : 0};
}

PacketNumberQueue::const_iterator PacketNumberQueue::upper_bound(
    QuicPacketNumber packet_number) const {
  // Adding 1 to the maximum would wrap to 0 and return the beginning.
  if (packet_number == std::numeric_limits<QuicPacketNumber>::max()) return end();
  return lower_bound(packet_number + 1);
}

std::ostream& operator<<(std::ostream& os, const PacketNumberQueue& queue) {
  for (QuicPacketNumber packet_number : queue) os << packet_number << " ";
  return os;
}

}  // namespace net
