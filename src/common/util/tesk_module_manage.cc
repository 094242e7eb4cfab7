#include "common/util/tesk_module_manage.h"

#include "base/memory/singleton.h"
#include "base/threading/thread.h"

namespace base {
namespace {

constexpr size_t kStackSize = 128 * 1024;

struct Slot {
  const char* thread_name;
  TESK_MODULE_TYPE module;
};

constexpr std::array<Slot, tesk_module_manage::kThreadCount> kSlots = {{
    {"io_thread", MODULE_IO},
    {"real_thread", MODULE_REAL},
    {"kryd_endpoint_thread", MODULE_KRYD_ENDPOINT},
    {"kryd_prov_thread", MODULE_KRYD_PROV},
    {"kryd_policy_handler_thread", MODULE_KRYD_POLICY_HANDLER},
    {"kryd_policy_synchor_send_thread", MODULE_KRYD_POLICY_SYNCHOR_SEND},
    {"kryd_policy_synchor_recv_thread", MODULE_KRYD_POLICY_SYNCHOR_RECV},
    {"krys_endpoint_thread", MODULE_KRYS_ENDPOINT},
    {"krys_prov_thread", MODULE_KRYS_PROV},
    {"krys_status_reporter_thread", MODULE_KRYS_STATUS_REPORTER},
}};
constexpr size_t kFirstKrysSlot = 7;
constexpr size_t kStatusReporterSlot = 9;

}  // namespace

tesk_module_manage* tesk_module_manage::GetInstance() {
  return Singleton<tesk_module_manage>::get();
}

tesk_module_manage::tesk_module_manage() = default;
tesk_module_manage::~tesk_module_manage() = default;

void tesk_module_manage::init() {
  for (size_t slot = 0; slot < kFirstKrysSlot; ++slot) StartThread(slot);
  init_krys_thread();
}

void tesk_module_manage::init_krys_thread() {
  for (size_t slot = kFirstKrysSlot; slot < kThreadCount; ++slot) StartThread(slot);
}

void tesk_module_manage::stopAllThread() {
  for (size_t slot = 0; slot < kStatusReporterSlot; ++slot) {
    threads_[slot].reset();
    SetLoop(slot, nullptr);
  }
}

MessageLoop* tesk_module_manage::get(TESK_MODULE_TYPE module) const {
  return module >= 0 && module < MODULE_MAX ? loops_[module].load() : nullptr;
}

void tesk_module_manage::StartThread(size_t slot) {
  if (threads_[slot]) return;
  threads_[slot] = std::make_unique<Thread>(kSlots[slot].thread_name);
  threads_[slot]->StartWithOptions(Thread::Options(MessageLoop::Type::kDefault, kStackSize));
  SetLoop(slot, threads_[slot]->message_loop());
}

void tesk_module_manage::SetLoop(size_t slot, MessageLoop* loop) {
  loops_[kSlots[slot].module] = loop;
  if (kSlots[slot].module == MODULE_IO) loops_[MODULE_RELAY_CTRL] = loop;
}

}  // namespace base
