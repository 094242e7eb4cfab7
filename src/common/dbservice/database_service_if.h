#pragma once

#include <cstdint>
#include <string>

#include "common/dbservice/next_hop_info.h"

namespace kry {

enum class LumoApplicationType : int {
  Device = 0,
  AppServer = 1,
};

// The local store in which devices and app servers keep the hops and keys of their connections.
// Whoever creates it keeps it alive as long as the engines that use it. Several protocol threads
// may call it at once. Keys are raw bytes.
class DatabaseServiceIf {
 public:
  static constexpr int kSuccess = 0;
  static constexpr int kFailure = -1;

  virtual ~DatabaseServiceIf() = default;

  // kFailure when nothing is stored or the read failed.
  virtual int GetNextHopInfo(uint64_t connection_id, NextHopInfo& info) = 0;
  // Each leaves the other hop as it is. True when stored.
  virtual bool SaveNextSendHopInfo(uint64_t connection_id, uint64_t next_send_hop) = 0;
  virtual bool SaveNextRecvHopInfo(uint64_t connection_id, uint64_t next_recv_hop) = 0;

  // kFailure unless the master, transport and authentication keys all exist. `start_time` is when
  // the transport key was stored, in seconds since the Unix epoch.
  virtual int LoadAllKey(uint64_t connection_id, std::string& master_key,
                         std::string& transport_key, std::string& old_transport_key,
                         int64_t& start_time, std::string& auth_key, std::string& old_auth_key) = 0;
  // Stores the keys as both the current and the previous ones.
  virtual int SaveAllKey(uint64_t connection_id, const std::string& transport_key,
                         const std::string& auth_key) = 0;
  // Stores the keys as the current ones only.
  virtual int SaveNewKey(uint64_t connection_id, const std::string& transport_key,
                         const std::string& auth_key) = 0;
  // Stores the keys as the previous ones only, which confirms them.
  virtual int SaveOldKey(uint64_t connection_id, const std::string& transport_key,
                         const std::string& auth_key) = 0;
  // The suite's number as decimal text.
  virtual int LoadCipherSuite(uint64_t connection_id, std::string& cipher_suite) = 0;

  // These two are defined in the library `store`; the rest needs only this header.
  // The store file of a host. An empty `pathname` ends the process.
  static std::string generate_filepath(const std::string& pathname, const std::string& hostname,
                                       LumoApplicationType app_type);
  // False when the file exists and cannot be deleted.
  static bool RmDBFile(const std::string& pathname, const std::string& hostname,
                       LumoApplicationType app_type);
};

}  // namespace kry
