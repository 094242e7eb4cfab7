#include "common/conf/zookeeper/lumo_zookeeper_client.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/timer/timer.h"
#include "common/conf/zookeeper/zookeeper_log_text.h"
#include "common/util/module_threads.h"
#include "common/util/process_exit.h"

namespace kry {
namespace {

constexpr int kStateCheckSeconds = 10;
constexpr int kSessionFailureStatus = 255;

base::MessageLoop* GetKrysEndpointThread() { return tesk_main_loop_get(MODULE_KRYS_ENDPOINT); }

// Each of these uses the watch up. After a delete, reading again finds the node gone and watches
// for its return.
bool IsNodeEvent(int type) {
  return type == ZOO_CHANGED_EVENT || type == ZOO_CREATED_EVENT || type == ZOO_DELETED_EVENT;
}

}  // namespace

// One outstanding read. The C client holds it until the completion, which also comes at a close.
struct LumoZookeeperClient::DataCompletionContext {
  LumoZookeeperClient* client;
  std::string path;
  LumoZookeeperDataObserver* observer;
};

// The timer lives on the endpoint thread, and so a little longer than a client that is destroyed
// on another.
class LumoZookeeperClient::StateCheckTimer {
 public:
  explicit StateCheckTimer(LumoZookeeperClient* client) : client_(client) {}

  void Start(const tracked_objects::Location& from, base::TimeDelta delay) {
    timer_.Start(from, delay, this, &StateCheckTimer::OnExpired);
  }

  // Any thread.
  void ForgetClient() {
    const std::lock_guard lock(lock_);
    client_ = nullptr;
  }

 private:
  void OnExpired() {
    const std::lock_guard lock(lock_);
    if (client_) client_->StateCheckTimerExpired();
  }

  std::mutex lock_;
  LumoZookeeperClient* client_;
  base::OneShotTimer<StateCheckTimer> timer_;
};

LumoZookeeperClient::LumoZookeeperClient() {
  zoo_set_debug_level(ZOO_LOG_LEVEL_WARN);
  zoo_deterministic_conn_order(1);
}

LumoZookeeperClient::~LumoZookeeperClient() {
  if (state_check_timer_) state_check_timer_->ForgetClient();
  CloseZookeeperClient("Destructor");
  if (!state_check_timer_) return;
  timer_runner_->PostTask(FROM_HERE,
                          [timer = std::move(state_check_timer_)]() mutable { timer.reset(); });
}

void LumoZookeeperClient::CreateZookeeperClient(const std::string& hosts, int receive_timeout,
                                                const std::string& auth) {
  // The first event can come before zookeeper_init returns. It must find the handle stored, and
  // the credential must go out ahead of the reads that it causes.
  const auto hold = HoldCallbacks();
  CHECK(!handle_);
  if (!state_check_timer_) {
    base::MessageLoop* loop = GetKrysEndpointThread();
    CHECK(loop);
    timer_runner_ = loop->task_runner();
    state_check_timer_ = std::make_unique<StateCheckTimer>(this);
  }

  hosts_ = hosts;
  receive_timeout_ = receive_timeout;
  auth_ = auth;
  handle_ = zookeeper_init(hosts_.c_str(), &WatchCallback, receive_timeout_, nullptr, this, 0);
  if (!handle_) {
    const int error = errno;
    VLOG(0) << " Set up connection with Zookeeper failed!!! " << error;
    ExitProcess(kSessionFailureStatus);
  }

  AddCredential();
  StartStateCheckTimer(kStateCheckSeconds);
}

// The C client takes no credential between a failed connection attempt and the next. That is no
// refusal, so it is offered again once a server has answered.
void LumoZookeeperClient::AddCredential() {
  const int length = static_cast<int>(auth_.size());
  const int result = zoo_add_auth(handle_, "digest", auth_.data(), length, &ACLCallback, this);
  credential_added_ = result == ZOK;
  if (result == ZOK || result == ZINVALIDSTATE) return;
  VLOG(0) << "CreateZookeeperClient auth failed!!!";
  ExitProcess(kSessionFailureStatus);
}

void LumoZookeeperClient::CloseZookeeperClient(const std::string& reason) {
  auto hold = HoldCallbacks();
  zhandle_t* handle = std::exchange(handle_, nullptr);
  // Closing joins the callback thread, which may be waiting for the lock.
  hold.unlock();
  if (!handle) return;
  VLOG(0) << "CloseZookeeperClient reason: " << reason;
  zookeeper_close(handle);
}

void LumoZookeeperClient::AddObserver(LumoZookeeperStateObserver* observer) {
  const auto hold = HoldCallbacks();
  state_observers_.AddObserver(observer);
}

void LumoZookeeperClient::RemoveObserver(LumoZookeeperStateObserver* observer) {
  const auto hold = HoldCallbacks();
  state_observers_.RemoveObserver(observer);
}

void LumoZookeeperClient::SendGetDataRequestToZookeeper(const std::string& path,
                                                        LumoZookeeperDataObserver* observer,
                                                        bool watch) {
  VLOG(0) << "SendGetDataRequestToZookeeper " << path << " observer: " << observer
          << " do_watch: " << watch;
  const auto hold = HoldCallbacks();
  if (!IsDataObserver(path, observer)) data_observers_[path].push_back(observer);

  auto context =
      std::make_unique<DataCompletionContext>(DataCompletionContext{this, path, observer});
  const int result =
      zoo_aget(handle_, path.c_str(), watch, &OnGetDataCompletion, context.release());
  if (result != ZOK) {
    VLOG(0) << "SendGetDataRequestToZookeeper zoo_aget failed!!! " << result;
    ExitProcess(kSessionFailureStatus);
  }
}

void LumoZookeeperClient::RemoveDataChangeObserver(const std::string& path,
                                                   LumoZookeeperDataObserver* observer) {
  const auto hold = HoldCallbacks();
  const auto entry = data_observers_.find(path);
  if (entry == data_observers_.end()) return;
  entry->second.remove(observer);
  if (entry->second.empty()) data_observers_.erase(entry);
}

bool LumoZookeeperClient::IsDataObserver(const std::string& path,
                                         LumoZookeeperDataObserver* observer) const {
  const auto entry = data_observers_.find(path);
  return entry != data_observers_.end() && std::ranges::count(entry->second, observer) > 0;
}

void LumoZookeeperClient::WatchCallback(zhandle_t* /*handle*/, int type, int state,
                                        const char* path, void* client) {
  auto* self = static_cast<LumoZookeeperClient*>(client);
  const auto hold = self->HoldCallbacks();
  const std::string node = path ? path : "";
  VLOG(0) << "WatchCallback Watcher " << Type2String(type) << " state = " << State2String(state)
          << " path = " << node;
  VLOG(0) << "WatchCallback this: " << self;
  self->zk_state_ = state;

  // Events that were queued at a close are still delivered.
  if (!self->handle_) return;
  if (type == ZOO_SESSION_EVENT) {
    self->OnSessionEvent(state);
  } else if (state == ZOO_CONNECTED_STATE && IsNodeEvent(type)) {
    self->OnNodeChanged(node);
  }
}

void LumoZookeeperClient::OnSessionEvent(int state) {
  if (state == ZOO_CONNECTED_STATE) {
    if (!credential_added_) AddCredential();
    RecordClientId();
  } else if (state == ZOO_AUTH_FAILED_STATE) {
    OnSessionLost("Authentication failure.", "Authentication failure");
  } else if (state == ZOO_EXPIRED_SESSION_STATE) {
    OnSessionLost("Session expired.", "Session expired.");
  } else {
    StartStateCheckTimer(kStateCheckSeconds);
  }
  NotifyObservers(state);
}

void LumoZookeeperClient::RecordClientId() {
  const clientid_t* id = zoo_client_id(handle_);
  if (client_id_.client_id != 0 && client_id_.client_id == id->client_id) return;
  client_id_ = *id;
  VLOG(0) << "WatchCallback Got a new session id: " << client_id_.client_id
          << ", recv_timeout: " << zoo_recv_timeout(handle_);
}

void LumoZookeeperClient::OnSessionLost(const char* close_reason, const char* message) {
  CloseZookeeperClient(close_reason);
  VLOG(0) << "WatchCallback" << message;
  ExitProcess(kSessionFailureStatus);
}

void LumoZookeeperClient::NotifyObservers(int state) {
  VLOG(0) << "NotifyObservers zk_state: " << State2String(state);
  state_observers_.Notify(&LumoZookeeperStateObserver::OnZookeeperStateChange, state);
}

// A watch fires once, so each read sets the next.
void LumoZookeeperClient::OnNodeChanged(const std::string& path) {
  const auto entry = data_observers_.find(path);
  if (entry == data_observers_.end()) return;
  const DataObservers observers = entry->second;
  for (auto* observer : observers) SendGetDataRequestToZookeeper(path, observer, true);
}

void LumoZookeeperClient::OnGetDataCompletion(int result, const char* data, int length,
                                              const Stat* /*stat*/, const void* context) {
  const std::unique_ptr<const DataCompletionContext> request(
      static_cast<const DataCompletionContext*>(context));
  if (result != ZOK && result != ZNONODE) return;
  const auto hold = request->client->HoldCallbacks();
  if (!request->client->IsDataObserver(request->path, request->observer)) return;
  if (result == ZNONODE) return request->client->WatchForCreation(request->path, request->observer);

  // A node without data has the length -1.
  const std::string text = length > 0 ? std::string(data, length) : std::string();
  VLOG(0) << "OnGetDataCompletion rc: " << result << " value: " << LoggableDocument(text)
          << " path: " << request->path << " observer: " << request->observer;
  request->observer->OnZookeeperDataChange(text, request->path);
}

// A read sets no watch on a missing node, so its creation is watched for instead.
void LumoZookeeperClient::WatchForCreation(const std::string& path,
                                           LumoZookeeperDataObserver* observer) {
  if (!handle_) return;
  auto context =
      std::make_unique<DataCompletionContext>(DataCompletionContext{this, path, observer});
  const int result = zoo_aexists(handle_, path.c_str(), 1, &OnExistsCompletion, context.release());
  if (result != ZOK) {
    VLOG(0) << "WatchForCreation zoo_aexists failed!!! " << result;
    ExitProcess(kSessionFailureStatus);
  }
}

// The node may have come between the failed read and the watch, which then waits for a change.
void LumoZookeeperClient::OnExistsCompletion(int result, const Stat* /*stat*/,
                                             const void* context) {
  const std::unique_ptr<const DataCompletionContext> request(
      static_cast<const DataCompletionContext*>(context));
  if (result != ZOK) return;
  const auto hold = request->client->HoldCallbacks();
  if (!request->client->handle_) return;
  if (!request->client->IsDataObserver(request->path, request->observer)) return;
  request->client->SendGetDataRequestToZookeeper(request->path, request->observer, true);
}

// Takes no lock: this one can come on the I/O thread, which a close from a callback joins.
void LumoZookeeperClient::ACLCallback(int result, const void* client) {
  const auto* self = static_cast<const LumoZookeeperClient*>(client);
  VLOG(0) << "ACLCallback error code: " << result << " host: " << self->hosts_
          << " auth_info: " << LoggableCredential(self->auth_);
}

void LumoZookeeperClient::StartStateCheckTimer(int seconds) {
  timer_runner_->PostTask(FROM_HERE, [timer = state_check_timer_.get(), from = FROM_HERE, seconds] {
    timer->Start(from, base::TimeDelta::FromSeconds(seconds));
  });
}

void LumoZookeeperClient::StateCheckTimerExpired() {
  const int state = zk_state_;
  if (state == ZOO_CONNECTED_STATE) return;
  VLOG(0) << "StateCheckTimerExpired zk_state: " << State2String(state)
          << " zookeeper state wrong!!!";
  ExitProcess(kSessionFailureStatus);
}

}  // namespace kry
