/*
 * Runs a table operation and turns whatever it throws into kFailure, while results such as kNoRow
 * pass through unchanged.
 */
#include "common/dbservice/sqlite_try_catch_decorator.h"

#include <SQLiteCpp/Exception.h>

#include "base/logging.h"
#include "common/dbservice/dbservice_common.h"

namespace kry::db {

int sqlite_try_catch_decorator(const std::function<int()>& operation) {
  try {
    return operation();
  } catch (const SQLite::Exception& error) {
    // This handler must come before the one for std::exception, a base class of SQLite::Exception,
    // or the two error codes would not be logged.
    VLOG(1) << "SQLite::Exception: " << error.what() << ", ret_code(" << error.getErrorCode()
            << "), extended_ret_code(" << error.getExtendedErrorCode() << ")";
  } catch (const std::exception& error) {
    VLOG(1) << "std::exception: " << error.what();
  } catch (...) {
    VLOG(1) << "unknown exception\n";
  }
  return kFailure;
}

}  // namespace kry::db
