#pragma once

#include <cstdint>

#include "base/files/scoped_file.h"

namespace test {

// A blocking connection to a loopback port; invalid when it is refused.
base::ScopedFD ConnectTcp(uint16_t port);

}  // namespace test
