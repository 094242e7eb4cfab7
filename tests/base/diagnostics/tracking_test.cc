/*
 * Checks how posted tasks are counted and timed, how they are traced, and how histograms collect
 * and decode samples. A task's birth is tallied under its Location, and its run, timed by a
 * TaskStopwatch, under the thread that ran it; a snapshot then brings the two together by
 * profiling phase. Tests that need exact durations first install a clock that moves only when
 * g_now is changed. The others use real time or none.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "base/command_line.h"
#include "base/message_loop/message_loop.h"
#include "base/metrics/histogram.h"
#include "base/pickle.h"
#include "base/threading/thread.h"
#include "base/trace_event/scoped_trace_memory.h"
#include "base/trace_event/trace_log.h"
#include "base/tracking/thread_data.h"
#include "support/log_capture.h"

namespace tracked_objects {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr Location kPlace("Poster", "poster.cc", 12, nullptr);

// The fake time in milliseconds. It is unsigned, so it can run past kMax without overflowing.
uint32_t g_now = 1000;

// The figures that `death_thread` has for kPlace; the default ones when there are none.
DeathDataSnapshot Figures(int current_phase, int phase, const std::string& death_thread) {
  // `current_phase` is the phase still running, `phase` the one to look up. Tasks are told apart
  // by file name, so those posted with FROM_HERE are left out. "Still_Alive" stands in for a
  // thread name where tasks were born but have not yet run.
  ProcessDataSnapshot snapshot;
  ThreadData::Snapshot(current_phase, &snapshot);
  for (const TaskSnapshot& task : snapshot.phased_snapshots[phase].tasks) {
    if (task.birth.location.file_name == kPlace.file_name() &&
        task.death_thread_name == death_thread) {
      return task.death_data;
    }
  }
  return {};
}

void RunFor(uint32_t milliseconds, const Births* births) {
  TaskStopwatch stopwatch;
  stopwatch.Start();
  // Moving the clock between start and stop makes the run last exactly this long.
  g_now += milliseconds;
  stopwatch.Stop();
  ThreadData::TallyRunInAScopedRegionIfTracking(births, stopwatch);
}

void TrackWithFakeClock() {
  SetAlternateTimeSource([] { return g_now; }, TimeSourceType::kWallTime);
  ThreadData::InitializeThreadContext("main");
}

TEST(Location, PrintsItself) {
  EXPECT_EQ(Location().ToString(), "Unknown@Unknown:-1");
  const Location place("Run<int>", "a.cc", 42, nullptr);
  std::string text;
  place.Write(false, false, &text);
  // Write appends. Both flags off gave "line[42] "; both on give the file with its line, then the
  // function with its angle brackets escaped.
  place.Write(true, true, &text);
  EXPECT_EQ(text, "line[42] a.cc[42] Run&lt;int&gt; ");
  EXPECT_THAT(FROM_HERE.ToString(), testing::StartsWith("TestBody@tests/base/"));
}

TEST(Tracking, CountsRunsByPhaseAndTheTasksStillAlive) {
  // Nothing has set up tracking yet, so no birth is recorded.
  EXPECT_EQ(ThreadData::TallyABirthIfActive(kPlace), nullptr);
  TrackWithFakeClock();
  const Births* births = nullptr;
  // Births at one place on one thread share a record, so the last pointer stands for all three.
  for (int i = 0; i < 3; ++i) births = ThreadData::TallyABirthIfActive(kPlace);
  RunFor(30, births);
  // Three births less one run leave 2. After the count come three run figures and then three queue
  // figures, zero for tasks that have not run.
  EXPECT_EQ(Figures(0, 0, "Still_Alive"), (DeathDataSnapshot{2, 0, 0, 0, 0, 0, 0}));

  // Closes phase 0 with its 30 ms. The next run must show 5 as its maximum too, not the 30 of the
  // phase before.
  ThreadData::OnProfilingPhaseCompleted(0);
  RunFor(5, births);
  EXPECT_EQ(Figures(1, 0, "main"), (DeathDataSnapshot{1, 30, 30, 30, 0, 0, 0}));
  EXPECT_EQ(Figures(1, 1, "main"), (DeathDataSnapshot{1, 5, 5, 5, 0, 0, 0}));
  EXPECT_EQ(Figures(1, 1, "Still_Alive").count, 1);

  ThreadData::ShutdownSingleThreadedCleanup(false);
  EXPECT_EQ(ThreadData::first(), nullptr);
  EXPECT_EQ(ThreadData::TallyABirthIfActive(kPlace), nullptr);
}

TEST(Tracking, LeavesANestedRunOutOfItsTask) {
  TrackWithFakeClock();
  // The clock passes kMax during the test, ending at kMax + 40, so durations have to be right
  // across that point.
  g_now = kMax - 20;
  base::MessageLoop loop;
  loop.PostTask(kPlace, [&] {
    g_now += 10;
    // Without this the inner loop would leave the nested task in the queue.
    loop.SetNestableTasksAllowed(true);
    loop.PostTask(FROM_HERE, [] { g_now += 50; });
    loop.RunUntilIdle();
  });
  loop.RunUntilIdle();
  // The outer task spans 60 ms, of which 50 belong to the nested one.
  EXPECT_EQ(Figures(0, 0, "main").run_duration_sum, 10);
}

TEST(Tracking, QueueTimeOfADelayedTaskStartsWhenItIsDue) {
  constexpr base::TimeDelta kHour = base::TimeDelta::FromSeconds(3600);
  ThreadData::InitializeThreadContext("main");
  const base::TrackingInfo task(kPlace, base::TimeTicks::Now() + kHour);
  TaskStopwatch stopwatch;
  stopwatch.Start();
  stopwatch.Stop();
  ThreadData::TallyRunOnNamedThreadIfTracking(task, stopwatch);
  // The task runs an hour before it is due, so its queue time is about -3,600,000 ms. Half of that
  // leaves room for a slow machine.
  EXPECT_LT(Figures(0, 0, "main").queue_duration_sum, -kHour.InMilliseconds() / 2);
}

TEST(Tracking, SumsWrapAndCountsStopAtTheirMaximum) {
  DeathData deaths;
  deaths.RecordDeath(kMax, kMax, 0);
  deaths.OnProfilingPhaseCompleted(0);
  // The run sum wraps from 2147483647 to -2147483640, and taking off the sum of the closed phase
  // wraps back to 9. The maxima start afresh in the new phase.
  deaths.RecordDeath(7, 9, 0);
  EXPECT_EQ(deaths.ByPhase(1).front().second, (DeathDataSnapshot{1, 9, 9, 9, 7, 7, 7}));

  internal::Figure count(kMax);
  EXPECT_EQ(count.Increment(), kMax);
}

TEST(Tracking, UnnamedThreadsPassTheirRecordOn) {
  ThreadData::Initialize();
  ThreadData* records[2] = {};
  // Each thread is joined before the next starts, so the first has already given its record back
  // when the second asks for one.
  for (ThreadData*& record : records) std::thread([&] { record = ThreadData::Get(); }).join();
  EXPECT_EQ(records[0], records[1]);
  EXPECT_EQ(records[0]->thread_name(), "WorkerThread-1");
}

TEST(Tracking, CountsWithoutTimingAndWhileSnapshotsAreTaken) {
  constexpr int kTasks = 500;
  // Turns off the timing but not the counting, hence the null time and the zero durations below.
  base::CommandLine::ForCurrentProcess()->AppendSwitchASCII("profiler-timing", "0");
  base::Thread thread("counted");
  ASSERT_TRUE(thread.StartAndWaitForTesting());
  EXPECT_TRUE(ThreadData::Now().is_null());
  for (int i = 0; i < kTasks; ++i) {
    thread.message_loop()->PostTask(kPlace, [] {});
    // The result does not matter here: the snapshot is taken while the other thread may be
    // tallying.
    Figures(0, 0, "counted");
  }
  // Waits for the queued tasks, so all 500 have been counted when the figures are read.
  thread.Stop();
  EXPECT_EQ(Figures(0, 0, "counted"), (DeathDataSnapshot{kTasks, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Figures(0, 0, "Still_Alive"), DeathDataSnapshot());
}

TEST(Tracing, IsOffWithoutItsSwitch) {
  EXPECT_EQ(*base::trace_event::TraceLog::GetCategoryGroupEnabled("toplevel"), 0);
}

TEST(Tracing, EchoesEachTaskAsOneLine) {
  using base::trace_event::ScopedTraceMemory;
  base::CommandLine::ForCurrentProcess()->AppendSwitch("trace-to-console");
  ScopedTraceMemory::set_enabled(true);
  const test::LogCapture log;
  base::MessageLoop loop;
  std::string scope;
  // The scope lasts only as long as the task, so its name has to be copied from inside.
  loop.PostTask(kPlace, [&] { scope = ScopedTraceMemory::CurrentScopes().back().name; });
  loop.RunUntilIdle();
  EXPECT_THAT(log.messages(),
              ElementsAre(HasSubstr("MessageLoop::RunTask src_file=poster.cc src_func=Poster")));
  EXPECT_EQ(scope, "Poster");
  EXPECT_TRUE(ScopedTraceMemory::CurrentScopes().empty());
}

TEST(Histogram, IsSharedByNameAndThreads) {
  const auto add = [] {
    base::HistogramBase* histogram = base::Histogram::FactoryGet("Window", 1, 1'000'000, 50, 1);
    for (int i = 0; i < 1000; ++i) histogram->Add(500);
    histogram->Add(kMax);
    histogram->AddTime(base::TimeDelta::Max());
    histogram->Add(-1);
  };
  std::thread other(add);
  add();
  other.join();
  // The name decides: the different range and bucket count are ignored, and the existing histogram
  // comes back.
  const base::HistogramBase* histogram = base::Histogram::FactoryGet("Window", 1, 2, 3, 0);
  EXPECT_EQ(histogram->GetCount(500), 2000);
  EXPECT_EQ(histogram->GetCount(50), 0);
  // Values past the range land in the last bucket: kMax and the longest time, from two threads,
  // make 4. The negative sample of each thread lands in the bucket for 0.
  EXPECT_EQ(histogram->GetCount(1'000'000), 4);
  EXPECT_EQ(histogram->GetCount(0), 2);
}

TEST(Histogram, DecodesOnlySoundRecords) {
  const struct {
    uint32_t type;
    int minimum;
    int maximum;
    size_t buckets;
    bool decodes;
  } kCases[] = {{0, 1, 9, 536'870'910, true}, {1, 1, 9, 2, true},  {2, 1, 2, 3, true},
                {3, 5, 5, 3, true},           {4, 1, 9, 3, true},  {5, 1, 9, 3, false},
                {0, 0, 9, 3, false},          {0, 9, 8, 3, false}, {0, 1, 9, 1, false},
                {0, 1, 9, 536'870'911, false}};
  const test::LogCapture log;
  for (const auto& c : kCases) {
    // A name of its own for each case, since histograms are shared by name and an earlier one
    // would be found again.
    const std::string name = "h" + std::to_string(&c - kCases);
    base::Pickle pickle;
    // The order of these writes is the order in which the decoder reads the fields.
    pickle.WriteUInt32(c.type);
    pickle.WriteString(name);
    for (const int field : {0x11, c.minimum, c.maximum}) pickle.WriteInt(field);
    pickle.WriteSizeT(c.buckets);
    pickle.WriteUInt32(0xdeadbeef);
    // One whole sample record and the start of another.
    for (const int field : {5, 6, 70, 5, 6}) pickle.WriteInt(field);

    base::PickleIterator iterator(pickle);
    base::HistogramBase* histogram = base::DeserializeHistogramInfo(&iterator);
    ASSERT_EQ(histogram != nullptr, c.decodes) << name;
    if (!histogram) continue;
    // The bit 0x10 that was written does not come back.
    EXPECT_EQ(histogram->flags(), 0x01) << name;
    histogram->AddSamplesFromPickle(&iterator);
    // The whole record adds 70 samples at 5. The two numbers after it do not make a record and
    // must add nothing.
    EXPECT_EQ(histogram->GetCount(5), 70) << name;
  }
  // Five cases are refused but only four for their values: type 5 carries the same 1, 9 and 3 that
  // type 4 decodes with.
  EXPECT_EQ(log.Count("Values error decoding Histogram: h"), 4);

  base::Pickle cut;
  // Ends after the name, so the fields that follow cannot be read, while the message can still
  // name the histogram.
  cut.WriteUInt32(0);
  cut.WriteString("cut");
  base::PickleIterator iterator(cut);
  EXPECT_EQ(base::DeserializeHistogramInfo(&iterator), nullptr);
  EXPECT_EQ(log.messages().back(), "Pickle error decoding Histogram: cut");
}

}  // namespace
}  // namespace tracked_objects
