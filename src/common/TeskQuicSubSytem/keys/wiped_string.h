#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Key bytes that are wiped before their memory goes back: when the string is destroyed, assigned
// over or moved from. A copy is a string of its own and wipes its bytes in the same way. What a
// caller copies out of it into a plain std::string is the caller's to wipe.
class WipedString : public std::string {
 public:
  // Told of every wipe, with the bytes just wiped, before the memory can be reused. For tests.
  using WipeObserver = void (*)(const char* data, size_t length);

  WipedString() = default;
  explicit WipedString(std::string_view bytes) : std::string(bytes) {}
  WipedString(const WipedString& other) = default;
  WipedString(WipedString&& other) noexcept;
  WipedString& operator=(const WipedString& other);
  WipedString& operator=(WipedString&& other) noexcept;
  WipedString& operator=(std::string_view bytes);
  ~WipedString();

  // Zeroes every byte that the string may hold, its spare room too, and empties it.
  void Wipe() noexcept;

  // Null stops the telling.
  static void SetWipeObserver(WipeObserver observer);
};
