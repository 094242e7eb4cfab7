/*
 * Checks that a watcher reports the changes that concern its path and no others, through missing
 * directories, links, renames and its own destruction. The fixture runs watchers on a separate
 * thread, while the test thread changes the scratch tree. After each change a second watcher on a
 * marker file shows that earlier events have been delivered, so silence can be tested without a
 * fixed delay. Tests that depend on how the reader was first made run in a child process.
 */
#include "base/files/file_path_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "base/files/inotify_reader.h"
#include "base/location.h"
#include "base/process/process_metrics.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "scratch_tree.h"
#include "support/run_on_loop.h"
#include "support/wait.h"

namespace base {
namespace {

class FilePathWatcherTest : public ScratchTreeTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(thread_.Start());
    runner_ = thread_.message_loop()->task_runner();
  }

  void TearDown() override {
    // The watcher goes first, while its thread can still run the cancellation.
    watcher_.reset();
    thread_.Stop();
  }

  // Tasks refer to the caller's locals, so this must not return before the task has run.
  void OnThread(auto task) { test::RunOn(thread_.message_loop(), task); }

  [[nodiscard]] bool Watch(const FilePath& target, bool recursive = false) {
    bool watching = false;
    watcher_ = std::make_unique<FilePathWatcher>();
    OnThread([&] {
      watching =
          watcher_->Watch(target, recursive, [this, target](const FilePath& path, bool error) {
            // This destroys the watcher from inside its own callback. The lines below still use
            // the captures, so the callback has to stay alive until it returns.
            if (destroy_on_change_) watcher_.reset();
            EXPECT_TRUE(runner_->RunsTasksOnCurrentThread());
            EXPECT_EQ(path, target);
            EXPECT_FALSE(error);
            ++changes_;
          });
    });
    return watching;
  }

  // Events arrive in order, so once a second watcher has seen a later one, all earlier ones are in.
  void Settle() {
    // A new name each time, so that its creation is always a change.
    const FilePath marker = At("marker" + std::to_string(++markers_));
    std::atomic<bool> seen = false;
    auto watcher = std::make_unique<FilePathWatcher>();
    OnThread([&] { watcher->Watch(marker, false, [&](const FilePath&, bool) { seen = true; }); });
    test::WriteFile(marker.value(), "");
    EXPECT_TRUE(test::WaitUntil([&] { return seen.load(); }));
    // Destroyed on its own thread, so no callback can be running that still refers to `seen`.
    OnThread([&] { watcher.reset(); });
  }

  // The counter is cleared before the change and read after settling, so false means that no
  // report came, not that it is still on its way.
  [[nodiscard]] bool Reports(auto change) {
    changes_ = 0;
    change();
    Settle();
    return changes_ > 0;
  }

  // The reader is made once in a process, on first use, so a test of what it found then needs a
  // process of its own: the child runs this test alone up to here, then `body`.
  void ExpectInAProcessOfItsOwn(auto body) {
    EXPECT_EXIT(ExitWith(body()), testing::ExitedWithCode(0), "");
  }

  [[noreturn]] void ExitWith(bool passed) {
    // _exit runs no destructors and no TearDown, so the child has to remove its own scratch tree.
    DeleteFile(At(""), true);
    _exit(passed ? 0 : 1);
  }

  Thread thread_{"watching"};
  scoped_refptr<SingleThreadTaskRunner> runner_;
  std::unique_ptr<FilePathWatcher> watcher_;
  std::atomic<bool> destroy_on_change_ = false;
  // Raised on the watching thread and read on the test thread.
  std::atomic<int> changes_ = 0;
  int markers_ = 0;
};

TEST_F(FilePathWatcherTest, FollowsAFileUnderAMissingDirectory) {
  // Neither "a" nor "a/b" exists yet, so the watch has to move down as they appear.
  ASSERT_TRUE(Watch(At("a/b/cfg"), true));
  EXPECT_TRUE(Reports([&] { Put("a/b/cfg"); }));
  EXPECT_FALSE(Reports([&] { Put("a/b/next"); }));
  EXPECT_TRUE(Reports([&] { Move(At("a/b/next"), At("a/b/cfg")); }));
  EXPECT_TRUE(Reports([&] { DeleteFile(At("a/b/cfg"), false); }));
  EXPECT_TRUE(Reports([&] { Put("a/b/cfg"); }));
  EXPECT_TRUE(Reports([&] { Put("a/b/cfg", "rewritten"); }));
  EXPECT_TRUE(Reports([&] { Move(At("a"), At("gone")); }));
  // The old directories live on under another name, and watches left on them would report this.
  EXPECT_FALSE(Reports([&] { Put("gone/b/cfg"); }));
  EXPECT_TRUE(Reports([&] { Put("a/b/cfg"); }));
}

TEST_F(FilePathWatcherTest, OutlivesALinkToASibling) {
  Put("d/real");
  ASSERT_TRUE(Watch(Link("d/cfg", "real")));
  EXPECT_TRUE(Reports([&] { Put("d/real", "changed"); }));
  EXPECT_TRUE(Reports([&] { DeleteFile(At("d/cfg"), false); }));
  // With the link gone, its former target no longer concerns the path.
  EXPECT_FALSE(Reports([&] { Put("d/real", "unrelated now"); }));
  EXPECT_TRUE(Reports([&] { Put("d/cfg"); }));
  EXPECT_TRUE(Reports([&] { Put("d/cfg", "rewritten"); }));
}

TEST_F(FilePathWatcherTest, SeesBelowTheChildrenOnlyWhenRecursive) {
  Put("d/a/f");
  ASSERT_TRUE(Watch(At("d")));
  EXPECT_TRUE(Reports([&] { Put("d/f"); }));
  EXPECT_FALSE(Reports([&] { Put("d/a/f"); }));

  ASSERT_TRUE(Watch(At("d"), true));
  EXPECT_TRUE(Reports([&] { CreateDirectory(At("d/a/new")); }));
  // Reported only if the directory made a moment ago has been given a watch of its own.
  EXPECT_TRUE(Reports([&] { Put("d/a/new/f"); }));
  // A renamed directory keeps its watch when another takes its old name.
  EXPECT_TRUE(Reports([&] { Move(At("d/a"), At("d/b")); }));
  EXPECT_TRUE(Reports([&] { CreateDirectory(At("d/a")); }));
  EXPECT_TRUE(Reports([&] { Put("d/b/f"); }));
}

TEST_F(FilePathWatcherTest, EndsWhenDestroyedByItsCallbackOrFromAnotherThread) {
  destroy_on_change_ = true;
  ASSERT_TRUE(Watch(At("f")));
  EXPECT_TRUE(Reports([&] { Put("f"); }));
  // One Put may raise several events, but those after the first find the watcher gone.
  EXPECT_EQ(changes_, 1);

  ASSERT_TRUE(Watch(At("f")));
  // Unlike above, this happens on the test thread while the watching thread is still running.
  watcher_.reset();
  EXPECT_FALSE(Reports([&] { Put("f"); }));
}

TEST_F(FilePathWatcherTest, SurvivesTheEndOfItsLoopWithTheCancellationUnrun) {
  ASSERT_TRUE(Watch(At("f")));
  WaitableEvent destroyed(true, false);
  // Holds the loop until the watcher is destroyed, then quits at once. The cancellation is queued
  // behind this task and never runs.
  runner_->PostTask(FROM_HERE, [&] {
    destroyed.Wait();
    MessageLoop::current()->QuitNow();
  });
  watcher_.reset();
  destroyed.Signal();
  thread_.Stop();
  // Changes the path after the loop has ended, when there is nowhere left to deliver a report.
  Put("f");
}

TEST_F(FilePathWatcherTest, WorksWithHighDescriptors) {
  ExpectInAProcessOfItsOwn([&] {
    SetFdLimit(2048);
    std::vector<ScopedFD> taken;
    // A new descriptor takes the lowest free number, so once 1024 is in use the reader, made by
    // the first Watch, gets higher ones. `taken` must live until then.
    do {
      taken.emplace_back(open("/dev/null", O_RDONLY));
      if (!taken.back().is_valid()) return false;
    } while (taken.back().get() < 1024);
    return Watch(At("f")) && Reports([&] { Put("f"); });
  });
}

TEST_F(FilePathWatcherTest, RefusesWhatItCannotWatch) {
  EXPECT_FALSE(Watch(FilePath("relative")));

  ExpectInAProcessOfItsOwn([&] {
    // The reader needs three descriptors and gets two, which the sanitizers' own checks need.
    const auto limit = static_cast<unsigned>(GetMaxFds());
    {
      const ScopedFD first(open("/dev/null", O_RDONLY));
      const ScopedFD second(open("/dev/null", O_RDONLY));
      // The limit bounds descriptor numbers, not their count. When both files close at the brace,
      // exactly their two numbers are free below it.
      SetFdLimit(static_cast<unsigned>(second.get()) + 1);
    }
    // The first use makes the reader under the low limit. It stays invalid after the limit is
    // raised again, because it is made once.
    InotifyReader::Get();
    SetFdLimit(limit);
    return !InotifyReader::Get().valid() && !Watch(At("f"));
  });
}

}  // namespace
}  // namespace base
