#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "base/callback.h"
#include "base/message_loop/message_loop.h"

namespace test {

// Runs `task` after what is already posted to `loop`, and waits for it. On the loop's own thread it
// runs at once. Fatal when the loop drops the task or takes longer than kPatience.
void RunAndWait(base::MessageLoop* loop, base::Closure task);

// The same for a function that may return a value, and may capture the caller's locals:
//   EXPECT_EQ(test::RunOn(thread.message_loop(), [&] { return table.size(); }), 3u);
template <typename Function>
auto RunOn(base::MessageLoop* loop, Function function) {
  using Result = std::decay_t<std::invoke_result_t<Function&>>;
  if constexpr (std::is_void_v<Result>) {
    RunAndWait(loop, [&function] { function(); });
  } else {
    std::optional<Result> result;
    RunAndWait(loop, [&] { result.emplace(function()); });
    return std::move(*result);
  }
}

// Waits until the immediate tasks posted so far to the loop of another thread have run.
inline void Flush(base::MessageLoop* loop) {
  RunAndWait(loop, [] {});
}

}  // namespace test
