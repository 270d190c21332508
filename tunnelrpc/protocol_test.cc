// The wire records: exact bytes out, lenient reading in.
#include "tunnelrpc/protocol.h"

#include <gtest/gtest.h>

namespace hushway::tunnelrpc {
namespace {

// Compares whole strings, so a change in key order, spacing or omitted keys fails here.
TEST(Protocol, RecordsAreWrittenWithTheirKeysInOrderOnOneLine) {
  engine::Snapshot s;
  s.State = engine::kConnected;
  // The line feed in the text gives the check for '\n' below something to catch.
  s.Error = "line one\nline two";
  struct Case {
    const char* name;
    std::string got, want;
  };
  // The large ID is the highest a 64-bit unsigned integer holds, so a signed or floating-point
  // detour would show. The event's expected text uses the same snapshot encoder, so that case
  // checks only the wrapping around it.
  const Case cases[] = {
      {"request without argument", EncodeRequest({1, "Renew", std::nullopt}),
       R"({"id":1,"m":"Renew"})"},
      {"request with argument",
       EncodeRequest({18446744073709551615u, "SetPolicy",
                      core::json::Dump(ToJson(policyArgs{true, 90, false}))}),
       R"({"id":18446744073709551615,"m":"SetPolicy","a":{"Reconnect":true,"BudgetSec":90,"KillSwitch":false}})"},
      {"connect args", core::json::Dump(ToJson(connectArgs{"gw", "u", "p", "t", "quic"})),
       R"({"Server":"gw","User":"u","Pass":"p","Tier":"t","Proto":"quic"})"},
      {"cred args", core::json::Dump(ToJson(credArgs{"u", "p", ""})),
       R"({"User":"u","Pass":"p","Tier":""})"},
      {"identity args", core::json::Dump(ToJson(identityArgs{"P", "D"})),
       R"({"Pub":"P","DH":"D"})"},
      {"reply", EncodeResponse({3, "true", "", std::nullopt}), R"({"id":3,"r":true})"},
      {"failed reply", EncodeResponse({3, std::nullopt, "boom", std::nullopt}),
       R"({"id":3,"e":"boom"})"},
      {"bare reply", EncodeResponse({3, std::nullopt, "", std::nullopt}), R"({"id":3})"},
      {"event", EncodeResponse({0, std::nullopt, "", s}),
       R"({"id":0,"ev":)" + core::json::Dump(engine::ToJson(s)) + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(c.got.find('\n'), std::string::npos);
  }
}

TEST(Protocol, ResponsesAreReadWhateverTheCaseOfTheirKeys) {
  // One line mixes upper-case keys, a null event, an unknown key and a trailing line feed, all of
  // which must be accepted.
  auto r = DecodeResponse(R"({"ID":9,"R":{"x":[1,2]},"E":"bad","Ev":null,"other":1})"
                          "\n");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ID, 9u);
  EXPECT_EQ(r->Result, R"({"x":[1,2]})");
  EXPECT_EQ(r->Err, "bad");
  EXPECT_FALSE(r->Event);

  auto ev = DecodeResponse(R"({"id":5,"ev":{"STATE":"error","reason":"service_down"}})");
  ASSERT_TRUE(ev && ev->Event);  // an event whatever its id
  EXPECT_EQ(ev->Event->State, "error");
  EXPECT_EQ(ev->Event->Reason, "service_down");

  // Covers empty and cut-off text, values that are not objects, a negative id, and wrong types
  // both in the envelope and inside the event.
  for (const char* bad : {"", "{", "[]", "null", R"({"id":-4})", R"({"id":1,"e":false})",
                          R"({"id":0,"ev":{"state":5}})", R"({"id":0,"ev":"connected"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeResponse(bad));
  }
}

TEST(Protocol, ArgumentsKeepMissingFieldsEmptyAndNullChangesNothing) {
  // Server is preset and absent from the JSON below, so it shows that decoding leaves unmentioned
  // fields alone.
  connectArgs c{"keep", "", "", "", ""};
  ASSERT_TRUE(DecodeArgs(std::string(R"({"user":"u","PROTO":"tcp"})"), c));
  EXPECT_EQ(c.Server, "keep");
  EXPECT_EQ(c.User, "u");
  EXPECT_EQ(c.Proto, "tcp");
  std::string tier = "old";
  ASSERT_TRUE(DecodeArgs(std::string("null"), tier));
  EXPECT_EQ(tier, "old");
  // No argument at all fails, unlike the null just above.
  EXPECT_FALSE(DecodeArgs(std::nullopt, tier));
  EXPECT_EQ(DecodeArgs(std::string("{"), tier).error().text(), "json: malformed input");
}

TEST(Protocol, BudgetBeyondWhatADurationHoldsIsClamped) {
  EXPECT_EQ(BudgetFromSeconds(90), std::chrono::seconds(90));
  EXPECT_EQ(BudgetFromSeconds(-5), std::chrono::seconds(-5));
  // Two hundred years is a loose floor under the clamped value of roughly 292. A product that
  // wrapped at 64 bits would come out as -1 second and fail.
  EXPECT_GT(BudgetFromSeconds(INT64_MAX), std::chrono::hours(24 * 365 * 200));
  EXPECT_LT(BudgetFromSeconds(INT64_MIN), -std::chrono::hours(24 * 365 * 200));
}

TEST(Protocol, QuoteEscapesLikeTheErrorTextsShowNames) {
  // The explicit length builds the string from exactly two control bytes. In the last case 0xFF
  // can never start a character, and 0xC3 lacks the byte that should follow it, so both appear in
  // hex.
  const std::pair<std::string, std::string> cases[] = {
      {"connect", R"("connect")"},     {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n", R"("tab\tnl\n")"}, {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"Zürich", "\"Zürich\""},        {"\xff\xc3", R"("\xff\xc3")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

}  // namespace
}  // namespace hushway::tunnelrpc
