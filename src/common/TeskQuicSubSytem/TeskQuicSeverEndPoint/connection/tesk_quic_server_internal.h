#pragma once

// What the source files of TeskQuicServer share.

#include <utility>

#include "base/log_hex.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server.h"

// Anyone can make a connection, so its lines draw on the strangers' budget until it has
// authenticated.
#define SERVER_LOG() LOG_IF(INFO, authenticated() || WITHIN_STRANGER_LOG_RATE()) << Prefix(__func__)
// For lines that datagrams not yet authenticated cause on any connection.
#define SERVER_LOG_STRANGER() LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE()) << Prefix(__func__)
// For lines that a host can cause with every message.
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
