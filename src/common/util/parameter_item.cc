#include "common/util/parameter_item.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <type_traits>
#include <utility>

#include "base/bind.h"
#include "base/lazy_instance.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/conf/config_text.h"
#include "common/conf/lumo_endpoint_config.h"
#include "common/util/module_threads.h"

namespace {

// The loop of "test_run_thread"; null until that thread has been started.
constinit std::atomic<base::MessageLoop*> param_ServerThread = nullptr;

// A change by name works on a copy of the store's list, while log categories come and go with the
// objects that own them. This keeps the listed items alive. It is recursive because a handler may
// itself change or destroy parameters.
constinit base::LeakyLazyInstance<std::recursive_mutex> g_change_by_name_mutex;

std::string RegistrationName(const std::string& group, const std::string& key) {
  return group + ":" + key;
}

template <typename T>
std::string LoggableValue(const std::string& name, const T& value) {
  std::ostringstream text;
  text << value;
  return std::string(kry::LoggableConfigValue(name, text.view()));
}

void* HandlerArgument(std::string& text) { return text.data(); }
void* HandlerArgument(auto& number) { return &number; }

// Everything that a call of the handler needs, so that it can be made on another thread.
template <typename T>
struct HandleParam {
  ParameterChangeHandler handler;
  std::string group;
  std::string key;
  T old_value;
  T new_value;
};

template <typename T>
void RunHandler(HandleParam<T> call) {
  call.handler(call.group.c_str(), call.key.c_str(), HandlerArgument(call.old_value),
               HandlerArgument(call.new_value));
}

}  // namespace

ParameterItem::ParameterItem(const char* group, const char* key, int* value,
                             ParameterChangeHandler handler, int minimum, int maximum)
    : ParameterItem(group, key, handler, Number<int>{value, minimum, maximum}) {}

ParameterItem::ParameterItem(const char* group, const char* key, long* value,
                             ParameterChangeHandler handler, long minimum, long maximum)
    : ParameterItem(group, key, handler, Number<long>{value, minimum, maximum}) {}

ParameterItem::ParameterItem(const char* group, const char* key, float* value,
                             ParameterChangeHandler handler, float minimum, float maximum)
    : ParameterItem(group, key, handler, Number<float>{value, minimum, maximum}) {}

ParameterItem::ParameterItem(const char* group, const char* key, const std::string& default_text,
                             ParameterChangeHandler handler)
    : ParameterItem(group, key, handler, default_text) {}

ParameterItem::ParameterItem(const char* group, const char* key, ParameterChangeHandler handler,
                             Value value)
    : group_(group), key_(key), handler_(handler), value_(std::move(value)) {
  InsertSorted(this);
}

ParameterItem::~ParameterItem() {
  std::lock_guard lock(g_change_by_name_mutex.Get());
  Remove(this);
}

void ParameterItem::InsertSorted(ParameterItem* item) {
  kry::LumoEndpointConfig::GetInstance()->AddObserver(item->name(), item);
  VLOG(1) << "ParameterItem::InsertSorted param: " << item->name();
}

void ParameterItem::Remove(ParameterItem* item) {
  kry::LumoEndpointConfig::GetInstance()->RemoveObserver(item->name(), item);
  VLOG(1) << "ParameterItem::Remove param: " << item->name();
}

bool ParameterItem::handlerParameterChange(const char* group, const char* key,
                                           const char* value_text) {
  const std::string name = RegistrationName(group, key);
  std::lock_guard lock(g_change_by_name_mutex.Get());
  bool found = false;
  bool taken = true;
  for (kry::LumoConfigObserver* observer :
       kry::LumoEndpointConfig::GetInstance()->FindAllObservers(name)) {
    if (observer->GetObserverType() != OBSERVER_TYPE) continue;
    taken = static_cast<ParameterItem*>(observer)->CallChangeHandler(value_text) && taken;
    found = true;
  }
  // A misspelt name in a script or the parameter file would otherwise change nothing unnoticed.
  LOG_IF(WARNING, !found) << "ParameterItem::handlerParameterChange error ,param " << name
                          << " not found  ";
  return taken;
}

std::string ParameterItem::name() const { return RegistrationName(group_, key_); }

template <typename T>
T ParameterItem::Load() const {
  const auto* number = std::get_if<Number<T>>(&value_);
  return number ? std::atomic_ref(*number->value).load(std::memory_order_relaxed) : T{};
}

template <typename T>
T ParameterItem::Exchange(T value) {
  const auto* number = std::get_if<Number<T>>(&value_);
  return number ? std::atomic_ref(*number->value).exchange(value, std::memory_order_relaxed) : T{};
}

template <>
std::string ParameterItem::Exchange(std::string value) {
  std::lock_guard lock(text_mutex_);
  auto* text = std::get_if<std::string>(&value_);
  return text ? std::exchange(*text, std::move(value)) : std::string();
}

template <typename T>
void ParameterItem::Change(T value) {
  HandleParam<T> call = {handler_, group_, key_, Exchange(value), value};
  VLOG(0) << "CallChangeHandler, param " << name() << " from "
          << LoggableValue(name(), call.old_value) << " to " << LoggableValue(name(), value);
  if (!handler_) return;
  if (base::MessageLoop* loop = param_ServerThread) {
    loop->PostTask(FROM_HERE, base::Bind(&RunHandler<T>, std::move(call)));
  } else {
    RunHandler(std::move(call));
  }
}

namespace {

// The number that the whole of `text` gives, if it lies within the bounds; the one reader of every
// number that reaches a parameter by name.
template <typename T>
std::optional<T> ReadNumber(const char* text, T minimum, T maximum) {
  std::optional<T> number;
  if constexpr (std::is_floating_point_v<T>) {
    char* end = nullptr;
    const float value = std::strtof(text, &end);
    if (end != text && *end == '\0' && std::isfinite(value)) number = value;
  } else if (const std::optional<long long> value = kry::ConfigTextToNumber(text)) {
    number = std::in_range<T>(*value) ? std::optional(static_cast<T>(*value)) : std::nullopt;
  }
  if (number && (*number < minimum || *number > maximum)) number.reset();
  return number;
}

}  // namespace

template <typename T>
bool ParameterItem::ChangeNumber(const char* value_text) {
  const Number<T>& number = std::get<Number<T>>(value_);
  const std::optional<T> value = ReadNumber(value_text, number.minimum, number.maximum);
  if (value) {
    Change(*value);
    return true;
  }
  // A word would read as 0 and a number past the type would wrap, either of which can stop every
  // connection of a running gateway.
  LOG(ERROR) << "parameter " << name() << " refuses \""
             << kry::LoggableConfigValue(name(), value_text) << "\": it takes a whole number from "
             << number.minimum << " to " << number.maximum << ", and stays "
             << LoggableValue(name(), Load<T>());
  return false;
}

bool ParameterItem::CallChangeHandler(const char* value_text) {
  switch (getType()) {
    // A change arrives from a script, a watched file or a configuration source.
    case kInt:
      return ChangeNumber<int>(value_text);
    case kInt64:
      return ChangeNumber<long>(value_text);
    case kFloat:
      return ChangeNumber<float>(value_text);
    case kString:
      Change(std::string(value_text));
      return true;
  }
  return true;
}

ParameterItem::Type ParameterItem::getType() const {
  return static_cast<Type>(kInt + value_.index());
}

int ParameterItem::getIntValue() const { return Load<int>(); }
long ParameterItem::getInt64Value() const { return Load<long>(); }
float ParameterItem::getFloatValue() const { return Load<float>(); }

std::optional<std::string> ParameterItem::getStringValue() const {
  std::lock_guard lock(text_mutex_);
  const auto* text = std::get_if<std::string>(&value_);
  return text ? std::optional(*text) : std::nullopt;
}

void ParameterItem::setValue(int value) { Exchange(value); }
void ParameterItem::setValue(long value) { Exchange(value); }
void ParameterItem::setValue(float value) { Exchange(value); }
void ParameterItem::setValue(const char* text) { Exchange(std::string(text)); }

void ParameterItem::OnConfigItemUpdated(std::shared_ptr<kry::LumoConfigItem> item,
                                        OperationType operation) {
  if (operation == kDeleted) {
    VLOG(0) << "OnConfigItemUpdated config item deleted!!!" << item.get();
    return;
  }
  CallChangeHandler(item->GetStringValue().c_str());
}

std::string ParameterItem::GetObserverType() { return OBSERVER_TYPE; }

void init_test_run_thread() {
  static base::MessageLoop* const loop = kry::create_message_loop("test_run_thread");
  param_ServerThread = loop;
}
