#pragma once

// The software version, as the start-up banner, the log and the version exchange give it.
inline const char* kry_get_version() { return "1.2.7.1001.437b8dd"; }
