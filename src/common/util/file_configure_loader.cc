#include "common/util/file_configure_loader.h"

#include <cstdlib>
#include <iostream>

#include "base/logging.h"
#include "common/orvel/text_util.h"
#include "common/util/config_line_reader.h"
#include "common/util/process_exit.h"

namespace {

constexpr size_t kShortestLine = 2;

}  // namespace

int FileConfigureLoader::LoadFile(const char* path) {
  ConfigLineReader reader;
  const bool opened = reader.Open(path);
  while (const auto line = reader.NextLine()) ParseLine(*line, reader.line_number());
  // A directory opens, and fails only when it is read.
  if (!opened || reader.failed()) {
    LOG(ERROR) << "open param file" << path << " failed!";
    ExitProcess(EXIT_FAILURE);
  }
  return reader.Close();
}

void FileConfigureLoader::ParseLine(const std::string& line, int line_number) {
  if (line.size() < kShortestLine) return;
  const size_t equals = line.find('=');
  if (equals == std::string::npos) {
    std::cout << "configure file line  " << line_number << " error ,missed = !!!" << std::endl;
    return;
  }
  items_[line.substr(0, equals)] = line.substr(equals + 1);
}

bool FileConfigureLoader::GetUint32(const std::string& key, unsigned& value) const {
  if (!ExistConfigureItem(key)) return false;
  value = kry::ConfigTextToUint32(GetString(key));
  return true;
}

std::string FileConfigureLoader::GetString(const std::string& key) const {
  const auto item = items_.find(key);
  return item == items_.end() ? std::string() : item->second;
}

std::vector<std::string> FileConfigureLoader::GetStringList(const std::string& key) const {
  return kry::SplitString(GetString(key), ',');
}

void FileConfigureLoader::Dump() const {
  std::cout << "FileConfigureLoader dump begin ,size=" << items_.size() << '\n';
  for (const auto& [key, value] : items_) {
    std::cout << key << " = " << kry::LoggableConfigValue(key, value) << '\n';
  }
  std::cout << "FileConfigureLoader dump end" << std::flush;
}
