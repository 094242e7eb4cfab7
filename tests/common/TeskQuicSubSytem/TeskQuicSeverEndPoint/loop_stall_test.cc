// The stall that the listening-loop stories hold: it tells when the loop has come to it, and it
// never leaves its caller waiting on a loop that cannot come to it.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/message_loop/message_loop.h"
#include "base/threading/thread.h"
#include "support/io/loops.h"
#include "support/run_on_loop.h"
#include "support/wait.h"

namespace {

TEST(LoopStall, IsHeldOnlyWhereTheLoopCanComeToIt) {
  base::Thread thread("stalled");
  ASSERT_TRUE(thread.StartAndWaitForTesting());
  base::MessageLoop* const loop = thread.message_loop();

  {
    test::LoopStall stall(loop);
    ASSERT_TRUE(stall.WaitUntilHeld());
    std::atomic<bool> ran{false};
    loop->PostTask(FROM_HERE, [&ran] { ran = true; });
    EXPECT_FALSE(test::WaitUntil([&] { return ran.load(); }, std::chrono::milliseconds(100)));
    stall.Release();
    EXPECT_TRUE(test::WaitUntil([&] { return ran.load(); }));
  }

  // Posted from the loop's own thread, the stall waits behind the running task.
  test::RunOn(loop, [&] {
    const test::LoopStall stall(loop);
    EXPECT_FALSE(stall.WaitUntilHeld());
  });
  test::Flush(loop);

  // A loop that ends before it comes to the stall deletes it unrun.
  std::unique_ptr<base::MessageLoop> unbound =
      base::MessageLoop::CreateUnbound(base::MessageLoop::Type::kDefault, {});
  const test::LoopStall stall(unbound.get());
  unbound.reset();
  EXPECT_FALSE(stall.WaitUntilHeld());
}

}  // namespace
