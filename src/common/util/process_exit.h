#pragma once

// Flushes the standard streams and ends the process. Static destructors do not run, because other
// threads still use what they would destroy.
[[noreturn]] void ExitProcess(int status);

// The handler of SIGINT and SIGQUIT. Ends the process with status 0.
[[noreturn]] void ShutdownApplication(int signal);

// Called at start-up. It leaves the core-dump limits as the process inherited them.
void set_coredump();
