#pragma once

#include <string>

namespace test {

// A file of the source tree, given relative to its root.
std::string SourcePath(const std::string& relative);

// A program of this build.
std::string ProgramPath(const std::string& name);

// One folder for every scratch folder of this process and of the processes that it starts, among
// them the copies of itself that death tests run, which end without destroying anything and so
// would leave theirs behind. Made first and removed last by each test program; a process that
// inherits one uses it and leaves it to its maker.
void MakeScratchRoot();
void RemoveScratchRoot();

// A new empty folder, removed with its contents when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& contents);

}  // namespace test
