#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/conf/config_text.h"

namespace kry {

// One change between two versions of a configuration document.
struct LumoJsonDiffItem {
  enum DiffType : int { kAdded = 0, kModified = 1, kDeleted = 2 };

  bool operator==(const LumoJsonDiffItem&) const = default;

  std::string name;
  DiffType type;
  std::string value;  // The new value; empty for a deletion.
};

// Turns successive versions of a JSON object into lists of changed members. Owned by a
// configuration source and used on that source's thread only.
class LumoJsonDiffer {
 public:
  explicit LumoJsonDiffer(ConfigMap initial) : current_(std::move(initial)) {}

  // The changes against the previous version. Empty text deletes every item. Text that is no JSON
  // object is skipped: nothing changes, and the previous version stays current.
  std::vector<LumoJsonDiffItem> OnNewVersionCame(const std::string& json);

  // The value text of each member; nothing for text that is no JSON object.
  static std::optional<ConfigMap> Deserialize(const std::string& json);

  // Deletions and modifications, then additions. Leaves only the additions in `new_version`.
  static std::vector<LumoJsonDiffItem> GenerateDiff(const ConfigMap& old_version,
                                                    ConfigMap& new_version);

 private:
  ConfigMap current_;
};

}  // namespace kry
