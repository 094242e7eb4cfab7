#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kry {

// One named value of the configuration store, which shares it with the observers that it tells.
class LumoConfigItem {
 public:
  LumoConfigItem(std::string name, std::string value)
      : name_(std::move(name)), value_(std::move(value)) {}

  const std::string& GetName() const { return name_; }
  const std::string& GetStringValue() const { return value_; }
  void SetValue(std::string value) { value_ = std::move(value); }

  // Text that is no number gives 0 and false.
  uint32_t GetUint32Value() const;
  bool GetBoolValue() const;

  // The pieces between commas, trimmed of spaces.
  std::vector<std::string> GetStringListValue() const;

  // The opening of a JSON member, without the value.
  std::string Serialize() const;

 private:
  std::string name_;
  std::string value_;
};

}  // namespace kry
