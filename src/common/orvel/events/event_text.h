#pragma once

#include <algorithm>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

// Helpers for the names and detail texts of events.

namespace kry::event_text {

// Streams the pieces one after another. std::hex holds until std::dec.
template <typename... Pieces>
std::string Join(const Pieces&... pieces) {
  std::ostringstream text;
  (text << ... << pieces);
  return std::move(text).str();
}

// Whether key:DebugLog asks for credentials in the log.
bool ShowsSecrets();
// The secret itself while they are shown, else a mask.
std::string_view Masked(std::string_view secret);

template <typename Enum>
struct Named {
  Enum value;
  const char* name;
};

template <typename Enum>
const char* NameOf(Enum value, std::span<const Named<std::type_identity_t<Enum>>> names,
                   const char* fallback = "unknown") {
  const auto entry = std::ranges::find(names, value, &Named<Enum>::value);
  return entry == names.end() ? fallback : entry->name;
}

}  // namespace kry::event_text
