#pragma once

#include <memory>

class LumoBaseSocket;
class LumoSocketManager;

// A stream or datagram socket; empty for any other type. The manager may be null.
std::shared_ptr<LumoBaseSocket> MakeSocket(LumoSocketManager* manager, int domain, int type,
                                           int protocol);
