#include "base/callback.h"

namespace base::internal {

void BindStateBase::Release() const {
  if (RefCountedThreadSafeBase::Release()) destroy_(this);
}

}  // namespace base::internal
