#include "byPassL1/layer_one_direct_connect_interface.h"

#include <deque>
#include <mutex>
#include <utility>

namespace {

struct SavedEngines {
  std::mutex lock;
  std::deque<std::shared_ptr<LayerOneDirectConnectInterface>> engines;
};

// Never destroyed, so that no engine is torn down under its threads at exit.
SavedEngines& Saved() {
  static auto* const saved = std::make_unique<SavedEngines>().release();
  return *saved;
}

}  // namespace

void SaveLayerOneDirectConnectInterface(std::shared_ptr<LayerOneDirectConnectInterface> engine) {
  std::lock_guard lock(Saved().lock);
  Saved().engines.push_back(std::move(engine));
}

std::shared_ptr<LayerOneDirectConnectInterface> GetLayerOneDirectConnectInterface() {
  std::lock_guard lock(Saved().lock);
  if (Saved().engines.empty()) return nullptr;
  auto engine = std::move(Saved().engines.front());
  Saved().engines.pop_front();
  return engine;
}
