#include "base/vlog.h"

#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"

namespace logging {
namespace {

using MatchTarget = VlogInfo::VmodulePattern::MatchTarget;

bool IsSlash(char c) { return internal::kSlashes.find(c) != std::string_view::npos; }

bool MatchesCharacter(char text, char pattern) {
  return pattern == '?' || pattern == text || (IsSlash(pattern) && IsSlash(text));
}

std::string_view ModuleName(std::string_view file) {
  constexpr std::string_view kInlineSuffix = "-inl";
  std::string_view name = internal::BaseName(file);
  name = name.substr(0, name.rfind('.'));
  if (name.ends_with(kInlineSuffix)) name.remove_suffix(kInlineSuffix.size());
  return name;
}

VlogInfo::VmodulePattern ParsePattern(const std::string& pattern, const std::string& level) {
  VlogInfo::VmodulePattern entry{pattern};
  if (pattern.find_first_of(internal::kSlashes) != std::string::npos) {
    entry.match_target = MatchTarget::kFile;
  }
  if (!base::StringToInt(level, &entry.vlog_level)) {
    LOG(WARNING) << "Parsed vlog level for \"" << pattern << "=" << level << "\" as "
                 << entry.vlog_level;
  }
  return entry;
}

}  // namespace

VlogInfo::VlogInfo(const std::string& v_switch, const std::string& vmodule_switch,
                   std::atomic<int>* min_log_level)
    : min_log_level_(min_log_level) {
  if (int level = 0; base::StringToInt(v_switch, &level)) {
    SetMaxVlogLevel(level);
  } else if (!v_switch.empty()) {
    LOG(WARNING) << "Could not parse v switch \"" << v_switch << "\"";
  }

  base::StringPairs pairs;
  if (!base::SplitStringIntoKeyValuePairs(vmodule_switch, '=', ',', &pairs)) {
    LOG(WARNING) << "Could not fully parse vmodule switch \"" << vmodule_switch << "\"";
  }
  for (const auto& [pattern, level] : pairs) patterns_.push_back(ParsePattern(pattern, level));
}

int VlogInfo::GetVlogLevel(std::string_view file) const {
  if (patterns_.empty()) return GetMaxVlogLevel();
  const std::string_view module = ModuleName(file);
  for (const VmodulePattern& entry : patterns_) {
    const std::string_view target = entry.match_target == MatchTarget::kFile ? file : module;
    if (MatchVlogPattern(target, entry.pattern)) return entry.vlog_level;
  }
  return GetMaxVlogLevel();
}

void VlogInfo::SetMaxVlogLevel(int level) { min_log_level_->store(internal::NegateLevel(level)); }

int VlogInfo::GetMaxVlogLevel() const {
  return internal::NegateLevel(min_log_level_->load(std::memory_order_relaxed));
}

bool MatchVlogPattern(std::string_view text, std::string_view pattern) {
  while (!text.empty() && !pattern.empty() && pattern.front() != '*') {
    if (!MatchesCharacter(text.front(), pattern.front())) return false;
    text.remove_prefix(1);
    pattern.remove_prefix(1);
  }
  if (pattern.empty()) return text.empty();

  while (pattern.starts_with('*')) pattern.remove_prefix(1);
  if (pattern.empty()) return true;
  for (; !text.empty(); text.remove_prefix(1)) {
    if (MatchVlogPattern(text, pattern)) return true;
  }
  return false;
}

}  // namespace logging
