/*
 * Turns a plain int into a RangeConstraint after a fatal check that it is between 0 and 3.
 */
#include "base/numerics/checked_numeric.h"

#include "base/logging.h"

namespace base::internal {

RangeConstraint GetRangeConstraint(int integer_range_constraint) {
  CHECK(integer_range_constraint >= RANGE_VALID && integer_range_constraint <= RANGE_INVALID);
  return static_cast<RangeConstraint>(integer_range_constraint & RANGE_INVALID);
}

}  // namespace base::internal
