#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test {

// The descriptors that this process holds at one moment. Other parts of the process may open and
// close descriptors of their own while a test runs, so a count of them all can fail for what the
// test never touched; a descriptor that is open now and was not then, of a kind that the test's
// objects open, is one that they left behind.
class DescriptorSnapshot {
 public:
  // Of this process, or of the process `pid`.
  explicit DescriptorSnapshot(int pid = 0);

  // Those open now and not at the snapshot whose target starts with `kind` ("socket:", "pipe:",
  // "anon_inode:"; every kind when empty), each as its number and target.
  std::vector<std::string> OpenedSince(std::string_view kind = {}) const;

 private:
  const int pid_;
  std::set<std::pair<int, std::string>> open_;
};

}  // namespace test
