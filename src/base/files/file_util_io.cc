#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <vector>

#include "base/eintr.h"
#include "base/files/file_util.h"
#include "base/files/scoped_file.h"
#include "base/logging.h"
#include "base/strings/string_util.h"

namespace base {
namespace {

constexpr size_t kReadChunkSize = 65536;
constexpr size_t kCompareBlockSize = 2056;
constexpr mode_t kWrittenFileMode = 0640;

int OpenDescriptor(const FilePath& path, int flags) {
  return RetryOnEintr([&] { return open(path.value().c_str(), flags, kWrittenFileMode); });
}

// Compares two files by the pieces that `read_piece` cuts from each.
bool PiecesEqual(const FilePath& a, const FilePath& b, std::string (*read_piece)(std::istream&)) {
  std::ifstream first(a.value(), std::ios::binary);
  std::ifstream second(b.value(), std::ios::binary);
  while (first.good() && second.good()) {
    if (read_piece(first) != read_piece(second)) return false;
  }
  return first.eof() && second.eof() && !first.bad() && !second.bad();
}

std::string ReadBlock(std::istream& stream) {
  std::array<char, kCompareBlockSize> block;
  stream.read(block.data(), block.size());
  return {block.data(), static_cast<size_t>(stream.gcount())};
}

std::string ReadLineWithoutEnd(std::istream& stream) {
  std::string line;
  std::getline(stream, line);
  return TrimString(line, "\r\n", kTrimTrailing).as_string();
}

}  // namespace

bool ReadFileToString(const FilePath& path, std::string* contents, size_t max_size) {
  if (contents) contents->clear();
  if (path.ReferencesParent()) return false;
  const ScopedFILE file(OpenFile(path, "rb"));
  if (!file) return false;

  std::vector<char> chunk(kReadChunkSize);  // Too large for the stacks of the module threads.
  size_t room = max_size;
  while (const size_t count = std::fread(chunk.data(), 1, chunk.size(), file.get())) {
    if (contents) contents->append(chunk.data(), std::min(count, room));
    if (count > room) return false;
    room -= count;
  }
  return !std::ferror(file.get());
}

int ReadFile(const FilePath& path, char* data, int max_size) {
  if (max_size < 0) return -1;
  const int fd = OpenDescriptor(path, O_RDONLY);
  if (fd < 0) return -1;
  const ssize_t count = RetryOnEintr([&] { return read(fd, data, static_cast<size_t>(max_size)); });
  return internal::CloseDescriptor(fd) ? static_cast<int>(count) : -1;
}

int WriteFile(const FilePath& path, const char* data, int size) {
  if (size < 0) return -1;
  const int fd = OpenDescriptor(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return -1;
  const bool written = WriteFileDescriptor(fd, data, size);
  return internal::CloseDescriptor(fd) && written ? size : -1;
}

bool AppendToFile(const FilePath& path, const char* data, int size) {
  const int fd = OpenDescriptor(path, O_WRONLY | O_APPEND);
  if (fd < 0) {
    VPLOG(1) << "Unable to create file " << path;
    return false;
  }
  const bool written = WriteFileDescriptor(fd, data, size);
  if (!written) VPLOG(1) << "Error while writing to file " << path;
  if (!internal::CloseDescriptor(fd)) {
    VPLOG(1) << "Error while closing file " << path;
    return false;
  }
  return written;
}

bool WriteFileDescriptor(int fd, const char* data, int size) {
  if (size < 0) return false;
  for (StringPiece rest(data, static_cast<size_t>(size)); !rest.empty();) {
    const ssize_t count = RetryOnEintr([&] { return write(fd, rest.data(), rest.size()); });
    if (count < 0) return false;
    rest.remove_prefix(static_cast<size_t>(count));
  }
  return true;
}

bool ReadFromFD(int fd, char* buffer, size_t bytes) {
  for (size_t done = 0; done < bytes;) {
    const ssize_t count = RetryOnEintr([&] { return read(fd, buffer + done, bytes - done); });
    if (count <= 0) return false;
    done += static_cast<size_t>(count);
  }
  return true;
}

FILE* OpenFile(const FilePath& path, const char* mode) {
  FILE* file = nullptr;
  do {
    file = std::fopen(path.value().c_str(), mode);
  } while (!file && errno == EINTR);
  return file;
}

FILE* FileToFILE(File file, const char* mode) {
  FILE* const stream = fdopen(file.GetPlatformFile(), mode);
  if (stream) static_cast<void>(file.TakePlatformFile());
  return stream;
}

bool CloseFile(FILE* file) { return !file || std::fclose(file) == 0; }

bool TruncateFile(FILE* file) {
  const long position = file ? std::ftell(file) : -1;
  return position >= 0 && RetryOnEintr([&] { return ftruncate(fileno(file), position); }) == 0;
}

bool ContentsEqual(const FilePath& a, const FilePath& b) { return PiecesEqual(a, b, ReadBlock); }

bool TextContentsEqual(const FilePath& a, const FilePath& b) {
  return PiecesEqual(a, b, ReadLineWithoutEnd);
}

}  // namespace base
