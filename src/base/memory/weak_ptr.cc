/*
 * Marks weak references dead through a shared flag, which Invalidate() clears and drops so that
 * the next GetRef() starts a fresh one.
 */
#include "base/memory/weak_ptr.h"

#include "base/logging.h"

namespace base::internal {

WeakReference WeakReferenceOwner::GetRef() const {
  if (!HasRefs()) flag_ = MakeRefCounted<WeakReference::Flag>();
  return WeakReference(flag_);
}

void WeakReferenceOwner::Invalidate() {
  if (!flag_) return;
  flag_->Invalidate();
  flag_.reset();
}

void WeakPtrBase::FailDereference() { logging::LogMessage(__FILE__, __LINE__, "get() != NULL"); }

}  // namespace base::internal
