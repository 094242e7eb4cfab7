#include "common/util/l2_auth_params.h"

#include <span>

#include "base/logging.h"
#include "common/util/file_configure_loader.h"

void ReadL2AuthParams(const std::string& path, AUTH_L2_CLIENT_PARAMS& params) {
  params = {};
  VLOG(0) << "Reading L2 Auth params...";
  FileConfigureLoader loader;
  loader.LoadFile(path.c_str());

  const auto read = [&loader](const char* key, std::span<char> field) {
    loader.GetString(key).copy(field.data(), field.size());
  };
  read("dev_prov_dev_serial", params.device_serial);
  read("dev_prov_dev_os_type", params.os_type);
  read("dev_prov_dev_os_ver", params.os_version);
  read("dev_prov_dev_model", params.device_model);
  read("dev_prov_dev_soft_ver", params.software_version);
  read("dev_prov_email_addr", params.email_address);
  read("dev_prov_pinhash", params.pin_hash);
  read("dev_prov_pincode", params.pin_code);
}
