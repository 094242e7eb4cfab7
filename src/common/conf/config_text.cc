#include "common/conf/config_text.h"

#include <cerrno>
#include <cstdlib>

namespace kry {

uint32_t ConfigTextToUint32(const std::string& text) {
  return static_cast<uint32_t>(std::strtol(text.c_str(), nullptr, 10));
}

std::optional<long long> ConfigTextToNumber(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE) return std::nullopt;
  return value;
}

bool IsSecretConfigItem(std::string_view name) { return name == "system:placeholder_key"; }

std::string_view LoggableConfigValue(std::string_view name, std::string_view value) {
  return IsSecretConfigItem(name) ? kSecretMask : value;
}

}  // namespace kry
