#include "app/bridge.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app/assets.h"
#include "app/embedded.h"

namespace hushway::app {
namespace {

TEST(Bridge, ParsesPageCallsAndRejectsMalformedOnes) {
  auto ok = ParsePageCall(R"({"id":7,"call":"main.App.SetDNS","args":["1.1.1.1"]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->id, 7);
  EXPECT_EQ(AppMethod(ok->name), "SetDNS");
  EXPECT_EQ(ok->args, core::json::Json::array({"1.1.1.1"}));
  auto noArgs = ParsePageCall(R"({"id":1,"call":"window.getSize"})");
  ASSERT_TRUE(noArgs.has_value());
  EXPECT_TRUE(noArgs->args.is_array() && noArgs->args.empty());
  EXPECT_EQ(AppMethod(noArgs->name), "");

  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {"[1]", "page call: not an object"},
      {R"({"call":"main.App.Status"})", "page call: no call id"},
      {R"({"id":"1","call":"main.App.Status"})", "page call: no call id"},
      {R"({"id":1,"call":5})", "page call: no name"},
      {R"({"id":1,"call":"main.App.Status","args":{"a":1}})", "page call: arguments are not a list"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.text);
    auto r = ParsePageCall(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_FALSE(ParsePageCall("{not json").has_value());
}

// Outside text (a gateway error, a Wi-Fi name) reaches the page only inside a string literal.
TEST(Bridge, AnswersAndEventsCarryJsonTextAsAnAsciiStringLiteral) {
  core::json::OrderedJson snap = {{"state", "error"},
                                  {"error", "bad \"gw\"</script>\u2028\\ \xe2\x80\xa9 ok"}};
  const std::string event = EventScript("engine:update", snap);
  EXPECT_EQ(event,
            R"(window.__hushwayRuntime.dispatch("engine:update",)"
            R"("{\"state\":\"error\",\"error\":\"bad \\\"gw\\\"</script>\u2028\\\\ \u2029 ok\"}");)");
  for (const char c : event) EXPECT_LT(static_cast<unsigned char>(c), 0x80);

  EXPECT_EQ(ResolveScript(3, core::json::OrderedJson(true)),
            R"(window.__hushwayRuntime.resolve(3,true,"true");)");
  EXPECT_EQ(ResolveScript(4, core::Fail("no method named \"X\"")),
            R"(window.__hushwayRuntime.resolve(4,false,"no method named \"X\"");)");
}

TEST(Assets, ServesThePageAndTheRuntimeOnly) {
  for (const char* path : {"/", "/index.html"}) {
    auto a = FindAsset(path);
    ASSERT_TRUE(a.has_value()) << path;
    EXPECT_EQ(a->mime, "text/html; charset=utf-8");
    EXPECT_EQ(a->bytes, embedded::IndexHtml());
    EXPECT_NE(a->bytes.find("<title>Corvane Hushway</title>"), std::string_view::npos);
  }
  auto rt = FindAsset("/runtime.js");
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ(rt->mime, "text/javascript; charset=utf-8");
  EXPECT_NE(rt->bytes.find("export function call("), std::string_view::npos);
  for (const char* path : {"/etc/passwd", "/../index.html", "/index.html/", "", "/runtime.js.map"}) {
    EXPECT_FALSE(FindAsset(path).has_value()) << path;
  }
}

// The SHA-256 of `text` in base64, as a security policy's hash source writes it.
std::string Sha256Base64(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
  encoded.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(size))));
  return encoded;
}

// The hash sources of every <tag ...>...</tag> block of `page`.
std::string BlockHashes(std::string_view page, std::string_view tag) {
  std::string sources;
  const std::string open = "<" + std::string(tag), close = "</" + std::string(tag) + ">";
  for (auto at = page.find(open); at != std::string_view::npos; at = page.find(open, at)) {
    const auto from = page.find('>', at) + 1;
    const auto to = page.find(close, from);
    sources += " 'sha256-" + Sha256Base64(page.substr(from, to - from)) + "'";
    at = to;
  }
  return sources;
}

TEST(Assets, ThePageServedAdmitsOnlyItsOwnInlineScriptAndStyleByTheirHashes) {
  const std::string_view page = embedded::IndexHtml();
  const std::string_view marker = R"(<meta http-equiv="Content-Security-Policy" content=")";
  const auto at = page.find(marker);
  ASSERT_NE(at, std::string_view::npos) << "the served page carries no policy";
  ASSERT_LT(at, page.find("<style")) << "the policy must come before what it governs";
  const auto from = at + marker.size();
  const std::string policy(page.substr(from, page.find('"', from) - from));
  const std::string scripts = BlockHashes(page, "script");
  const std::string styles = BlockHashes(page, "style");
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), '\''), 4) << "two scripts: the page and its bridge";
  EXPECT_EQ(policy, "default-src 'none'; script-src 'self'" + scripts + "; style-src" + styles +
                        "; connect-src 'self'; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
}

}  // namespace
}  // namespace hushway::app
