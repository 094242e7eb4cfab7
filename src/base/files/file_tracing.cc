#include "base/files/file_tracing.h"

#include "base/files/file.h"

namespace base {
namespace {

constinit FileTracing::Provider* g_provider = nullptr;

}  // namespace

void FileTracing::SetProvider(Provider* provider) { g_provider = provider; }

bool FileTracing::IsCategoryEnabled() {
  return g_provider && g_provider->FileTracingCategoryIsEnabled();
}

FileTracing::ScopedEnabler::ScopedEnabler() {
  if (g_provider) g_provider->FileTracingEnable(this);
}

FileTracing::ScopedEnabler::~ScopedEnabler() {
  if (g_provider) g_provider->FileTracingDisable(this);
}

FileTracing::ScopedTrace::ScopedTrace(const char* name, const File& file, int64_t size) {
  if (IsCategoryEnabled()) Initialize(name, file, size);
}

FileTracing::ScopedTrace::~ScopedTrace() {
  if (id_ && g_provider) g_provider->FileTracingEventEnd(name_, id_);
}

void FileTracing::ScopedTrace::Initialize(const char* name, const File& file, int64_t size) {
  name_ = name;
  id_ = &file.trace_enabler_;
  g_provider->FileTracingEventBegin(name_, id_, file.tracing_path_, size);
}

}  // namespace base
