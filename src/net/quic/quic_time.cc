/*
 * Converts base library times to microseconds and does the saturating arithmetic on wall-clock
 * seconds.
 */
#include "net/quic/quic_time.h"

#include <algorithm>

#include "base/time/time.h"

namespace net {

QuicTime::Delta::Delta(base::TimeDelta delta) : microseconds_(delta.InMicroseconds()) {}

QuicTime::QuicTime(base::TimeTicks ticks) : microseconds_(ticks.ToInternalValue()) {}

QuicTime::Delta QuicWallTime::AbsoluteDifference(QuicWallTime other) const {
  const uint64_t distance = std::max(seconds_, other.seconds_) - std::min(seconds_, other.seconds_);
  return QuicTime::Delta::FromSeconds(
      static_cast<int64_t>(std::min<uint64_t>(distance, std::numeric_limits<int64_t>::max())));
}

// ToSeconds() drops the fraction, so adding 1999 ms moves the time by 1 s.
QuicWallTime QuicWallTime::Add(QuicTime::Delta delta) const {
  const uint64_t sum = seconds_ + static_cast<uint64_t>(delta.ToSeconds());
  return QuicWallTime(sum < seconds_ ? std::numeric_limits<uint64_t>::max() : sum);
}

QuicWallTime QuicWallTime::Subtract(QuicTime::Delta delta) const {
  const uint64_t rest = seconds_ - static_cast<uint64_t>(delta.ToSeconds());
  // A rest above the start shows that the unsigned subtraction wrapped: 3 s minus 5 s gives 0.
  return QuicWallTime(rest > seconds_ ? 0 : rest);
}

}  // namespace net
