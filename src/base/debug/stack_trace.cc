#include "base/debug/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>

namespace base::debug {
namespace {

// Names the function at an address from the dynamic symbol table, which lacks those with internal
// linkage. It keeps no state, so it works at any moment of the process's life, on any thread.
class SandboxSymbolizeHelper {
 public:
  static std::string FunctionAt(uintptr_t address) {
    Dl_info symbol{};
    if (dladdr(reinterpret_cast<void*>(address), &symbol) == 0 || !symbol.dli_sname) {
      return "<unknown>";
    }
    const std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(symbol.dli_sname, nullptr, nullptr, nullptr), &std::free);
    return demangled ? demangled.get() : symbol.dli_sname;
  }
};

}  // namespace

StackTrace::StackTrace() { count_ = std::max(backtrace(frames_, kMaxFrames), 0); }

void StackTrace::OutputToStream(std::ostream* stream) const { *stream << ToString(); }

std::string StackTrace::ToString() const {
  std::string text;
  for (size_t i = 0; i < count_; ++i) {
    const auto address = reinterpret_cast<uintptr_t>(frames_[i]);
    char position[48];
    std::snprintf(position, sizeof(position), "#%zu 0x%012" PRIxPTR " ", i, address);
    // The return address of a call that never returns may lie in the next function.
    text.append(position).append(SandboxSymbolizeHelper::FunctionAt(address - 1)).append("\n");
  }
  return text;
}

}  // namespace base::debug
