#pragma once

#include <cstdint>

// The timer queues run from start-up on and cannot be paused or moved, so these have no effect.

namespace net {

inline void set_timer_pause(int32_t, uint64_t, bool) {}
inline void quic_ue_set_L2_timer_pause(uint64_t) {}
inline void quic_appserver_set_L2_timer_pause() {}
inline void set_timer_continue(int32_t, bool, uint64_t) {}
inline void quic_ue_set_L2_timer_continue(uint64_t) {}
inline void quic_appserver_set_L2_timer_continue() {}
inline void reset_timer_task_runner(int32_t, bool, uint64_t) {}
inline void quic_ue_reset_L2_timer_task_runner(uint64_t) {}
inline void quic_appserver_reset_L2_timer_task_runner() {}
inline void quic_pause_all_timer() {}
inline void quic_continue_all_timer() {}

}  // namespace net

inline void start_quic_timer_generator() {}
