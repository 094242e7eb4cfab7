#include "common/orvel/https_post.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "base/logging.h"

namespace kry {
namespace {

constexpr long kConnectTimeoutSeconds = 30;

size_t process_data(char* buffer, size_t size, size_t count, void* target) {
  const std::string_view received(buffer, size * count);
  VLOG(1) << "buffer: " << received << ", size: " << size << ", nmemb: " << count;
  static_cast<std::string*>(target)->append(received);
  return received.size();
}

bool Fail(std::string reason, std::string& error) {
  error = std::move(reason);
  VLOG(0) << "https_post, " << error;
  return false;
}

}  // namespace

bool https_post(const std::string& url, const std::string& data, std::string& response,
                std::string& error) {
  VLOG(1) << "https_post, url: " << url << ", data: " << data;
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 curl_easy_cleanup);
  if (!curl) return Fail("curl_easy_init fail!", error);

  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, data.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, process_data);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);

  if (const CURLcode code = curl_easy_perform(curl.get()); code != CURLE_OK) {
    return Fail(std::string("curl_easy_perform fail: ") + curl_easy_strerror(code) + "(" +
                    std::to_string(code) + ")",
                error);
  }
  VLOG(1) << "https_post, resp: " << response;
  return true;
}

}  // namespace kry
