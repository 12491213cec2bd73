// The account draft reader: object and array forms, and the texts of a refused draft.
#include "wrenbox_desktop/account_draft.h"

#include <gtest/gtest.h>

namespace wrenbox_desktop_lib {
namespace {

using nlohmann::json;

// A complete draft that the reader accepts, built anew on each call so that one test's edits don't
// reach the next. The extra key passwordConfirmation is there on purpose: unknown keys must be
// ignored, not refused.
json valid_draft() {
  return json::parse(R"({
    "originalId": "work",
    "id": "work",
    "displayName": "Work",
    "identity": "me@work.example",
    "imap": {"serverHostname": "imap.work.example", "serverUsername": "me", "serverPort": 993,
             "useTls": true, "useStarttls": false},
    "smtp": {"serverHostname": "smtp.work.example", "serverUsername": "me", "serverPort": 465,
             "security": "tls", "requireAuth": true, "saveSent": true, "sentMailbox": ""},
    "password": {"source": "raw", "value": ""},
    "passwordConfirmation": "ignored"
  })");
}

// The empty password value is read as empty text. Deciding that it means "keep the stored one" is
// left to the save step.
TEST(AccountDraftTest, ReadsTheObjectForm) {
  auto draft = read_account_settings_draft(valid_draft());
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(draft->original_id, "work");
  EXPECT_EQ(draft->identity, "me@work.example");
  EXPECT_EQ(draft->imap.server_port, 993);
  EXPECT_TRUE(draft->imap.use_tls);
  EXPECT_EQ(draft->smtp.security, "tls");
  EXPECT_EQ(draft->password.source, "raw");
  EXPECT_EQ(draft->password.value, "");
}

// Arrays are read by position: originalId, id, displayName, identity, imap, smtp, password. The
// nested arrays follow the same rule, so false, true after port 143 are useTls and then
// useStarttls.
TEST(AccountDraftTest, ReadsTheArrayFormAtEveryLevel) {
  auto value = json::parse(R"([null, " id ", "", "me@x", ["imap.x", "u", 143, false, true],
                                ["smtp.x", "u", 587, "startTls", false, false, "Sent"], ["command", "pass me"]])");
  auto draft = read_account_settings_draft(value);
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(draft->original_id, std::nullopt);
  EXPECT_EQ(draft->id, " id ");  // texts stay as sent
  EXPECT_TRUE(draft->imap.use_starttls);
  EXPECT_EQ(draft->smtp.sent_mailbox, "Sent");
  EXPECT_EQ(draft->password.value, "pass me");
}

// A missing key and null both give nullopt, while blank text is kept as sent. The save step later
// treats blank text as no original id, so the reader need not trim it.
TEST(AccountDraftTest, OriginalIdAbsentNullOrBlankText) {
  auto value = valid_draft();
  value.erase("originalId");
  EXPECT_EQ(read_account_settings_draft(value)->original_id, std::nullopt);
  value["originalId"] = nullptr;
  EXPECT_EQ(read_account_settings_draft(value)->original_id, std::nullopt);
  value["originalId"] = "  ";
  EXPECT_EQ(read_account_settings_draft(value)->original_id, "  ");
}

// The function spoils a valid draft in place, and the error is the full text expected, not a part
// of it.
struct RefusalCase {
  std::string name;
  std::function<void(json&)> change;
  std::string error;
};

// The port rows mark the line between wrong value and wrong type: 65536 is an integer above 65535,
// so it is an invalid value, whereas 587.0 is a float and so an invalid type although it is whole.
// Numbers assigned from int are held as signed, so these rows take the signed branch of
// read_unsigned.
TEST(AccountDraftTest, RefusalTable) {
  const std::vector<RefusalCase> cases = {
      {"displayName null", [](json& d) { d["displayName"] = nullptr; }, "invalid type: null, expected a string"},
      {"sentMailbox null", [](json& d) { d["smtp"]["sentMailbox"] = nullptr; },
       "invalid type: null, expected a string"},
      {"port 65536", [](json& d) { d["imap"]["serverPort"] = 65536; },
       "invalid value: integer `65536`, expected an unsigned 16-bit integer"},
      {"port -1", [](json& d) { d["imap"]["serverPort"] = -1; },
       "invalid value: integer `-1`, expected an unsigned 16-bit integer"},
      {"port 587.0", [](json& d) { d["smtp"]["serverPort"] = 587.0; },
       "invalid type: floating point `587.0`, expected an unsigned 16-bit integer"},
      {"port \"587\"", [](json& d) { d["smtp"]["serverPort"] = "587"; },
       "invalid type: string \"587\", expected an unsigned 16-bit integer"},
      {"useTls as a string", [](json& d) { d["imap"]["useTls"] = "true"; },
       "invalid type: string \"true\", expected a boolean"},
      {"imap array of four", [](json& d) { d["imap"] = json::parse(R"(["h","u",1,true])"); },
       "invalid length 4, expected struct ImapSettingsDraft with 5 elements"},
      {"imap array of six", [](json& d) { d["imap"] = json::parse(R"(["h","u",1,true,false,0])"); },
       "invalid length 6, expected fewer elements in array"},
      {"imap as a string", [](json& d) { d["imap"] = "x"; },
       "invalid type: string \"x\", expected struct ImapSettingsDraft"},
      {"password null", [](json& d) { d["password"] = nullptr; },
       "invalid type: null, expected struct PasswordSettingsDraft"},
      {"identity and smtp missing",
       [](json& d) {
         // With two fields gone, a single error comes back, naming identity; the reader does not
         // collect them.
         d.erase("identity");
         d.erase("smtp");
       },
       "missing field `identity`"},
      {"nested key missing", [](json& d) { d["password"].erase("value"); }, "missing field `value`"},
      {"originalId as a number", [](json& d) { d["originalId"] = 3; },
       "invalid type: integer `3`, expected a string or null"},
      // Keys are visited in byte order: "displayName" comes before "id".
      {"two wrong types", [](json& d) { d["id"] = 1, d["displayName"] = 2; },
       "invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) {
    auto value = valid_draft();
    c.change(value);
    auto draft = read_account_settings_draft(value);
    // Must stop the test here, because calling error() on a successful result is undefined.
    ASSERT_FALSE(draft) << c.name;
    EXPECT_EQ(draft.error(), c.error) << c.name;
  }
}

// Shape is judged before content: null is the wrong type, an empty array has the wrong length, and
// an empty object has the right shape but lacks fields.
TEST(AccountDraftTest, WholeDraftOfTheWrongShape) {
  EXPECT_EQ(read_account_settings_draft(json()).error(), "invalid type: null, expected struct AccountSettingsDraft");
  EXPECT_EQ(read_account_settings_draft(json::array()).error(),
            "invalid length 0, expected struct AccountSettingsDraft with 7 elements");
  // The first complaint is about id and not originalId, since originalId may be left out.
  EXPECT_EQ(read_account_settings_draft(json::object()).error(), "missing field `id`");
}

}  // namespace
}  // namespace wrenbox_desktop_lib
