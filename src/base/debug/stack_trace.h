#pragma once

#include <cstddef>
#include <iosfwd>
#include <span>
#include <string>

namespace base::debug {

// The call stack of the thread that made it. Plain data: names are looked up only when printed.
class StackTrace {
 public:
  StackTrace();

  std::span<void* const> frames() const { return {frames_, count_}; }

  // One line for each frame: "#<index> 0x<address> <function>".
  void OutputToStream(std::ostream* stream) const;
  std::string ToString() const;

 private:
  static constexpr int kMaxFrames = 62;

  void* frames_[kMaxFrames] = {};
  size_t count_ = 0;
};

}  // namespace base::debug
