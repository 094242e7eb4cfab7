#pragma once

#include <string>

namespace kry {

// The names of the C client's ZOO_*_STATE and ZOO_*_EVENT values.
const char* State2String(int state);
const char* Type2String(int type);

// "user:password" with the password masked.
std::string LoggableCredential(const std::string& auth);

// A configuration document with its secret items masked. Malformed text is masked whole, because
// the secrets in it cannot be found.
std::string LoggableDocument(const std::string& json);

}  // namespace kry
