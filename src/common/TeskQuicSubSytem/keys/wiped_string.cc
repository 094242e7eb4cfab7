#include "common/TeskQuicSubSytem/keys/wiped_string.h"

#include <string.h>

#include <atomic>
#include <utility>

namespace {

std::atomic<WipedString::WipeObserver> wipe_observer{nullptr};

}  // namespace

// A short string lives inside the object, so what is moved out stays behind as well.
WipedString::WipedString(WipedString&& other) noexcept
    : std::string(std::move(static_cast<std::string&>(other))) {
  other.Wipe();
}

WipedString& WipedString::operator=(const WipedString& other) {
  if (this == &other) return *this;
  Wipe();
  std::string::operator=(other);
  return *this;
}

WipedString& WipedString::operator=(WipedString&& other) noexcept {
  if (this == &other) return *this;
  Wipe();
  std::string::operator=(std::move(static_cast<std::string&>(other)));
  other.Wipe();
  return *this;
}

WipedString& WipedString::operator=(std::string_view bytes) {
  Wipe();
  assign(bytes);
  return *this;
}

WipedString::~WipedString() { Wipe(); }

void WipedString::Wipe() noexcept {
  // The buffer holds one byte more than the capacity, for the terminating zero.
  explicit_bzero(data(), capacity());
  if (const WipeObserver observer = wipe_observer.load(std::memory_order_acquire)) {
    observer(data(), capacity());
  }
  clear();
}

void WipedString::SetWipeObserver(WipeObserver observer) {
  wipe_observer.store(observer, std::memory_order_release);
}
