#pragma once

#include "workload.h"

namespace bench {

// The least that carrying a packet up and down can cost: the CPU time of one thread that receives,
// opens and writes to TCP, then reads, seals and sends, 32 packets to a system call. It never
// sleeps, and it knows no connections, acknowledgements or timers.
Microseconds MeasureFloor(const Suite& suite);

}  // namespace bench
