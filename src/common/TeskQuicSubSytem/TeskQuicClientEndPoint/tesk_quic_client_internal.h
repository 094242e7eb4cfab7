#pragma once

// What the source files of TeskQuicClient and its endpoint share.

#include <utility>

#include "base/log_hex.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client.h"

#define CLIENT_LOG() LOG(INFO) << Prefix(__func__)
// For lines that the server can cause with every packet.
#define CLIENT_LOG_RATIONED() LOG_IF(INFO, WITHIN_LOG_RATE()) << Prefix(__func__)
#define CLIENT_VLOG(level) VLOG(level) << Prefix(__func__)

template <typename Task>
void TeskQuicClient::Post(const tracked_objects::Location& from, Task task) {
  GetMessageLoopByQuicFd()->PostTask(
      from, [weak_client = weak_from_this(), task = std::move(task)]() mutable {
        const std::shared_ptr<TeskQuicClient> client = weak_client.lock();
        if (client && !client->shut_down_) task();
      });
}

template <typename Task>
void TeskQuicClient::RunOrPost(const tracked_objects::Location& from, Task task) {
  if (base::MessageLoop::current() != GetMessageLoopByQuicFd()) return Post(from, std::move(task));
  if (!shut_down_) task();
}

template <typename Task>
void TeskQuicClient::RunOrPostAndNotify(const tracked_objects::Location& from, Task task) {
  auto run = [client = shared_from_this(), task = std::move(task)] {
    if (!client->shut_down_) task();
    client->NotifyConnectionCreateFinished();
  };
  base::MessageLoop* const loop = GetMessageLoopByQuicFd();
  if (base::MessageLoop::current() == loop) return run();
  loop->PostTask(from, std::move(run));
}
