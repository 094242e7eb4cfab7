#pragma once

#include <string>

namespace kry {

// Posts `data` and appends the body of the answer to `response`, whatever its HTTP status. The
// server's certificate and name are verified. Blocks; on failure `error` says why.
bool https_post(const std::string& url, const std::string& data, std::string& response,
                std::string& error);

}  // namespace kry
