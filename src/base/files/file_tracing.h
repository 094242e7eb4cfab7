#pragma once

#include <cstdint>

namespace base {

class File;
class FilePath;

// Lets one outside provider observe every operation of every `File`.
class FileTracing {
 public:
  // Called on whichever thread uses the file. `id` is the same for all events of one file.
  class Provider {
   public:
    virtual ~Provider() = default;

    virtual bool FileTracingCategoryIsEnabled() const = 0;
    virtual void FileTracingEnable(const void* id) = 0;
    virtual void FileTracingDisable(const void* id) = 0;
    virtual void FileTracingEventBegin(const char* name, const void* id, const FilePath& path,
                                       int64_t size) = 0;
    virtual void FileTracingEventEnd(const char* name, const void* id) = 0;
  };

  // Announces a file to the provider for as long as it lives; its address is the file's id.
  class ScopedEnabler {
   public:
    ScopedEnabler();
    ScopedEnabler(const ScopedEnabler&) = delete;
    ScopedEnabler& operator=(const ScopedEnabler&) = delete;
    ~ScopedEnabler();
  };

  // One event, which lasts until the end of the scope.
  class ScopedTrace {
   public:
    // Begins the event when the category is enabled.
    ScopedTrace(const char* name, const File& file, int64_t size = 0);
    ScopedTrace(const ScopedTrace&) = delete;
    ScopedTrace& operator=(const ScopedTrace&) = delete;
    ~ScopedTrace();

   private:
    void Initialize(const char* name, const File& file, int64_t size);

    const char* name_ = nullptr;
    const void* id_ = nullptr;
  };

  // To be set before other threads use files. The provider is not owned, and may be null.
  static void SetProvider(Provider* provider);
  static bool IsCategoryEnabled();
};

}  // namespace base
