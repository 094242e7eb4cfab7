#pragma once

#include <string>
#include <vector>

#include "common/conf/config_text.h"

// The items of key=value files. Used by its owner's thread only.
class FileConfigureLoader {
 public:
  // Adds the file's items, replacing those of the same key, and returns 0. A file that cannot be
  // read ends the process with status 1.
  int LoadFile(const char* path);

  bool ExistConfigureItem(const std::string& key) const { return items_.contains(key); }

  // False, with `value` unchanged, for an unknown key. Text that is no number gives 0.
  bool GetUint32(const std::string& key, unsigned& value) const;

  // Both are empty for an unknown key. A list is separated by commas.
  std::string GetString(const std::string& key) const;
  std::vector<std::string> GetStringList(const std::string& key) const;

  kry::ConfigMap GetConfigMap() const { return items_; }

  // Writes the items to standard output.
  void Dump() const;

 private:
  void ParseLine(const std::string& line, int line_number);

  kry::ConfigMap items_;
};
