/*
 * Reads the base library's clocks: monotonic ticks for QuicTime, calendar time in whole seconds
 * for QuicWallTime.
 */
#include "net/quic/quic_clock.h"

#include "base/time/time.h"

namespace net {

QuicTime QuicClock::ApproximateNow() const { return Now(); }

QuicTime QuicClock::Now() const { return QuicTime(base::TimeTicks::Now()); }

QuicWallTime QuicClock::WallNow() const {
  return QuicWallTime::FromUNIXSeconds(base::Time::Now().ToTimeT());
}

}  // namespace net
