#include "common/util/config_line_reader.h"

#include <cstring>

namespace {

constexpr int kLineBufferSize = 512;

}  // namespace

bool ConfigLineReader::Open(const char* path) {
  file_.reset(std::fopen(path, "rb"));
  line_number_ = 0;
  return is_open();
}

int ConfigLineReader::Close() { return file_ ? std::fclose(file_.release()) : 0; }

std::optional<std::string> ConfigLineReader::NextLine() {
  char buffer[kLineBufferSize];
  if (!file_ || !std::fgets(buffer, sizeof(buffer), file_.get())) return std::nullopt;
  ++line_number_;
  std::string line(buffer, std::strcspn(buffer, "#\r\n"));
  std::erase(line, ' ');
  return line;
}

bool ConfigLineReader::failed() const { return file_ && std::ferror(file_.get()); }
