#include "common/conf/lumo_config_item.h"

#include <cstdlib>

#include "common/conf/config_text.h"
#include "common/orvel/text_util.h"

namespace kry {

uint32_t LumoConfigItem::GetUint32Value() const { return ConfigTextToUint32(value_); }

bool LumoConfigItem::GetBoolValue() const { return std::strtol(value_.c_str(), nullptr, 10) > 0; }

std::vector<std::string> LumoConfigItem::GetStringListValue() const {
  return SplitString(value_, ',', /*trim=*/true);
}

std::string LumoConfigItem::Serialize() const { return "{ \"" + name_ + "\":"; }

}  // namespace kry
