#pragma once

#include <string>

// What a device presents for layer-two authentication. A value of a field's full width has no
// terminating zero, so readers must bound the length.
struct AUTH_L2_CLIENT_PARAMS {
  char email_address[255];
  char pin_hash[128];
  char pin_code[128];
  char device_model[256];
  char device_serial[64];
  char os_type[16];
  char os_version[32];
  char software_version[64];
};

// Fills `params` from a key=value file. A file that cannot be read ends the process with status 1.
void ReadL2AuthParams(const std::string& path, AUTH_L2_CLIENT_PARAMS& params);
