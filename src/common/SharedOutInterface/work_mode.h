#pragma once

// The role of a socket system in the overlay network.
enum TESK_SOCKET_WORK_MODE : int {
  UE_CLIENT_MODE = 0,      // A device.
  APP_CLIENT_MODE = 1,     // The application server's side.
  FRONT_GATEWAY_MODE = 2,  // Faces the devices.
  BACK_GATEWAY_MODE = 3,   // Faces the application servers.
};
inline constexpr int WORK_MODE_MAX = 4;

constexpr bool IsGatewayMode(TESK_SOCKET_WORK_MODE mode) {
  return mode == FRONT_GATEWAY_MODE || mode == BACK_GATEWAY_MODE;
}

enum TESK_LAYER : int {
  TESK_LAYER_1 = 1,  // Between a host and its gateway.
  TESK_LAYER_2 = 2,  // End to end, carried inside layer-1 streams.
};

constexpr const char* WorkModeToName(TESK_SOCKET_WORK_MODE mode) {
  switch (mode) {
    case UE_CLIENT_MODE:
      return "UE";
    case APP_CLIENT_MODE:
      return "NAG";
    case FRONT_GATEWAY_MODE:
      return "FGW";
    case BACK_GATEWAY_MODE:
      return "BGW";
  }
  return "ERROR SYSTEM";
}
