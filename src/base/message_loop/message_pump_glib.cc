#include "base/message_loop/message_pump_glib.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/eintr.h"
#include "base/logging.h"

namespace base {
namespace {

constexpr int kNoTimeout = -1;

// Rounded up, so that the poll does not end before the time has come.
int MillisecondsUntil(TimeTicks time) {
  if (time.is_null()) return kNoTimeout;
  const int64_t milliseconds = (time - TimeTicks::Now()).InMillisecondsRoundedUp();
  return static_cast<int>(std::clamp<int64_t>(milliseconds, 0, std::numeric_limits<int>::max()));
}

}  // namespace

// The pump's source in the default main context, and the pipe that wakes the context's poll.
class MessagePumpGlib::WorkSource {
 public:
  explicit WorkSource(MessagePumpGlib* pump) {
    static GSourceFuncs functions = {&Prepare, &Check, &Dispatch, nullptr, nullptr, nullptr};
    int ends[2];
    CHECK_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    wakeup_poll_ = {.fd = ends[0], .events = G_IO_IN, .revents = 0};
    wakeup_write_fd_ = ends[1];

    source_ = g_source_new(&functions, sizeof(Source));
    static_cast<Source*>(source_)->pump = pump;
    g_source_add_poll(source_, &wakeup_poll_);
    g_source_set_priority(source_, G_PRIORITY_DEFAULT_IDLE);
    // A task may start a nested run.
    g_source_set_can_recurse(source_, TRUE);
    g_source_attach(source_, g_main_context_default());
  }

  ~WorkSource() {
    g_source_destroy(source_);
    g_source_unref(source_);
    close(wakeup_poll_.fd);
    close(wakeup_write_fd_);
  }

  void Wake() const {
    RetryOnEintr([this] { return write(wakeup_write_fd_, "!", 1); });
  }

  // True when the last poll was woken through the pipe.
  bool ConsumeWakeup() const {
    if (!(wakeup_poll_.revents & G_IO_IN)) return false;
    char bytes[2];
    RetryOnEintr([&] { return read(wakeup_poll_.fd, bytes, sizeof(bytes)); });
    return true;
  }

 private:
  struct Source : GSource {
    MessagePumpGlib* pump;
  };

  static MessagePumpGlib* PumpOf(GSource* source) { return static_cast<Source*>(source)->pump; }

  static gboolean Prepare(GSource* source, gint* timeout_ms) {
    *timeout_ms = PumpOf(source)->HandlePrepare();
    return FALSE;
  }

  static gboolean Check(GSource* source) { return PumpOf(source)->HandleCheck(); }

  static gboolean Dispatch(GSource* source, GSourceFunc /*callback*/, gpointer /*data*/) {
    PumpOf(source)->HandleDispatch();
    return G_SOURCE_CONTINUE;
  }

  GSource* source_ = nullptr;
  GPollFD wakeup_poll_{};
  int wakeup_write_fd_ = -1;
};

MessagePumpGlib::MessagePumpGlib() : work_source_(std::make_unique<WorkSource>(this)) {}

MessagePumpGlib::~MessagePumpGlib() = default;

void MessagePumpGlib::Run(Delegate* delegate) {
  RunState state{delegate};
  RunState* const outer_state = std::exchange(state_, &state);
  // The first iteration does not block, or a run until idle would never get to see that it is.
  bool more_work = true;
  while (!state.should_quit) {
    more_work = g_main_context_iteration(g_main_context_default(), !more_work);
    if (!state.should_quit) more_work |= delegate->DoWork();
    if (!state.should_quit) more_work |= delegate->DoDelayedWork(&delayed_work_time_);
    if (!state.should_quit && !more_work) more_work = delegate->DoIdleWork();
  }
  state_ = outer_state;
}

void MessagePumpGlib::Quit() {
  if (state_) state_->should_quit = true;
}

void MessagePumpGlib::ScheduleWork() { work_source_->Wake(); }

void MessagePumpGlib::ScheduleDelayedWork(const TimeTicks& time) {
  delayed_work_time_ = time;
  // The poll's time-out has to be worked out again.
  ScheduleWork();
}

bool MessagePumpGlib::ShouldQuit() const {
  CHECK(state_);
  return state_->should_quit;
}

int MessagePumpGlib::HandlePrepare() const {
  return state_ && state_->has_work ? 0 : MillisecondsUntil(delayed_work_time_);
}

bool MessagePumpGlib::HandleCheck() {
  if (!state_) return false;
  if (work_source_->ConsumeWakeup()) state_->has_work = true;
  return state_->has_work || MillisecondsUntil(delayed_work_time_) == 0;
}

void MessagePumpGlib::HandleDispatch() {
  // Outside a run there is no delegate; a check from before the run ended can still lead here.
  if (!state_) return;
  state_->has_work = false;
  // More may be waiting. The flag brings the next dispatch without a write to the pipe.
  if (state_->delegate->DoWork()) state_->has_work = true;
  if (!state_->should_quit) state_->delegate->DoDelayedWork(&delayed_work_time_);
}

}  // namespace base
