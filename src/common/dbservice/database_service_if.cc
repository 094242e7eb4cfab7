/*
 * Builds the path of a host's main store file and deletes that file. RmDBFile takes its path from
 * generate_filepath, so both name the same file for the same arguments.
 */
#include "common/dbservice/database_service_if.h"

#include <cerrno>
#include <cstdio>

#include "base/logging.h"
#include "common/dbservice/dbservice_common.h"
#include "common/util/process_exit.h"

namespace kry {

std::string DatabaseServiceIf::generate_filepath(const std::string& pathname,
                                                 const std::string& hostname,
                                                 LumoApplicationType app_type) {
  // An empty directory would put the file in the root of the file system, as `/krya1.db` for the
  // device `a1`, so the process stops instead.
  if (pathname.empty()) {
    VLOG(0) << "generate_filepath pathname.empty()";
    ExitProcess(-1);
  }
  return db::HostFileStem(pathname, hostname, app_type) + ".db";
}

bool DatabaseServiceIf::RmDBFile(const std::string& pathname, const std::string& hostname,
                                 LumoApplicationType app_type) {
  VLOG(0) << "DatabaseServiceIf::RmDBFile, pathname: " << pathname << ", hostname: " << hostname;
  const std::string filepath = generate_filepath(pathname, hostname, app_type);
  VLOG(0) << "DatabaseServiceIf::RmDBFile, filepath: " << filepath;
  // A file that is already gone counts as deleted, so a second call also returns true.
  if (std::remove(filepath.c_str()) == 0 || errno == ENOENT) return true;
  PLOG(ERROR) << "DatabaseServiceIf::RmDBFile, cannot delete " << filepath;
  return false;
}

}  // namespace kry
