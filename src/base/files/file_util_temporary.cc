#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "base/eintr.h"
#include "base/files/file_util.h"
#include "base/files/scoped_file.h"
#include "base/logging.h"

namespace base {
namespace {

constexpr char kTemporaryPrefix[] = ".net.fenrow.gateway.";
constexpr char kUniquePart[] = "XXXXXX";
constexpr char kSharedMemoryDir[] = "/dev/shm";

FilePath TempDir() {
  const char* const dir = std::getenv("TMPDIR");
  return FilePath(dir ? dir : "/tmp");
}

std::string NameTemplate(const FilePath& dir, const std::string& prefix) {
  return dir.Append(prefix + kUniquePart).value();
}

// On failure `*path` is the template.
ScopedFD CreateTemporary(const FilePath& dir, FilePath* path) {
  const std::string name_template = NameTemplate(dir, kTemporaryPrefix);
  std::string name;
  // A failed attempt has overwritten the template, so each one needs a fresh copy.
  ScopedFD fd(RetryOnEintr([&] { return mkstemp(name.assign(name_template).data()); }));
  *path = FilePath(fd.is_valid() ? name : name_template);
  return fd;
}

bool AllowsExecutableMappings(const FilePath& dir) {
  FilePath path;
  const ScopedFD fd = CreateTemporary(dir, &path);
  if (!fd.is_valid()) return false;
  DeleteFile(path, false);

  const long sysconf_result = sysconf(_SC_PAGESIZE);
  CHECK_GE(sysconf_result, 0);
  const auto page_size = static_cast<size_t>(sysconf_result);
  void* const page = mmap(nullptr, page_size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (page == MAP_FAILED) return false;
  const bool executable = mprotect(page, page_size, PROT_READ | PROT_EXEC) == 0;
  munmap(page, page_size);
  return executable;
}

bool SharedMemoryIsExecutable() {
  static const bool executable = AllowsExecutableMappings(FilePath(kSharedMemoryDir));
  return executable;
}

}  // namespace

bool GetTempDir(FilePath* path) {
  *path = TempDir();
  return true;
}

FilePath GetHomeDir() {
  const FilePath home(std::getenv("HOME"));
  return home.empty() ? TempDir() : home;
}

bool GetShmemTempDir(bool executable, FilePath* path) {
  *path = executable && !SharedMemoryIsExecutable() ? TempDir() : FilePath(kSharedMemoryDir);
  return true;
}

bool CreateTemporaryFile(FilePath* path) { return CreateTemporaryFileInDir(TempDir(), path); }

bool CreateTemporaryFileInDir(const FilePath& dir, FilePath* path) {
  ScopedFD fd = CreateTemporary(dir, path);
  return fd.is_valid() && internal::CloseDescriptor(fd.release());
}

FILE* CreateAndOpenTemporaryFile(FilePath* path) {
  return CreateAndOpenTemporaryFileInDir(TempDir(), path);
}

FILE* CreateAndOpenTemporaryFileInDir(const FilePath& dir, FilePath* path) {
  ScopedFD fd = CreateTemporary(dir, path);
  return fd.is_valid() ? FileToFILE(File(fd.release()), "a+") : nullptr;
}

bool CreateTemporaryDirInDir(const FilePath& base_dir, const std::string& prefix,
                             FilePath* new_dir) {
  std::string name = NameTemplate(base_dir, prefix);
  if (!mkdtemp(name.data())) {
    PLOG(ERROR) << "mkdtemp";
    return false;
  }
  *new_dir = FilePath(name);
  return true;
}

bool CreateNewTempDirectory(const std::string& /*prefix*/, FilePath* new_temp_path) {
  return CreateTemporaryDirInDir(TempDir(), kTemporaryPrefix, new_temp_path);
}

}  // namespace base
