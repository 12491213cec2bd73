// The argument kinds a command reads, and the errors that name the key and the command.
#include "wrenbox_desktop/arguments.h"

#include <gtest/gtest.h>

namespace wrenbox_desktop_lib {
namespace {

using nlohmann::json;

// Reads one argument of the given kind from the JSON text `{"k": <value>}` (or `{}` for
// an absent key) and renders what came out: the value, "none", or the error.
std::string read(const std::string& kind, const std::string& value_text) {
  // The value text is spliced in as it stands, so a string case has to bring its own JSON quotes:
  // `"x"` becomes `{"k":"x"}`, while a bare x would not parse. Empty text gives `{}`, which is how
  // a row asks for an absent key.
  auto arguments = CommandArguments::from_json(json::parse(value_text.empty() ? "{}" : "{\"k\":" + value_text + "}"));
  // A fresh reader for each call, because a reader keeps its first error and would carry it into
  // the next row.
  ArgumentReader reader("cmd", arguments);
  std::string out;
  if (kind == "text") out = reader.text("k");
  if (kind == "optional text") out = reader.optional_text("k").value_or("none");
  if (kind == "u32") out = std::to_string(reader.u32("k"));
  if (kind == "u64") out = std::to_string(reader.u64("k"));
  if (kind == "bool") out = reader.boolean("k") ? "true" : "false";
  if (kind == "optional bool") {
    auto flag = reader.optional_boolean("k");
    // Three outcomes have to stay apart here: an absent or null key reads as "none", not as
    // "false".
    out = flag ? (*flag ? "true" : "false") : "none";
  }
  if (kind == "texts") {
    // Brackets around each element make empty strings and the element count visible:
    // `["b","a",""]` gives `[b][a][]`, and an empty list gives an empty text.
    for (const auto& text : reader.texts("k")) out += "[" + text + "]";
  }
  // Checked after the read, since a failed read still returns a value. The error then replaces
  // whatever was put in `out`.
  if (reader.error()) return "error: " + *reader.error();
  return out;
}

// One row of the table: `kind` must be spelled as one of the names `read` compares with, because a
// name it does not know reads nothing and gives an empty text.
struct KindCase {
  std::string kind;
  std::string value;  // JSON text; empty: the key is absent
  std::string expected;
};

TEST(ArgumentsTest, KindTable) {
  const std::string prefix = "error: Invalid argument `k` for command `cmd`: ";
  // The number rows sit on the edges of the ranges: 4294967295 is 2^32 - 1 and passes as u32, one
  // more is refused. `1e2` is refused although it equals 100, because JSON parses it as floating
  // point. Refusals by range say "invalid value", refusals by kind say "invalid type".
  const std::vector<KindCase> cases = {
      {"text", R"(" a ")", " a "},
      {"text", "", prefix + "missing required key `k`"},
      {"text", "null", prefix + "invalid type: null, expected a string"},
      {"text", "5", prefix + "invalid type: integer `5`, expected a string"},
      {"optional text", R"("x")", "x"},
      {"optional text", "", "none"},
      {"optional text", "null", "none"},
      {"optional text", "1", prefix + "invalid type: integer `1`, expected a string or null"},
      {"u32", "0", "0"},
      {"u32", "4294967295", "4294967295"},
      {"u32", "4294967296", prefix + "invalid value: integer `4294967296`, expected an unsigned 32-bit integer"},
      {"u32", "-1", prefix + "invalid value: integer `-1`, expected an unsigned 32-bit integer"},
      {"u32", "2.5", prefix + "invalid type: floating point `2.5`, expected an unsigned 32-bit integer"},
      {"u32", "1e2", prefix + "invalid type: floating point `100.0`, expected an unsigned 32-bit integer"},
      {"u32", R"("10")", prefix + "invalid type: string \"10\", expected an unsigned 32-bit integer"},
      {"u32", "null", prefix + "invalid type: null, expected an unsigned 32-bit integer"},
      {"u32", "", prefix + "missing required key `k`"},
      {"u64", "18446744073709551615", "18446744073709551615"},
      {"u64", "0", "0"},
      {"u64", "-5", prefix + "invalid value: integer `-5`, expected an unsigned 64-bit integer"},
      {"u64", "60.5", prefix + "invalid type: floating point `60.5`, expected an unsigned 64-bit integer"},
      {"bool", "false", "false"},
      {"bool", R"("true")", prefix + "invalid type: string \"true\", expected a boolean"},
      {"bool", "1", prefix + "invalid type: integer `1`, expected a boolean"},
      {"bool", "null", prefix + "invalid type: null, expected a boolean"},
      {"optional bool", "false", "false"},
      {"optional bool", "", "none"},
      {"optional bool", "null", "none"},
      {"optional bool", R"("false")", prefix + "invalid type: string \"false\", expected a boolean or null"},
      {"texts", "[]", ""},
      {"texts", R"(["b","a",""])", "[b][a][]"},
      {"texts", R"(["a",3])", prefix + "invalid type: integer `3`, expected a string at index 1"},
      {"texts", R"("a@x")", prefix + "invalid type: string \"a@x\", expected a sequence of strings"},
      {"texts", "", prefix + "missing required key `k`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.kind, c.value), c.expected) << c.kind << " from " << (c.value.empty() ? "(absent)" : c.value);
  }
}

TEST(ArgumentsTest, KeysAreMatchedExactly) {
  // Both keys are near misses of `accountId`, one in snake case and one with a capital, so a
  // lenient lookup would find a value and record no error.
  auto arguments = CommandArguments::from_json(json::parse(R"({"account_id":"a","AccountId":"b"})"));
  ArgumentReader reader("list_mailboxes", arguments);
  reader.text("accountId");
  EXPECT_EQ(reader.error(),
            "Invalid argument `accountId` for command `list_mailboxes`: missing required key `accountId`");
}

TEST(ArgumentsTest, FirstFailureInReadingOrderWins) {
  // Two of the three reads below fail: `accountId` is missing and `limit` is a string.
  auto arguments = CommandArguments::from_json(json::parse(R"({"limit":"10","offset":0})"));
  ArgumentReader reader("list_threads", arguments);
  reader.text("accountId");
  reader.optional_text("mailbox");
  // This read fails too, but the error recorded for `accountId` must stay in place.
  reader.u32("limit");
  EXPECT_EQ(reader.error(),
            "Invalid argument `accountId` for command `list_threads`: missing required key `accountId`");
}

TEST(ArgumentsTest, NonObjectArgumentsReadAsNoKeys) {
  // An array has no keys, so an optional read finds nothing and records no error, while a required
  // read on the same reader fails.
  auto arguments = CommandArguments::from_json(json::parse(R"(["a"])"));
  ArgumentReader reader("sync_mail", arguments);
  EXPECT_EQ(reader.optional_text("accountId"), std::nullopt);
  EXPECT_FALSE(reader.error());
  reader.text("accountId");
  EXPECT_TRUE(reader.error());
}

TEST(ArgumentsTest, RawBytesFailEveryReadOptionalOnesIncluded) {
  auto arguments = CommandArguments::raw_bytes();
  ArgumentReader reader("flush_outbox", arguments);
  // Even an optional read fails here, because raw bytes cannot show whether the key was left out.
  reader.optional_text("accountId");
  EXPECT_EQ(reader.error(),
            "Invalid argument `accountId` for command `flush_outbox`: the arguments arrived as raw bytes, not as a "
            "JSON object");
}

TEST(ArgumentsTest, DraftErrorsCarryTheDraftReaderText) {
  auto arguments = CommandArguments::from_json(json::parse(R"({"account":"x"})"));
  ArgumentReader reader("save_account_settings", arguments);
  reader.account_draft("account");
  EXPECT_EQ(reader.error(),
            "Invalid argument `account` for command `save_account_settings`: invalid type: string \"x\", expected "
            "struct AccountSettingsDraft");
}

}  // namespace
}  // namespace wrenbox_desktop_lib
