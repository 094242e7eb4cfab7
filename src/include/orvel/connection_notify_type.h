#pragma once

// What a connection callback reports.
enum CONNECTION_NOTIFY_TYPE : int {
  kLayerOneConnectionResult = 3,
  kLayerTwoConnectionResult = 4,
};
