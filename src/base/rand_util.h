#pragma once

#include <cstddef>
#include <cstdint>

// Random bytes from the kernel, good for keys and safe on any thread. There is no weaker source to
// fall back on: a failed read is fatal.

namespace base {

void RandBytes(void* output, size_t output_length);
uint64_t RandUint64();

// Opened on first use and never closed; -1 when that failed.
int GetUrandomFD();

}  // namespace base
