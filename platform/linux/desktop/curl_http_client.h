// The account service's HTTP client on Linux: libcurl with the system's roots (OpenSSL's
// default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply as they do to the gateway's TLS),
// the proxies named in the environment (https_proxy, no_proxy), HTTP/1.1, no redirects
// followed and no User-Agent. Every exchange is a fresh handle and connection.
#pragma once

#include <memory>

#include "app/http_client.h"

namespace hushway::platform {

class CurlHttpClient final : public app::HttpClient {
 public:
  CurlHttpClient();
  core::Result<app::HttpReply> Exchange(const app::HttpRequest& request) override;
};

std::unique_ptr<app::HttpClient> newPlatformHttpClient();

}  // namespace hushway::platform
