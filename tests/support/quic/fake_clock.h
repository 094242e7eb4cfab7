#pragma once

#include "net/quic/quic_clock.h"

namespace test {

// A clock that moves only when told. It starts at one second, since the zero time means "not set".
class FakeClock : public net::QuicClock {
 public:
  net::QuicTime Now() const override { return now_; }
  net::QuicWallTime WallNow() const override {
    return net::QuicWallTime::Zero().Add(now_ - net::QuicTime::Zero());
  }

  void AdvanceTime(net::QuicTime::Delta delta) { now_ = now_ + delta; }
  // Never moves backwards.
  void AdvanceTo(net::QuicTime time) { now_ = net::QuicTime::Max(now_, time); }

 private:
  net::QuicTime now_ = net::QuicTime::Zero() + net::QuicTime::Delta::FromSeconds(1);
};

}  // namespace test
