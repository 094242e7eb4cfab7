#include "support/descriptors.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <system_error>

namespace test {
namespace {

// Each descriptor with what it refers to; one that closes while they are read is left out.
std::set<std::pair<int, std::string>> OpenDescriptors(int pid) {
  std::set<std::pair<int, std::string>> open;
  // The folder being read is open too, when it is this process's.
  const std::string listing = "/proc/" + std::to_string(getpid()) + "/fd";
  const std::string folder = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target != listing) open.emplace(fd, std::move(target));
  }
  return open;
}

}  // namespace

DescriptorSnapshot::DescriptorSnapshot(int pid) : pid_(pid), open_(OpenDescriptors(pid)) {}

std::vector<std::string> DescriptorSnapshot::OpenedSince(std::string_view kind) const {
  std::vector<std::string> opened;
  for (const auto& descriptor : OpenDescriptors(pid_)) {
    if (descriptor.second.starts_with(kind) && !open_.contains(descriptor)) {
      opened.push_back(std::to_string(descriptor.first) + " " + descriptor.second);
    }
  }
  return opened;
}

}  // namespace test
