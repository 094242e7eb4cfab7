/*
 * Keeps the process-wide map from name to histogram behind one lock. FindOrCreate() looks up and
 * registers under separate locks, so Register() has to check the name again.
 */
#include "base/metrics/statistics_recorder.h"

#include <map>

#include "base/lazy_instance.h"
#include "base/synchronization/lock.h"

namespace base {
namespace {

struct Registry {
  Lock lock;
  std::map<std::string, std::unique_ptr<HistogramBase>> histograms;
};

constinit LeakyLazyInstance<Registry> g_registry;

}  // namespace

HistogramBase* StatisticsRecorder::FindHistogram(const std::string& name) {
  Registry& registry = g_registry.Get();
  const AutoLock lock(registry.lock);
  const auto entry = registry.histograms.find(name);
  return entry == registry.histograms.end() ? nullptr : entry->second.get();
}

HistogramBase* StatisticsRecorder::Register(std::unique_ptr<HistogramBase> histogram) {
  Registry& registry = g_registry.Get();
  const AutoLock lock(registry.lock);
  std::unique_ptr<HistogramBase>& entry = registry.histograms[histogram->histogram_name()];
  // If the name is taken, `histogram` still owns the newcomer and destroys it on return.
  if (!entry) entry = std::move(histogram);
  return entry.get();
}

}  // namespace base
