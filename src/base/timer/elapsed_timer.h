#pragma once

#include "base/time/time.h"

namespace base {

// Measures the monotonic time since it was made.
class ElapsedTimer {
 public:
  TimeDelta Elapsed() const { return TimeTicks::Now() - start_; }

 private:
  TimeTicks start_ = TimeTicks::Now();
};

}  // namespace base
