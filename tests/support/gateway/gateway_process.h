#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/paths.h"

namespace test {

// For a gateway whose test reads lines that datagrams not yet authenticated cause, which a budget
// of 10 KiB a second would leave out: `.parameters = {kUnbudgetedStrangerLines}`.
inline const std::pair<const std::string, std::string> kUnbudgetedStrangerLines = {
    "system:stranger_log_budget", "2000000000"};

struct GatewaySettings {
  // Keys of the start-up file, over a scratch log folder, free ports and no SNMP.
  std::map<std::string, std::string> config = {};
  // "group:key" and value, for config/logConfig.cfg.
  std::map<std::string, std::string> parameters = {};
  std::vector<std::string> switches = {};
  // Another build's gateway, for comparisons; this build's when empty.
  std::string program = {};
};

// This build's `fenrow` in a scratch folder, on a free loopback port that stays the same over
// restarts. The process ends with the object, or with the thread that started it.
class GatewayProcess {
 public:
  // Returns once the port is bound, or false when that does not happen.
  [[nodiscard]] bool Start(const GatewaySettings& settings);
  // Without warning, as in a power cut.
  void Kill();

  uint16_t port() const { return port_; }
  ChildProcess& process() { return *process_; }
  const ScratchDir& directory() const { return directory_; }

  // Whether it has ended other than by Kill().
  bool Died();
  // Empty when all is well; otherwise how it died or what a sanitizer said, in any of its runs.
  std::string Trouble();

  // The current log file, and everything that all runs have logged or printed anywhere.
  std::string Log() const;
  std::string EverythingWritten() const;
  size_t ResidentBytes() const;
  size_t OpenDescriptors() const;

 private:
  void WriteConfiguration(const GatewaySettings& settings) const;
  std::string Output() const;

  const ScratchDir directory_;
  const uint16_t port_ = FreePort();
  std::optional<ChildProcess> process_;
  std::string earlier_output_;
  std::string earlier_death_;
};

}  // namespace test
