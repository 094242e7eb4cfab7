#pragma once

namespace base::debug {

// Whether a debugger traces this process.
bool BeingDebugged();

// Ends the process with SIGABRT.
[[noreturn]] void BreakDebugger();

// Keeps the optimiser from dropping a value that should show in a crash dump.
void Alias(const void* value);

}  // namespace base::debug
