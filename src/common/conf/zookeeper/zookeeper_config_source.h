#pragma once

#include <memory>
#include <string>

#include "common/conf/lumo_config_source.h"
#include "common/conf/lumo_json_differ.h"
#include "common/conf/zookeeper/lumo_zookeeper_client.h"

namespace kry {

// Keeps its sink in step with the JSON document in one ZooKeeper node. Shared by the store and
// whoever starts it, and usable from any thread. The sink is called on the C client's thread, and
// must not destroy the source from there.
class ZookeeperConfigSource final : public LumoConfigSource,
                                    public LumoZookeeperStateObserver,
                                    public LumoZookeeperDataObserver {
 public:
  ZookeeperConfigSource(ConfigSourceEventSink* sink, std::shared_ptr<LumoZookeeperClient> client,
                        const std::string& base_path, unsigned cluster_id, unsigned server_id);
  ~ZookeeperConfigSource() override;

  // "<base>/cluster-<n>/server-<n>"; cluster 0 has no component.
  static std::string GetZookeeperWatchPath(const std::string& base_path, unsigned cluster_id,
                                           unsigned server_id);

  // Data flows from the next connected state, so call this before the session is opened.
  void Start() override;

  // The sink is told how the new node differs from the old one.
  void ChangeZookeeperNodePath(unsigned cluster_id, unsigned server_id);

  void OnZookeeperStateChange(int state) override;
  void OnZookeeperDataChange(const std::string& data, const std::string& path) override;

 private:
  const std::shared_ptr<LumoZookeeperClient> client_;
  const std::string base_path_;

  // Guarded by the client's callback lock.
  LumoJsonDiffer differ_{ConfigMap()};
  std::string watch_path_;
  int zk_state_ = 0;
};

std::shared_ptr<LumoConfigSource> CreateZookeeperLumoConfigSource(
    ConfigSourceEventSink* sink, std::shared_ptr<LumoZookeeperClient> client,
    const std::string& path, unsigned cluster_id, unsigned server_id);

}  // namespace kry
