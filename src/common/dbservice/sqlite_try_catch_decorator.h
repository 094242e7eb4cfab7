#pragma once

#include <functional>

namespace kry::db {

// The result of `operation`, or kFailure after a verbose log line when it throws.
int sqlite_try_catch_decorator(const std::function<int()>& operation);

}  // namespace kry::db
