// Feeds each file named on the command line, and each file in a folder so named, to the fuzz
// target it is linked with, so that the saved inputs run without libFuzzer.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool Replay(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  if (!stream) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  const std::vector<char> bytes{std::istreambuf_iterator<char>(stream), {}};
  // An exact heap copy, so that a sanitizer sees a read past the end.
  std::vector<uint8_t> input(bytes.begin(), bytes.end());
  std::fprintf(stderr, "replaying %s (%zu bytes)\n", file.c_str(), input.size());
  LLVMFuzzerTestOneInput(input.data(), input.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path = argv[i];
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        // A folder is kept in the repository by a hidden file, which is no input.
        if (entry.is_regular_file() && !entry.path().filename().string().starts_with('.')) {
          files.insert(entry.path());
        }
      }
    } else {
      files.insert(path);
    }
  }
  int failures = 0;
  for (const auto& file : files) failures += !Replay(file);
  std::fprintf(stderr, "replayed %zu inputs\n", files.size() - failures);
  return failures == 0 ? 0 : 1;
}
