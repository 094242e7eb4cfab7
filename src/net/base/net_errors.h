#pragma once

#include <string>

namespace net {

// "OK" for 0, "ERR_TIMED_OUT" and the like for a negative network error code, and "ERR_<unknown>"
// for any other number.
std::string ErrorToShortString(int error);

// The same behind "net::".
std::string ErrorToString(int error);

}  // namespace net
