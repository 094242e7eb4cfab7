#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/conf/config_text.h"
#include "common/conf/lumo_config_item.h"
#include "common/conf/lumo_config_observer.h"
#include "common/conf/lumo_config_observer_tree.h"
#include "common/conf/lumo_config_source.h"
#include "include/orvel/mutex.h"

namespace base {
class CommandLine;
}

namespace kry {

// The configuration store: named items, and the observers that are told when a source changes them.
// Every run-time parameter is such an observer. Any thread may use it.
class LumoEndpointConfig final : public ConfigSourceEventSink {
 public:
  // The store of the process. It can be used from static initialisers and is never destroyed.
  static LumoEndpointConfig* GetInstance();

  // Loads the defaults, then the file that the switch "cfg" names, then the switches; later ones
  // win. A second call is fatal.
  void Initialize(const ConfigMap& defaults, const base::CommandLine* command_line);

  // The switches under the names of their items.
  static ConfigMap ParseCommandLine(const base::CommandLine* command_line);

  // These tell no observer.
  void LoadFromFile(const std::string& file_name);
  void OverwriteWithCommandLineArgs(const ConfigMap& args);
  void AddConfigItemsFromStringMap(const ConfigMap& pairs);

  bool HasConfig(const std::string& name) const;
  ConfigMap ToConfigMap() const;

  // A missing item is added with the default when `add_flag` is set, and is fatal otherwise.
  std::string GetString(const std::string& name, bool add_flag = false,
                        const std::string& default_value = {});
  bool GetBool(const std::string& name, bool add_flag = false, bool default_value = false);
  unsigned GetUint32(const std::string& name, bool add_flag = false, unsigned default_value = 0);

  // Empty for a missing item.
  std::vector<std::string> GetStringList(const std::string& name) const;

  // An observer of "a.b" also hears of "a.b.c", provided that something observed that name too.
  // Both return 0.
  int AddObserver(const std::string& name, LumoConfigObserver* observer);
  int RemoveObserver(const std::string& name, LumoConfigObserver* observer);
  std::list<LumoConfigObserver*> FindAllObservers(const std::string& name);

  // Keeps the source unless the name is taken; the caller starts it. Start-up only, on one thread.
  void AddConfigSource(const std::string& source_name, std::shared_ptr<LumoConfigSource> source);

  // ConfigSourceEventSink:
  void OnConfigItemUpdated(std::vector<LumoJsonDiffItem>& diffs) override;

 private:
  using Items = std::map<std::string, std::shared_ptr<LumoConfigItem>>;

  static LumoEndpointConfig* CreateInstance();

  LumoConfigItem GetItem(const std::string& name, bool add_flag, const std::string& default_value);
  // The caller holds the item lock.
  void AddNotFoundConfigWithDefaultValue_NS(const std::string& name, const std::string& value);
  // Returns the item that the observers are to be given.
  std::shared_ptr<LumoConfigItem> Apply(const LumoJsonDiffItem& diff);

  std::atomic<bool> is_initialized_ = false;

  // The two locks are never held together.
  mutable Mutex item_lock_;
  Items items_;
  Items loaded_items_;  // As they were loaded; sources never change them.

  Mutex observer_lock_;
  LumoConfigObserverTree observers_;

  std::map<std::string, std::shared_ptr<LumoConfigSource>> sources_;
};

}  // namespace kry
