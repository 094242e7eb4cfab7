#pragma once

#include "net/quic/quic_time.h"

namespace net {

// Reads the system's clocks. Owned by a connection helper, which lends it to its connections and
// alarms; holds no state, so any thread may use it.
class QuicClock {
 public:
  virtual ~QuicClock() = default;

  // The same reading as Now(): nothing is cached.
  virtual QuicTime ApproximateNow() const;
  virtual QuicTime Now() const;
  virtual QuicWallTime WallNow() const;
};

}  // namespace net
