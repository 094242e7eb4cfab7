#include "support/paths.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace test {

std::string SourcePath(const std::string& relative) { return FENROW_SOURCE_DIR "/" + relative; }

std::string ProgramPath(const std::string& name) { return FENROW_BIN_DIR "/" + name; }

namespace {

// Inherited by the processes that a test program starts.
constexpr char kScratchRootVariable[] = "FENROW_TEST_SCRATCH_ROOT";
// Whether this process made the root, and so removes it.
bool owns_scratch_root = false;

std::string MakeTemporaryFolder(const std::filesystem::path& parent, const std::string& prefix) {
  std::string path = parent / (prefix + "XXXXXX");
  if (!mkdtemp(path.data())) throw std::runtime_error("cannot create " + path);
  return path;
}

std::filesystem::path ScratchRoot() {
  const char* const root = std::getenv(kScratchRootVariable);
  return root && *root ? std::filesystem::path(root) : std::filesystem::temp_directory_path();
}

}  // namespace

void MakeScratchRoot() {
  const char* const inherited = std::getenv(kScratchRootVariable);
  std::error_code error;
  if (inherited && *inherited && std::filesystem::is_directory(inherited, error)) return;
  const std::string root =
      MakeTemporaryFolder(std::filesystem::temp_directory_path(), "fenrow-test-");
  setenv(kScratchRootVariable, root.c_str(), 1);
  owns_scratch_root = true;
}

void RemoveScratchRoot() {
  if (!std::exchange(owns_scratch_root, false)) return;
  std::error_code ignored;
  std::filesystem::remove_all(ScratchRoot(), ignored);
  unsetenv(kScratchRootVariable);
}

ScratchDir::ScratchDir() : path_(MakeTemporaryFolder(ScratchRoot(), "fenrow-test-")) {}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ostringstream contents;
  contents << std::ifstream(path, std::ios::binary).rdbuf();
  return contents.str();
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream file(path, std::ios::binary);
  if (!(file << contents).flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace test
