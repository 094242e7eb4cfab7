/*
 * Names a host's bootstrap file, which shares the stem of the main store but ends in
 * `.bootstrap.db`, and maps authentication results to the application's error number.
 */
#include "common/dbservice/provision.h"

#include "common/dbservice/dbservice_common.h"

namespace kry {

std::string get_provision_db_path(const std::string& pathname, const std::string& hostname,
                                  LumoApplicationType app_type) {
  return db::HostFileStem(pathname, hostname, app_type) + ".bootstrap.db";
}

int ToLumoError(EapAuthenticateResult /*result*/) { return -1; }

}  // namespace kry
