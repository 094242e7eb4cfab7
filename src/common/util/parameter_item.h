#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "common/conf/lumo_config_observer.h"

// Called after a parameter has changed. The values point at numbers of the parameter's type, or at
// zero-terminated texts, and are valid during the call only.
using ParameterChangeHandler = void (*)(const char* group, const char* key, void* old_value,
                                        void* new_value);

// The entry of one setting in the configuration store, under the name "group:key". Owned by a
// Parameter or a LogItem, and registered for its whole life. Any thread may use it.
class ParameterItem final : public kry::LumoConfigObserver {
 public:
  enum Type : int { kInt = 1, kInt64 = 2, kFloat = 3, kString = 4 };

  static constexpr char OBSERVER_TYPE[] = "ParameterItem";

  // A number stays with its owner, who must outlive the item and access it through
  // std::atomic_ref. A change by name must lie within the bounds; `setValue` does not check them.
  ParameterItem(const char* group, const char* key, int* value, ParameterChangeHandler handler,
                int minimum, int maximum);
  ParameterItem(const char* group, const char* key, long* value, ParameterChangeHandler handler,
                long minimum, long maximum);
  ParameterItem(const char* group, const char* key, float* value, ParameterChangeHandler handler,
                float minimum, float maximum);
  ParameterItem(const char* group, const char* key, const std::string& default_text,
                ParameterChangeHandler handler);
  ParameterItem(const ParameterItem&) = delete;
  ParameterItem& operator=(const ParameterItem&) = delete;
  ~ParameterItem();

  static void InsertSorted(ParameterItem* item);
  static void Remove(ParameterItem* item);

  // Applies `value_text` to every item that is registered under the group and key. False when an
  // item refused it (see CallChangeHandler).
  static bool handlerParameterChange(const char* group, const char* key, const char* value_text);

  // Stores the value, logs the change and calls the handler. A numeric item takes only text that is
  // wholly a decimal number within its bounds; any other it refuses with an error line and keeps
  // its value, and the result is false.
  bool CallChangeHandler(const char* value_text);

  const char* group() const { return group_.c_str(); }
  const char* key() const { return key_.c_str(); }
  Type getType() const;

  // An item of another type gives 0 or nothing.
  int getIntValue() const;
  long getInt64Value() const;
  float getFloatValue() const;
  std::optional<std::string> getStringValue() const;

  // These neither log nor call the handler. An item of another type stays as it is.
  void setValue(int value);
  void setValue(long value);
  void setValue(float value);
  void setValue(const char* text);

  // kry::LumoConfigObserver:
  void OnConfigItemUpdated(std::shared_ptr<kry::LumoConfigItem> item,
                           OperationType operation) override;
  std::string GetObserverType() override;

 private:
  template <typename T>
  struct Number {
    T* value;
    T minimum;
    T maximum;
  };
  // In the order of Type.
  using Value = std::variant<Number<int>, Number<long>, Number<float>, std::string>;

  ParameterItem(const char* group, const char* key, ParameterChangeHandler handler, Value value);

  std::string name() const;
  template <typename T>
  T Load() const;
  // Returns the value that it replaced.
  template <typename T>
  T Exchange(T value);
  template <typename T>
  void Change(T value);
  template <typename T>
  bool ChangeNumber(const char* value_text);

  const std::string group_;
  const std::string key_;
  const ParameterChangeHandler handler_;
  mutable std::mutex text_mutex_;
  Value value_;
};

// Once this has run, change handlers run on "test_run_thread" instead of the changing thread.
void init_test_run_thread();
