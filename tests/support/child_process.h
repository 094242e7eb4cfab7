#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/paths.h"

namespace test {

// A port that is free on loopback for both TCP and UDP. It lies below the kernel's ephemeral range
// and is withheld from other tests until this process ends.
uint16_t FreePort();

// Whether some process has a UDP socket bound to the port. It looks instead of trying to bind,
// which could make that process's own attempt fail.
bool IsUdpPortBound(uint16_t port);

// A program started by a test. It is killed when the object goes or the starting thread ends.
class ChildProcess {
 public:
  struct Options {
    std::string directory = {};                 // Empty: the test's own.
    std::vector<std::string> environment = {};  // Further "NAME=value" entries.
  };

  explicit ChildProcess(std::vector<std::string> command);
  ChildProcess(std::vector<std::string> command, Options options);
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int signal);

  // The exit status, or 128 plus the signal that ended it; nothing when it does not end in time.
  std::optional<int> Wait();

  // Standard output and standard error so far.
  std::string Output() const;
  [[nodiscard]] bool WaitForOutput(const std::string& text);

 private:
  ScratchDir scratch_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace test
