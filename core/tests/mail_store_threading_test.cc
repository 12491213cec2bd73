/*
 * Checks how message ids, parents and references turn into thread metadata, thread roots and reply
 * depths. The first tests run the threading functions on in-memory tables of cases, with small
 * helpers that build the records or id maps and collect the answers in row order. The last two use
 * a real store: they spoil the thread columns through a second connection, run the rebuild or the
 * backfill on it, and read the rows back.
 */
#include <algorithm>
#include <cstdio>

#include "support/mail_store_fixture.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/siphash.h"

namespace wrenbox_core::mail_store::testing {
namespace {

// Blanks, Unicode spaces included, and angle brackets go from both ends even when nested or mixed,
// while brackets inside stay: "<a<b>c>" gives "a<b>c". Letter case is kept, and an id with nothing
// left is nullopt, not an empty string.
TEST(ThreadingTest, NormalizeMessageId) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"<x1>", "x1"},           {"x1", "x1"},           {"  <<x1>>  ", "x1"},     {"< x1 >", "x1"},
      {"<>", std::nullopt},     {"   ", std::nullopt},  {"", std::nullopt},       {"<A@B>", "A@B"},
      {"\u00a0<x>\u2003", "x"}, {"<a<b>c>", "a<b>c"},   {"missing:42", "missing:42"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_message_id(input), expected) << input;
  // The second argument is used only when no id is left after normalizing.
  EXPECT_EQ(message_id_or_missing("  ", "42"), "missing:42");
  EXPECT_EQ(message_id_or_missing("<a>", "42"), "a");
}

message::ParsedMessage envelope(std::string message_id, std::vector<std::string> references,
                                std::optional<std::vector<std::string>> in_reply_to) {
  message::ParsedMessage parsed;
  parsed.message_id = std::move(message_id);
  parsed.references = std::move(references);
  // Keeps "no header" (nullopt) apart from "a header without ids" (an empty list): only the first
  // may borrow the last reference as in-reply-to.
  parsed.has_in_reply_to_header = in_reply_to.has_value();
  parsed.in_reply_to = in_reply_to.value_or(std::vector<std::string>{});
  return parsed;
}

// Expected values are, in order: own id, in-reply-to, cleaned references, parent, and the id that
// starts the thread. The parent is the last cleaned reference, or in-reply-to when there is none;
// the thread starts at the first reference, then the parent, then the message itself. In "blank
// ids are skipped", in-reply-to is q, yet a is both parent and start, because references come
// first.
TEST(ThreadingTest, MetadataFromEnvelope) {
  struct Case {
    const char* name;
    message::ParsedMessage parsed;
    ThreadMetadata expected;
  };
  const Case cases[] = {
      {"only an id", envelope("<abc.1>", {}, std::nullopt), {"abc.1", "", {}, "", "abc.1"}},
      {"no id", envelope("", {}, std::nullopt), {"missing:42", "", {}, "", "missing:42"}},
      {"references with duplicates and self",
       envelope("<self>", {"<r1>", "<r2>", "<r1>", "<self>"}, std::nullopt),
       {"self", "", {"r1", "r2"}, "r2", "r1"}},
      {"in-reply-to naming self first", envelope("<self>", {}, std::vector<std::string>{"<self>", "<p>"}),
       {"self", "p", {}, "p", "p"}},
      {"last reference answers for a missing in-reply-to", envelope("<m>", {"<a>", "<b>"}, std::nullopt),
       {"m", "b", {"a", "b"}, "b", "a"}},
      {"references only of self", envelope("<self>", {"<self>", " <self> "}, std::nullopt),
       {"self", "", {}, "", "self"}},
      {"an empty in-reply-to header does not borrow a reference",
       envelope("<m>", {"<a>"}, std::vector<std::string>{}), {"m", "", {"a"}, "a", "a"}},
      {"blank ids are skipped", envelope("<m>", {"<>", "  ", "<a>"}, std::vector<std::string>{"<>", "<q>"}),
       {"m", "q", {"a"}, "a", "a"}},
  };
  for (const auto& c : cases) {
    const ThreadMetadata metadata = thread_metadata_from_envelope(c.parsed, "42");
    EXPECT_EQ(metadata, c.expected) << c.name;
  }
  EXPECT_EQ(references_json({}), "[]");
  EXPECT_EQ(references_json({"a", "b\"c"}), "[\"a\",\"b\\\"c\"]");
  EXPECT_EQ(parse_references_json("[\"a\",\"b\"]"), (std::vector<std::string>{"a", "b"}));
  // Valid JSON of another shape, an object or an array of numbers, is refused just as broken text
  // is; nullopt keeps that apart from an empty list.
  EXPECT_EQ(parse_references_json("{}"), std::nullopt);
  EXPECT_EQ(parse_references_json("[1]"), std::nullopt);
  EXPECT_EQ(parse_references_json("not json"), std::nullopt);
}

// Takes the ids through the real parser, so the header's list order is covered too: the last
// reference b@x is the parent and the first, a@x, starts the thread.
TEST(ThreadingTest, MetadataFromARealMessage) {
  auto parsed = message::parse_message(
      "Message-ID: <c@x>\r\nIn-Reply-To: <b@x>\r\nReferences: <a@x> <b@x>\r\nSubject: s\r\n\r\nbody\r\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(thread_metadata_from_envelope(*parsed, "7"), (ThreadMetadata{"c@x", "b@x", {"a@x", "b@x"}, "b@x", "a@x"}));
}

// One rebuild input row: message id, parent, first reference.
struct Row {
  std::string id;
  std::string parent;
  std::optional<std::string> first_reference;
};

// Finds the root of each row in the order given. The memo is shared by all rows, so in a cycle the
// first row asked decides: with A first, B is also given A; with B first, both are given B.
std::vector<std::string> roots(const std::vector<Row>& rows) {
  IdMap parents, first_references, memo;
  for (const auto& row : rows) {
    // An empty parent gets no entry, which makes that id the end of a chain. For a repeated id the
    // first row's values stay.
    if (!row.parent.empty()) parents.try_emplace(row.id, row.parent);
    if (row.first_reference) first_references.try_emplace(row.id, *row.first_reference);
  }
  std::vector<std::string> out;
  for (const auto& row : rows) {
    // Each lookup starts with an empty path and must leave it empty.
    IdSet path;
    out.push_back(root_message_id(row.id, first_references, parents, memo, path));
    EXPECT_TRUE(path.empty());
  }
  return out;
}

TEST(ThreadingTest, RootMessageIds) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<std::string> expected;
  };
  // A parent or first reference with no row of its own can still be the root, as X is. A first
  // reference ends the search: C gets R, although R's own row leads on to Q.
  const Case cases[] = {
      {"chain", {{"A", "", {}}, {"B", "A", {}}, {"C", "B", "A"}}, {"A", "A", "A"}},
      {"chain read backwards", {{"C", "B", {}}, {"B", "A", {}}, {"A", "", {}}}, {"A", "A", "A"}},
      {"parent not cached", {{"B", "X", {}}}, {"X"}},
      {"first reference wins and is not followed", {{"C", "B", "R"}, {"R", "Q", {}}}, {"R", "Q"}},
      {"cycle A first", {{"A", "B", {}}, {"B", "A", {}}}, {"A", "A"}},
      {"cycle B first", {{"B", "A", {}}, {"A", "B", {}}}, {"B", "B"}},
      {"self parent", {{"A", "A", {}}}, {"A"}},
      {"three-cycle with a tail", {{"T", "A", {}}, {"A", "B", {}}, {"B", "C", {}}, {"C", "A", {}}},
       {"A", "A", "A", "A"}},
  };
  for (const auto& c : cases) EXPECT_EQ(roots(c.rows), c.expected) << c.name;
}

TEST(ThreadingTest, LongParentChainsNeedNoDeepStack) {
  std::vector<Row> rows;
  for (int i = 0; i < 200000; ++i) rows.push_back({"m" + std::to_string(i), i ? "m" + std::to_string(i - 1) : "", {}});
  // Newest first, so the very first lookup has to go through all 200000 links with nothing in the
  // memo. Oldest first, each parent's root would already be known.
  std::reverse(rows.begin(), rows.end());
  const auto found = roots(rows);
  EXPECT_EQ(found.front(), "m0");
  EXPECT_EQ(found.back(), "m0");
}

std::vector<uint32_t> depths(const std::vector<std::pair<std::string, std::string>>& id_and_parent) {
  std::vector<MessageRecord> records;
  for (const auto& [id, parent] : id_and_parent) {
    MessageRecord record;
    record.message_id = id;
    record.parent_message_id = parent;
    // A value no case expects, so a depth of 0 must have been written and not merely left alone.
    record.thread_depth = 99;
    records.push_back(record);
  }
  apply_thread_depths(records);
  std::vector<uint32_t> out;
  for (const auto& record : records) out.push_back(record.thread_depth);
  return out;
}

TEST(ThreadingTest, ThreadDepths) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;
    std::vector<uint32_t> expected;
  };
  // Depths count only parents within the list, and a loop is cut at the member reached first. From
  // T the way is A, B, C and back to A, so A is 0, C under it 1, B under C 2, and T under A 1.
  // With two copies of A, C hangs from the later one at depth 1 and gets 2.
  const Case cases[] = {
      {"in order", {{"A", ""}, {"B", "A"}, {"C", "B"}}, {0, 1, 2}},
      {"any order", {{"C", "B"}, {"A", ""}, {"B", "A"}}, {2, 0, 1}},
      {"parent outside the list", {{"B", "X"}}, {0}},
      {"children hang from the last copy", {{"A", ""}, {"A", "Z"}, {"Z", ""}, {"C", "A"}}, {0, 1, 0, 2}},
      {"loop of two", {{"A", "B"}, {"B", "A"}}, {0, 1}},
      {"loop of three reached from a tail", {{"T", "A"}, {"A", "B"}, {"B", "C"}, {"C", "A"}}, {1, 0, 2, 1}},
      {"self parent", {{"A", "A"}}, {0}},
      {"bracketed ids", {{"<A>", ""}, {"B", "A"}}, {0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(depths(c.rows), c.expected) << c.name;
}

class ThreadRebuildTest : public MailStoreTest {};

TEST_F(ThreadRebuildTest, RebuildRewritesEveryThreadOfTheAccount) {
  ASSERT_TRUE(store_.cache().upsert_mailboxes({mailbox("work", "1", "INBOX"), mailbox("home", "1", "INBOX")}));
  auto a = message("work", "1", "10", "A");
  auto b = message("work", "1", "11", "B");
  b.parent_message_id = "A";
  auto c = message("work", "1", "12", "C");
  c.parent_message_id = "B";
  // Shares message id B with the other account, whose rows the rebuild must neither use nor
  // change.
  auto other = message("home", "1", "10", "B");
  for (const auto* record : {&a, &b, &c, &other}) store(*record);
  auto connection = open();
  // Every row of both accounts gets the same wrong value, so a row that still has it was not
  // rewritten.
  ASSERT_TRUE(connection.execute("UPDATE messages SET thread_id = 'stale'"));
  ASSERT_TRUE(rebuild_thread_ids_for_account(connection, "work"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE account_id = 'work' AND thread_id = 'A'"), 3);
  EXPECT_EQ(text("SELECT thread_id FROM messages WHERE account_id = 'home'"), "stale");
}

TEST_F(ThreadRebuildTest, BackfillParsesRawFilesAndFallsBackWithoutThem) {
  ASSERT_TRUE(store_.cache().upsert_mailboxes({mailbox("work", "1", "INBOX")}));
  const std::string no_id = raw_message("", "no id");
  store(message("work", "1", "10", "placeholder"), no_id);
  store(message("work", "1", "11", "<gone@x>"));
  store(message("work", "1", "12", "<fine@x>"));
  auto connection = open();
  // Rows 10 and 11 now lack thread data and row 12 is complete, hence the 2 in the log message.
  // Row 11 also loses its id and its file, which leaves only the envelope hash to name it.
  ASSERT_TRUE(connection.execute("UPDATE messages SET thread_id = '' WHERE envelope_hash IN ('10', '11');"
                                 "UPDATE messages SET message_id = '' WHERE envelope_hash = '11';"
                                 "UPDATE messages SET raw_path = '/nonexistent/11.eml' WHERE envelope_hash = '11'"));
  logging::LogCapture capture;
  ASSERT_TRUE(MailStore::backfill_thread_metadata(connection));
  EXPECT_TRUE(capture.contains("Backfilling thread metadata for 2 cached messages", "db"));
  // Row 10's file has no Message-ID, so its id becomes the hash of the raw bytes in unpadded hex,
  // replacing the stored "placeholder". Sixteen digits and the terminator fit the buffer.
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(siphash13(no_id)));
  EXPECT_EQ(text("SELECT message_id || ' ' || thread_id FROM messages WHERE envelope_hash = '10'"),
            std::string(hex) + " " + hex);
  EXPECT_EQ(text("SELECT message_id || ' ' || thread_id FROM messages WHERE envelope_hash = '11'"),
            "missing:11 missing:11");

  // The first run filled both rows, so a second finds nothing to do and logs nothing. A fresh
  // capture keeps the first run's message out of the check.
  logging::LogCapture quiet;
  ASSERT_TRUE(MailStore::backfill_thread_metadata(connection));
  EXPECT_TRUE(quiet.records().empty());
}

}  // namespace
}  // namespace wrenbox_core::mail_store::testing
