#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

// Reads the lines of a configuration file or a parameter script. Every space is dropped, also
// inside values, "#" starts a comment anywhere, and a long line is read as several of 511
// characters. Existing files rely on all three. Used by its owner's thread only.
class ConfigLineReader {
 public:
  bool Open(const char* path);
  bool is_open() const { return file_ != nullptr; }

  // The result of fclose.
  int Close();

  // Nothing at the end of the file, after a read error, and while no file is open.
  std::optional<std::string> NextLine();
  bool failed() const;

  // Of the line read last, from 1. Comments and blank lines count.
  int line_number() const { return line_number_; }

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  std::unique_ptr<std::FILE, FileCloser> file_;
  int line_number_ = 0;
};
