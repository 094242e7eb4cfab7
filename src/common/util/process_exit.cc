#include "common/util/process_exit.h"

#include <unistd.h>

#include <cstdio>

void ExitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

// Flushing is not safe in a signal handler; the log flushes every line by itself.
void ShutdownApplication(int /*signal*/) { _exit(0); }

void set_coredump() {}
