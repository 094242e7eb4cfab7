#pragma once

#include <string>
#include <string_view>

namespace test {

// "01 ff" or "01ff" as two bytes. White space is ignored.
std::string FromHex(std::string_view hex);

// Lower case, without separators.
std::string ToHex(std::string_view bytes);

}  // namespace test
