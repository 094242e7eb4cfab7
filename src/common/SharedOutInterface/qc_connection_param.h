#pragma once

#include <cstdint>
#include <memory>
#include <string>

class TeskConnectionOption;

// A layer engine's request to connect. It is copied to the client connection's thread.
struct QC_CONNECTION_PARAM {
  std::string version;
  // The options of the hello.
  std::shared_ptr<TeskConnectionOption> pConnectionOption;
  uint32_t connection_type = 0;
  uint32_t mtu = 0;  // Read on layer 1 only.
};
