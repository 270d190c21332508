#include "platform/linux/desktop/curl_http_client.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/x509.h>

namespace hushway::platform {
namespace {

// What one exchange collects while libcurl runs it.
struct Transfer {
  const app::HttpRequest* request;
  app::HttpReply reply;
};

extern "C" size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const size_t room = t->request->bodyLimit - t->reply.body.size();
  if (n > room) {
    t->reply.body.append(data, room);
    t->reply.bodyTooLarge = true;
    return 0;  // ends the transfer; the reply stands with what fits
  }
  t->reply.body.append(data, n);
  return n;
}

// Keeps the reason phrase of the last status line (an interim 100 answer comes first).
extern "C" size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const size_t code = line.find(' ');
    const size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    t->reply.reason = reason == std::string_view::npos ? "" : std::string(line.substr(reason + 1));
  }
  return n;
}

// The roots come from OpenSSL's default places, which SSL_CERT_FILE and SSL_CERT_DIR
// override. They go to libcurl as paths: its TLS objects belong to the libssl it loaded,
// which need not be the one a program of ours links, so they are never handed to our code.
void UseDefaultRoots(CURL* c) {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  if (file == nullptr) file = X509_get_default_cert_file();
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  if (dir == nullptr) dir = X509_get_default_cert_dir();
  std::error_code ec;
  // A file that is not there would fail every exchange; a folder that is not there holds none.
  curl_easy_setopt(c, CURLOPT_CAINFO, std::filesystem::is_regular_file(file, ec) ? file : nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, dir);
}

struct Handles {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Handles() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
  }
};

}  // namespace

CurlHttpClient::CurlHttpClient() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

core::Result<app::HttpReply> CurlHttpClient::Exchange(const app::HttpRequest& request) {
  Handles h;
  if (h.easy == nullptr) return core::Fail("http: libcurl could not make a handle");
  Transfer t{&request, {}};
  char errors[CURL_ERROR_SIZE] = {};
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    h.headers = curl_slist_append(h.headers, (name + ": " + value).c_str());
    if (name == "Content-Type") hasContentType = true;
  }
  // libcurl would add a form type to a POST and "Expect: 100-continue" to a large body.
  if (request.method == "POST" && !hasContentType) {
    h.headers = curl_slist_append(h.headers, "Content-Type:");
  }
  h.headers = curl_slist_append(h.headers, "Expect:");

  CURL* c = h.easy;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         request.timeout).count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  UseDefaultRoots(c);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.reply.bodyTooLarge)) {
    const std::string detail = errors[0] != '\0' ? errors : curl_easy_strerror(rc);
    return core::Fail(fmt::format("{} \"{}\": {}", request.method, request.url, detail),
                      rc == CURLE_OPERATION_TIMEDOUT ? core::ErrorKind::kTimeout
                                                     : core::ErrorKind::kGeneric);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.reply.status = static_cast<int>(status);
  return std::move(t.reply);
}

std::unique_ptr<app::HttpClient> newPlatformHttpClient() {
  return std::make_unique<CurlHttpClient>();
}

}  // namespace hushway::platform
