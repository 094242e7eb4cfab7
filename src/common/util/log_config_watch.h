#pragma once

#include <string>

// Applies "config/logConfig.cfg" under the working directory as a parameter script, now and shortly
// after each change. Returns when the first application is done.
void StartLogConfigureFileWatch();

// "Process Name:" and the first line of the process's status file, with its line end.
std::string getNameByPid(int pid);
