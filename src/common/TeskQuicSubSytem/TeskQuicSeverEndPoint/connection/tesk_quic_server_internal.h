#pragma once

// What the source files of TeskQuicServer share.

#include <utility>

#include "base/log_hex.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server.h"

// Anyone can make a connection, so its lines are rationed until it has authenticated.
#define SERVER_LOG() LOG_IF(INFO, authenticated() || WITHIN_LOG_RATE()) << Prefix(__func__)
// For lines that a stranger's datagrams cause on any connection, or a host with every message.
#define SERVER_LOG_RATIONED() LOG_IF(INFO, WITHIN_LOG_RATE()) << Prefix(__func__)
#define SERVER_VLOG(level) VLOG(level) << Prefix(__func__)

template <typename Task>
void TeskQuicServer::Post(const tracked_objects::Location& from, Task task) {
  loop_->PostTask(from, [server = weak_this_, task = std::move(task)]() mutable {
    if (server) task();
  });
}

template <typename Task>
void TeskQuicServer::RunOrPost(const tracked_objects::Location& from, Task task) {
  if (base::MessageLoop::current() == loop_) return task();
  Post(from, std::move(task));
}
