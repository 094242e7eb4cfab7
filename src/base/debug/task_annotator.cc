#include "base/debug/task_annotator.h"

#include "base/message_loop/pending_task.h"
#include "base/trace_event/trace_event.h"
#include "base/tracking/thread_data.h"

namespace base::debug {
namespace {

constinit trace_event::TraceCategory g_flow_category{"disabled-by-default-toplevel.flow"};

}  // namespace

void TaskAnnotator::DidQueueTask(const char* queue_function,
                                 const PendingTask& pending_task) const {
  if (!g_flow_category.enabled()) return;
  trace_event::AddTraceEvent(trace_event::kPhaseFlowBegin, g_flow_category, queue_function,
                             FlowId(pending_task), {});
}

void TaskAnnotator::RunTask(const char* queue_function, const PendingTask& pending_task) const {
  tracked_objects::TaskStopwatch stopwatch;
  stopwatch.Start();
  if (g_flow_category.enabled()) {
    const tracked_objects::Duration queued =
        stopwatch.StartTime() - pending_task.EffectiveTimePosted();
    trace_event::AddTraceEvent(trace_event::kPhaseFlowEnd, g_flow_category, queue_function,
                               FlowId(pending_task), {{"queue_duration", queued.InMilliseconds()}});
  }
  pending_task.task.Run();
  stopwatch.Stop();
  tracked_objects::ThreadData::TallyRunOnNamedThreadIfTracking(pending_task, stopwatch);
}

uint64_t TaskAnnotator::FlowId(const PendingTask& pending_task) const {
  return static_cast<uint64_t>(pending_task.sequence_number) << 32 |
         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
}

}  // namespace base::debug
