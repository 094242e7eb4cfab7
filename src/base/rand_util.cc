/*
 * Fills memory from one /dev/urandom descriptor that all callers share; a CHECK ends the process
 * if the read fails.
 */
#include "base/rand_util.h"

#include <fcntl.h>

#include "base/eintr.h"
#include "base/files/file_util.h"
#include "base/logging.h"

namespace base {

void RandBytes(void* output, size_t output_length) {
  const bool success = ReadFromFD(GetUrandomFD(), static_cast<char*>(output), output_length);
  CHECK(success);
}

uint64_t RandUint64() {
  uint64_t number = 0;
  RandBytes(&number, sizeof(number));
  return number;
}

int GetUrandomFD() {
  // Initialising a static local happens once even when threads race, so one descriptor is opened.
  static const int fd = RetryOnEintr([] { return open("/dev/urandom", O_RDONLY | O_CLOEXEC); });
  return fd;
}

}  // namespace base
