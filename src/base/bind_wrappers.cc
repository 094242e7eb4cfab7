#include "base/bind_wrappers.h"

#include "base/logging.h"

namespace base::internal {

void FailSecondPass() { logging::LogMessage(__FILE__, __LINE__, "is_valid_"); }

}  // namespace base::internal
