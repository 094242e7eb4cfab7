#pragma once

#include <cstddef>
#include <string>

#include "common/util/parameter.h"

// While system:mem_log_on is not 0, log lines go into a ring of the latest 4096 lines of each
// thread instead of the log. Switching it off writes the rings to a dump file. Any thread may call
// these functions.

namespace base {
class FilePath;
}

extern Parameter<int> mem_log_on;

// Names the directory of the dump files. Until this has run, switching on does nothing.
void mem_log_init(const base::FilePath& directory);

void memory_switch_ChangeNotify(const char* group, const char* key, void* old_value,
                                void* new_value);
void memory_log_start();
void memory_log_stop();

// Switches off, removes any message handler and writes the rings to the regular log.
void memory_log_flush_on_disk();

// The log message handler. It lets fatal lines pass, so that they still end the process.
bool LogMessageHandler(int severity, const char* file, int line, size_t message_start,
                       const std::string& text);

// Stores the first 254 characters. Only the first 64 threads that log get a ring.
void mem_printf(const char* text);

// Writes every ring, oldest line first, to a new dump file or to the log. The rings keep their
// lines.
void mem_log_dump(bool to_file);
