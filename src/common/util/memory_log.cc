#include "common/util/memory_log.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "base/lazy_instance.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/strings/stringprintf.h"
#include "base/time/time.h"
#include "common/util/process_exit.h"

namespace {

constexpr size_t kMaxThreads = 64;
constexpr size_t kLinesPerThread = 4096;
constexpr size_t kSlotSize = 256;
constexpr size_t kLongestLine = 254;
constexpr size_t kLongestThreadName = 64;

// The latest lines of one thread. Owned by the MemoryLog. Only that thread adds to it, so the lock
// is contended only during a dump.
class LineRing {
 public:
  explicit LineRing(const std::string& thread_name)
      : thread_name_(thread_name.substr(0, kLongestThreadName)) {}

  const std::string& thread_name() const { return thread_name_; }

  void Add(const char* text) {
    const size_t length = strnlen(text, kLongestLine);
    std::lock_guard lock(mutex_);
    char* slot = slots_[added_++ % kLinesPerThread];
    std::memcpy(slot, text, length);
    slot[length] = '\0';
  }

  // Oldest first.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (size_t i = added_ - std::min(added_, kLinesPerThread); i < added_; ++i) {
      lines.emplace_back(slots_[i % kLinesPerThread]);
    }
    return lines;
  }

 private:
  const std::string thread_name_;
  std::mutex mutex_;
  size_t added_ = 0;
  char slots_[kLinesPerThread][kSlotSize] = {};
};

// The rings and the state of the switch. The one instance lives until the process ends, and a ring
// outlives its thread. Any thread may use it. Nothing here may log, since a line leads back here.
class MemoryLog {
 public:
  static MemoryLog& Get() {
    static constinit base::LeakyLazyInstance<MemoryLog> log;
    return log.Get();
  }

  bool Init(const base::FilePath& directory) {
    std::lock_guard lock(mutex_);
    g_debug_memory_logpath = directory;
    if (!ready_) ready_ = pthread_key_create(&thread_local_mem_key_, nullptr) == 0;
    return ready_;
  }

  bool ready() const { return ready_; }

  std::string directory() {
    std::lock_guard lock(mutex_);
    return g_debug_memory_logpath.value();
  }

  void StartCapture() {
    std::lock_guard lock(mutex_);
    if (std::exchange(started_, true)) return;
    old_log_handle = logging::GetLogMessageHandler();
    logging::SetLogMessageHandler(LogMessageHandler);
  }

  // False when it was not capturing.
  bool StopCapture() {
    std::lock_guard lock(mutex_);
    if (!std::exchange(started_, false)) return false;
    logging::SetLogMessageHandler(old_log_handle);
    return true;
  }

  // Null when the table is full.
  LineRing* RingOfThisThread() {
    void* ring = pthread_getspecific(thread_local_mem_key_);
    return ring ? static_cast<LineRing*>(ring) : AddRing();
  }

  std::vector<LineRing*> Rings() {
    std::lock_guard lock(mutex_);
    std::vector<LineRing*> rings;
    for (const auto& ring : g_debug_memory) rings.push_back(ring.get());
    return rings;
  }

 private:
  LineRing* AddRing() {
    const base::MessageLoop* loop = base::MessageLoop::current();
    std::lock_guard lock(mutex_);
    if (g_debug_memory.size() == kMaxThreads) return nullptr;
    g_debug_memory.push_back(std::make_unique<LineRing>(loop ? loop->thread_name() : " NULL"));
    LineRing* ring = g_debug_memory.back().get();
    return pthread_setspecific(thread_local_mem_key_, ring) == 0 ? ring : nullptr;
  }

  std::atomic<bool> ready_ = false;
  pthread_key_t thread_local_mem_key_ = {};  // Fixed once ready.

  std::mutex mutex_;
  std::vector<std::unique_ptr<LineRing>> g_debug_memory;
  base::FilePath g_debug_memory_logpath;
  bool started_ = false;
  logging::LogMessageHandler old_log_handle = nullptr;
};

std::string DumpFileName() {
  base::Time::Exploded now;
  base::Time::Now().Explode(/*is_local=*/true, &now);
  return base::StringPrintf("%s/%d_%d_%d_%d_%d_%d_mem_log.txt",
                            MemoryLog::Get().directory().c_str(), getpid(), now.month,
                            now.day_of_month, now.hour, now.minute, now.second);
}

void ForEachDumpLine(const auto& write) {
  int number = 0;
  for (LineRing* ring : MemoryLog::Get().Rings()) {
    for (const std::string& line : ring->Lines()) write(line);
    write(base::StringPrintf("\n\n thread %d dump finished , thread name is %s \n\n", number++,
                             ring->thread_name().c_str()));
  }
}

}  // namespace

Parameter<int> mem_log_on("system", "mem_log_on", 0, memory_switch_ChangeNotify);

void mem_log_init(const base::FilePath& directory) {
  VLOG(0) << " memory log path=" << directory.value();
  if (MemoryLog::Get().Init(directory)) return;
  std::cerr << "mem_log_init init tls failed" << std::endl;
  ExitProcess(EXIT_FAILURE);
}

void memory_switch_ChangeNotify(const char*, const char*, void* old_value, void* new_value) {
  const bool was_on = *static_cast<int*>(old_value) != 0;
  const bool is_on = *static_cast<int*>(new_value) != 0;
  if (is_on && !was_on) memory_log_start();
  if (was_on && !is_on) memory_log_stop();
}

void memory_log_start() {
  MemoryLog& log = MemoryLog::Get();
  if (!log.ready()) return;
  VLOG(0) << "memory_log_start " << log.directory();
  log.StartCapture();
}

void memory_log_stop() {
  if (MemoryLog::Get().StopCapture()) mem_log_dump(/*to_file=*/true);
}

void memory_log_flush_on_disk() {
  if (mem_log_on.get() < 1) return;
  mem_log_on.set(0);
  MemoryLog::Get().StopCapture();
  logging::SetLogMessageHandler(nullptr);
  mem_log_dump(/*to_file=*/false);
}

bool LogMessageHandler(int severity, const char*, int, size_t, const std::string& text) {
  mem_printf(text.c_str());
  return severity != logging::kFatal;
}

void mem_printf(const char* text) {
  MemoryLog& log = MemoryLog::Get();
  if (mem_log_on.get() == 0 || !log.ready()) return;
  if (LineRing* ring = log.RingOfThisThread()) ring->Add(text);
}

void mem_log_dump(bool to_file) {
  if (!to_file) return ForEachDumpLine([](const std::string& line) { VLOG(0) << line; });

  const std::string name = DumpFileName();
  std::ofstream file(name);
  if (file) ForEachDumpLine([&file](const std::string& line) { file << line; });
  if (!file.flush()) VLOG(0) << "mem_log_dump " << name << " failed";
}
