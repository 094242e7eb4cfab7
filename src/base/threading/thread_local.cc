/*
 * Creates the pthread key behind a thread-local slot; values left at thread exit are not freed.
 */
#include "base/threading/thread_local.h"

#include "base/logging.h"

namespace base::internal {

void ThreadLocalPlatform::AllocateSlot(SlotType* slot) {
  const int error = pthread_key_create(slot, nullptr);
  CHECK_EQ(error, 0);
}

}  // namespace base::internal
