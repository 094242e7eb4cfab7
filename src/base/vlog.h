#pragma once

#include <atomic>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

// The verbose level of each source file, from the switches --v and --vmodule. Its patterns never
// change, so any thread may read it; the logging core keeps each one until the process ends.
class VlogInfo {
 public:
  struct VmodulePattern {
    enum class MatchTarget { kModule, kFile };

    std::string pattern;
    int vlog_level = 0;
    MatchTarget match_target = MatchTarget::kModule;

    bool operator==(const VmodulePattern&) const = default;
  };

  // `v_switch` is the level of files that no pattern matches, and is stored negated in
  // `min_log_level`. `vmodule_switch` reads "<pattern>=<level>,...": a pattern with a slash is
  // matched against the whole path, any other against the file's name without its extension.
  VlogInfo(const std::string& v_switch, const std::string& vmodule_switch,
           std::atomic<int>* min_log_level);

  int GetVlogLevel(std::string_view file) const;

  void SetMaxVlogLevel(int level);
  int GetMaxVlogLevel() const;

  const std::vector<VmodulePattern>& patterns() const { return patterns_; }

 private:
  std::vector<VmodulePattern> patterns_;
  std::atomic<int>* min_log_level_;
};

// Whether all of `text` matches. '*' is any run, '?' one character, and the two slashes are alike.
bool MatchVlogPattern(std::string_view text, std::string_view pattern);

namespace internal {

inline constexpr std::string_view kSlashes = "/\\";

constexpr std::string_view BaseName(std::string_view path) {
  const size_t slash = path.find_last_of(kSlashes);
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Turns a minimum log level into a verbose level, and back.
constexpr int NegateLevel(int level) {
  return level == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max() : -level;
}

}  // namespace internal
}  // namespace logging
