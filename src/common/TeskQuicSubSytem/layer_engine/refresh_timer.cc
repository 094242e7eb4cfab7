#include "common/TeskQuicSubSytem/layer_engine/refresh_timer.h"

#include <atomic>
#include <optional>
#include <utility>

#include "base/message_loop/message_loop.h"
#include "base/timer/timer.h"

struct RefreshTimer::State {
  std::atomic<bool> stopped = false;
  std::optional<base::Timer> timer;
};

RefreshTimer::RefreshTimer(base::MessageLoop* loop, base::TimeDelta delay, base::Closure task)
    : loop_(loop), state_(std::make_shared<State>()) {
  loop_->PostTask(FROM_HERE, [state = state_, delay, task = std::move(task)] {
    state->timer.emplace(/*retain_user_task=*/false, /*is_repeating=*/false);
    state->timer->Start(FROM_HERE, delay, [&stopped = state->stopped, task] {
      if (!stopped) task.Run();
    });
  });
}

// Posted even on the loop itself, so that it comes after the start.
void RefreshTimer::Stop() {
  if (state_->stopped.exchange(true)) return;
  loop_->PostTask(FROM_HERE, [state = state_] { state->timer.reset(); });
}
