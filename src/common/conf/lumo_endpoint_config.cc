#include "common/conf/lumo_endpoint_config.h"

#include <sstream>

#include "base/command_line.h"
#include "base/lazy_instance.h"
#include "base/logging.h"
#include "common/util/file_configure_loader.h"

namespace kry {
namespace {

// Switches that are not listed keep their own names.
ConfigMap GetCommandLineToConfigFileMap() {
  return {{"host", "lumo_endpoint_hostname"}, {"bgw", "bgw"}, {"bgw_port", "bgw_port"}};
}

}  // namespace

LumoEndpointConfig* LumoEndpointConfig::GetInstance() {
  static LumoEndpointConfig* const instance = CreateInstance();
  return instance;
}

LumoEndpointConfig* LumoEndpointConfig::CreateInstance() {
  VLOG(1) << "CreateInstance";
  static constinit base::LeakyLazyInstance<LumoEndpointConfig> instance;
  return instance.Pointer();
}

void LumoEndpointConfig::Initialize(const ConfigMap& defaults,
                                    const base::CommandLine* command_line) {
  CHECK(is_initialized_ == false) << "Initialize should not run twice!!!";
  AddConfigItemsFromStringMap(defaults);
  ConfigMap args = ParseCommandLine(command_line);
  LoadFromFile(args["cfg"]);
  OverwriteWithCommandLineArgs(args);
  is_initialized_ = true;
}

ConfigMap LumoEndpointConfig::ParseCommandLine(const base::CommandLine* command_line) {
  if (!command_line) return {};
  const ConfigMap item_names = GetCommandLineToConfigFileMap();
  ConfigMap args;
  for (const auto& [name, value] : command_line->GetSwitches()) {
    const auto item_name = item_names.find(name);
    args[item_name == item_names.end() ? name : item_name->second] = value;
  }
  return args;
}

void LumoEndpointConfig::LoadFromFile(const std::string& file_name) {
  VLOG(1) << "LoadFromFile config file name: " << file_name;
  if (file_name.empty()) return;
  FileConfigureLoader loader;
  loader.LoadFile(file_name.c_str());
  AddConfigItemsFromStringMap(loader.GetConfigMap());
}

void LumoEndpointConfig::OverwriteWithCommandLineArgs(const ConfigMap& args) {
  AddConfigItemsFromStringMap(args);
}

void LumoEndpointConfig::AddConfigItemsFromStringMap(const ConfigMap& pairs) {
  StackLock lock(item_lock_);
  std::ostringstream added;
  for (const auto& [name, value] : pairs) {
    for (Items* items : {&items_, &loaded_items_}) {
      const auto& item = (*items)[name] = std::make_shared<LumoConfigItem>(name, value);
      added << " { \"" << name << "\": \"" << LoggableConfigValue(name, value)
            << "\" } - ptr: " << item.get();
    }
  }
  VLOG(1) << "AddConfigItemsFromStringMap" << added.str();
}

bool LumoEndpointConfig::HasConfig(const std::string& name) const {
  StackLock lock(item_lock_);
  return items_.contains(name);
}

ConfigMap LumoEndpointConfig::ToConfigMap() const {
  StackLock lock(item_lock_);
  ConfigMap values;
  for (const auto& [name, item] : items_) values[name] = item->GetStringValue();
  return values;
}

std::string LumoEndpointConfig::GetString(const std::string& name, bool add_flag,
                                          const std::string& default_value) {
  return GetItem(name, add_flag, default_value).GetStringValue();
}

bool LumoEndpointConfig::GetBool(const std::string& name, bool add_flag, bool default_value) {
  return GetItem(name, add_flag, default_value ? "1" : "0").GetBoolValue();
}

unsigned LumoEndpointConfig::GetUint32(const std::string& name, bool add_flag,
                                       unsigned default_value) {
  return GetItem(name, add_flag, std::to_string(default_value)).GetUint32Value();
}

std::vector<std::string> LumoEndpointConfig::GetStringList(const std::string& name) const {
  StackLock lock(item_lock_);
  const auto item = items_.find(name);
  if (item != items_.end()) return item->second->GetStringListValue();
  LOG(INFO) << "GetStringList undefined config name: " << name;
  return {};
}

LumoConfigItem LumoEndpointConfig::GetItem(const std::string& name, bool add_flag,
                                           const std::string& default_value) {
  StackLock lock(item_lock_);
  if (const auto item = items_.find(name); item != items_.end()) return *item->second;
  if (add_flag) {
    AddNotFoundConfigWithDefaultValue_NS(name, default_value);
  } else {
    CHECK(0 && "undefined config name") << name;
  }
  return {name, default_value};
}

void LumoEndpointConfig::AddNotFoundConfigWithDefaultValue_NS(const std::string& name,
                                                              const std::string& value) {
  items_[name] = std::make_shared<LumoConfigItem>(name, value);
}

int LumoEndpointConfig::AddObserver(const std::string& name, LumoConfigObserver* observer) {
  StackLock lock(observer_lock_);
  observers_.GetOrAddNode(name)->AddObserver_NS(observer);
  return 0;
}

int LumoEndpointConfig::RemoveObserver(const std::string& name, LumoConfigObserver* observer) {
  StackLock lock(observer_lock_);
  observers_.GetOrAddNode(name)->RemoveObserver_NS(observer);
  return 0;
}

std::list<LumoConfigObserver*> LumoEndpointConfig::FindAllObservers(const std::string& name) {
  StackLock lock(observer_lock_);
  return observers_.FindAllObservers(name);
}

void LumoEndpointConfig::AddConfigSource(const std::string& source_name,
                                         std::shared_ptr<LumoConfigSource> source) {
  if (sources_.try_emplace(source_name, source).second) return;
  VLOG(1) << "AddConfigSource source_name: " << source_name << " source: " << source.get();
}

void LumoEndpointConfig::OnConfigItemUpdated(std::vector<LumoJsonDiffItem>& diffs) {
  VLOG(1) << "OnConfigItemUpdated";
  for (const LumoJsonDiffItem& diff : diffs) {
    const std::shared_ptr<LumoConfigItem> item = Apply(diff);
    // Held across the calls, so that an observer that has been removed is never called again.
    StackLock lock(observer_lock_);
    for (LumoConfigObserver* observer : observers_.FindAllObservers(diff.name)) {
      observer->OnConfigItemUpdated(item,
                                    static_cast<LumoConfigObserver::OperationType>(diff.type));
    }
  }
}

std::shared_ptr<LumoConfigItem> LumoEndpointConfig::Apply(const LumoJsonDiffItem& diff) {
  StackLock lock(item_lock_);
  if (diff.type == LumoJsonDiffItem::kDeleted) {
    const auto found = loaded_items_.find(diff.name);
    const auto loaded = found == loaded_items_.end() ? nullptr : found->second;
    VLOG(1) << "config deleted. name:" << diff.name << ", value: "
            << (loaded ? LoggableConfigValue(diff.name, loaded->GetStringValue()) : "");
    items_.erase(diff.name);
    return loaded;
  }
  std::shared_ptr<LumoConfigItem>& item = items_[diff.name];
  if (item && diff.type == LumoJsonDiffItem::kModified) {
    item->SetValue(diff.value);
  } else {
    item = std::make_shared<LumoConfigItem>(diff.name, diff.value);
  }
  return item;
}

}  // namespace kry
