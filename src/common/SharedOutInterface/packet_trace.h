#pragma once

#include <cstdint>
#include <string>

// The name of the lowest EPOLL_EVT_ bit that is set, or "WRONG EVENT".
std::string EPOLL_EVT_STRING(int events);

// A dump of the first 64 bytes at most; " NULL " unless system:memory_dump is on.
std::string dumpMemory(const char* data, int length);

// Bytes 1 to 8 of a datagram, whatever its flags say; 0 when it is too short.
uint64_t PeekConnectionId(const char* datagram, size_t length);
