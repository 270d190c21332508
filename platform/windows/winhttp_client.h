// The account service's HTTP client on Windows: WinHTTP with the system's proxy settings
// (automatic proxy) and roots, HTTP/1.1, no redirects followed and no User-Agent. Every
// exchange is a fresh session, run on a thread of its own so that the caller's wait ends at
// the time-out whatever phase WinHTTP is in.
#pragma once

#include <memory>

#include "app/http_client.h"

namespace hushway::platform {

class WinHttpClient final : public app::HttpClient {
 public:
  core::Result<app::HttpReply> Exchange(const app::HttpRequest& request) override;
};

std::unique_ptr<app::HttpClient> newPlatformHttpClient();

}  // namespace hushway::platform
