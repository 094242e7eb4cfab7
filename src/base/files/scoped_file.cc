#include "base/files/scoped_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/logging.h"

namespace base {

bool internal::CloseDescriptor(int fd) { return close(fd) == 0 || errno == EINTR; }

void internal::ScopedFDCloseTraits::Free(int fd) {
  if (!CloseDescriptor(fd)) PLOG(FATAL) << "Check failed: 0 == IGNORE_EINTR(close(fd)). ";
}

void ScopedFD::reset(int fd) {
  if (is_valid() && fd == fd_) std::abort();
  if (is_valid()) internal::ScopedFDCloseTraits::Free(fd_);
  fd_ = fd;
}

}  // namespace base
