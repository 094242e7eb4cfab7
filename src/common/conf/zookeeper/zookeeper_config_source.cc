#include "common/conf/zookeeper/zookeeper_config_source.h"

#include <utility>
#include <vector>

#include "base/logging.h"
#include "common/conf/zookeeper/zookeeper_log_text.h"

namespace kry {

ZookeeperConfigSource::ZookeeperConfigSource(ConfigSourceEventSink* sink,
                                             std::shared_ptr<LumoZookeeperClient> client,
                                             const std::string& base_path, unsigned cluster_id,
                                             unsigned server_id)
    : LumoConfigSource(sink),
      client_(std::move(client)),
      base_path_(base_path),
      watch_path_(GetZookeeperWatchPath(base_path, cluster_id, server_id)) {}

ZookeeperConfigSource::~ZookeeperConfigSource() {
  const auto hold = client_->HoldCallbacks();
  client_->RemoveObserver(this);
  client_->RemoveDataChangeObserver(watch_path_, this);
}

std::string ZookeeperConfigSource::GetZookeeperWatchPath(const std::string& base_path,
                                                         unsigned cluster_id, unsigned server_id) {
  std::string path = base_path;
  if (cluster_id != 0) path += "/cluster-" + std::to_string(cluster_id);
  return path + "/server-" + std::to_string(server_id);
}

void ZookeeperConfigSource::Start() { client_->AddObserver(this); }

void ZookeeperConfigSource::ChangeZookeeperNodePath(unsigned cluster_id, unsigned server_id) {
  VLOG(0) << "ChangeZookeeperNodePath cluster_id: " << cluster_id << " server_id: " << server_id;
  const auto hold = client_->HoldCallbacks();
  client_->RemoveDataChangeObserver(watch_path_, this);
  std::string path = GetZookeeperWatchPath(base_path_, cluster_id, server_id);
  if (zk_state_ == ZOO_CONNECTED_STATE) client_->SendGetDataRequestToZookeeper(path, this, true);
  VLOG(0) << "ChangeZookeeperNodePath old node path: " << watch_path_ << " new node path: " << path;
  watch_path_ = std::move(path);
}

void ZookeeperConfigSource::OnZookeeperStateChange(int state) {
  VLOG(0) << "OnZookeeperStateChange zk_state: [" << State2String(zk_state_) << " -> "
          << State2String(state) << "]";
  zk_state_ = state;
  if (state != ZOO_CONNECTED_STATE) {
    VLOG(0) << "OnZookeeperStateChangezk_state: " << State2String(state)
            << " zookeeper state wrong!!!";
    return;
  }
  VLOG(0) << "OnZookeeperStateChange zk_state: " << State2String(state) << " path: " << watch_path_
          << " this: " << this;
  client_->SendGetDataRequestToZookeeper(watch_path_, this, true);
}

void ZookeeperConfigSource::OnZookeeperDataChange(const std::string& data,
                                                  const std::string& /*path*/) {
  std::vector<LumoJsonDiffItem> diffs = differ_.OnNewVersionCame(data);
  sink()->OnConfigItemUpdated(diffs);
}

std::shared_ptr<LumoConfigSource> CreateZookeeperLumoConfigSource(
    ConfigSourceEventSink* sink, std::shared_ptr<LumoZookeeperClient> client,
    const std::string& path, unsigned cluster_id, unsigned server_id) {
  LOG(INFO) << "CreateZookeeperLumoConfigSource sink: " << sink;
  return std::make_shared<ZookeeperConfigSource>(sink, std::move(client), path, cluster_id,
                                                 server_id);
}

}  // namespace kry
