#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kry {

// Configuration items by name. Every value is kept as text.
using ConfigMap = std::unordered_map<std::string, std::string>;

// The leading decimal number, cut to 32 bits; 0 when there is none.
uint32_t ConfigTextToUint32(const std::string& text);

// The decimal number of a setting, read as `strtoll` reads it (leading blanks and a sign allowed),
// or nothing unless the whole text is that number and it fits: "4464x", "4M", "abc", an empty text
// and 99999999999999999999 would otherwise be read as something else in silence.
std::optional<long long> ConfigTextToNumber(const std::string& text);

// What is shown in place of a secret.
inline constexpr char kSecretMask[] = "******";

// Whether the item's value is a key, which must never be logged or shown.
bool IsSecretConfigItem(std::string_view name);

// `value`, or a mask when the item is secret.
std::string_view LoggableConfigValue(std::string_view name, std::string_view value);

}  // namespace kry
