#pragma once

// What TeskQuicSocketSystem::CoordinateEngineEvent reports. The layers use the same numbers with
// different data, so a receiver looks at the sending layer too.
enum PROTOCOL_ENGINE_EVENT_TYPE : int {
  kEngineEventConnectionDown = 1,
  kEngineEventConnectionUp = 2,
  kEngineEventTooManyTimeouts = 3,
  kEngineEventHostProhibited = 4,
  kEngineEventSaveDbError = 5,
  kEngineEventTooManyClosures = 6,
  kEngineEventEngineClose = 7,
  kEngineEventReconnectRequest = 8,
  kEngineEventBypassStopped = 9,
  kEngineEventBypassResult = 10,
  kEngineEventRelayNotify = 11,
  kEngineEventBypassServerInfo = 12,
  kEngineEventInsufficientBalance = 13,
  kEngineEventTargetRemoved = 14,
  kEngineEventTokenRefused = 15,
};
