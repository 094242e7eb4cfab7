#pragma once

#include <vector>

#include "common/conf/lumo_json_differ.h"

namespace kry {

// Receives the changes of a configuration source: one call for each version, on the source's
// thread.
class ConfigSourceEventSink {
 public:
  virtual void OnConfigItemUpdated(std::vector<LumoJsonDiffItem>& diffs) = 0;

 protected:
  ~ConfigSourceEventSink() = default;
};

// A place from which configuration changes arrive. Shared by the store and whoever starts it. The
// sink must outlive it.
class LumoConfigSource {
 public:
  explicit LumoConfigSource(ConfigSourceEventSink* sink) : sink_(sink) {}
  virtual ~LumoConfigSource() = default;

  virtual void Start() = 0;

 protected:
  ConfigSourceEventSink* sink() const { return sink_; }

 private:
  ConfigSourceEventSink* const sink_;
};

}  // namespace kry
