/*
 * Checks how changes that are queued but not yet carried out show up in message lists and mailbox
 * counts. The first tests call the overlay functions on lists and values built by hand; the
 * fixture further down queues operations in a real database and reads the counts through the
 * mailbox listing. Operations apply in the order queued, each to the result of those before it,
 * and only "queued" and "running" ones are seen to take effect. The database cases share one
 * store, so each must retire its operations before the next begins.
 */
#include "wrenbox_core/mail_store/overlay.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/mail_store_fixture.h"
#include "wrenbox_core/mail_store/mail_store.h"

namespace wrenbox_core::mail_store {
namespace {

// The path is built from the mailbox and the thread from the envelope, so a copy that wrongly
// rebuilt either for its new folder would differ from its source.
MessageRecord record(const std::string& mailbox, const std::string& envelope, uint32_t flags = 0) {
  MessageRecord message;
  message.account_id = "a";
  message.mailbox_hash = mailbox;
  message.envelope_hash = envelope;
  message.flags = flags;
  message.raw_path = "/mail/a/" + mailbox + "/" + envelope + ".eml";
  message.thread_id = "t" + envelope;
  return message;
}

// Leaves the copy key unset; without one, a copied or moved message keeps the envelope hash of its
// source, which is how two rows can come to share a key.
PendingOperation operation(PendingOperationKind kind, const std::string& source, const std::string& envelope,
                           const std::string& destination = "", std::string status = "queued") {
  PendingOperation op;
  op.account_id = "a";
  op.kind = kind;
  op.status = std::move(status);
  op.source_mailbox_hash = source;
  op.envelope_hash = envelope;
  op.destination_mailbox_hash = destination;
  return op;
}

// An empty optional leaves that flag as it is, while false clears it, so the two must not be
// confused.
PendingOperation set_flags(const std::string& source, const std::string& envelope, std::optional<bool> seen,
                           std::optional<bool> flagged, std::string status = "queued") {
  PendingOperation op = operation(PendingOperationKind::set_flags, source, envelope, "", std::move(status));
  op.seen = seen;
  op.flagged = flagged;
  return op;
}

constexpr auto kCopy = PendingOperationKind::copy_message;
constexpr auto kMove = PendingOperationKind::move_message;
constexpr auto kDelete = PendingOperationKind::delete_message;

// What a list holds, as "mailbox/envelope:flags" in the list's order.
std::vector<std::string> shown(const std::vector<MessageRecord>& messages) {
  std::vector<std::string> out;
  // Flags are printed in decimal: 4 is seen, 32 is flagged and 36 is both.
  for (const auto& m : messages) out.push_back(m.mailbox_hash + "/" + m.envelope_hash + ":" + std::to_string(m.flags));
  return out;
}

// Seen is bit 0x04 and flagged is bit 0x20; the other bits must survive. Clearing both in 0x3f
// leaves 0x1b, and setting both in 0x01 gives 0x25.
TEST(OverlayTest, FlagUpdateBits) {
  struct Case {
    uint32_t flags;
    std::optional<bool> seen;
    std::optional<bool> flagged;
    uint32_t result;
  };
  const Case cases[] = {
      {0x00, true, std::nullopt, 0x04}, {0x24, std::nullopt, false, 0x04}, {0x27, std::nullopt, std::nullopt, 0x27},
      {0x3f, false, false, 0x1b},       {0x01, true, true, 0x25},
  };
  for (const auto& c : cases) {
    uint32_t flags = c.flags;
    apply_flag_update_bits(flags, c.seen, c.flagged);
    EXPECT_EQ(flags, c.result) << c.flags;
  }
}

// Runs sequences of operations without copy keys. Take the shared key: the copy puts 1 with flags
// 0 into B, A's message is then flagged (32) and moved to B beside it. Marking B/1 seen acts on
// the last to arrive, making it 36, and the move to C takes that same one, so B keeps the row with
// 0.
TEST(OverlayTest, MessageOverlayTable) {
  // The expected list is compared in order: once a copy or move is involved, rows are sorted by
  // mailbox and then key, with a newcomer after the row already there under the same key.
  struct Case {
    std::string name;
    std::vector<PendingOperation> operations;
    std::vector<std::string> result;
  };
  // Input: A holds 1 (unseen) and 2 (seen); B holds 2 as well.
  const Case cases[] = {
      {"nothing queued", {}, {"A/1:0", "A/2:4", "B/2:4"}},
      {"flag change in place", {set_flags("A", "1", true, true)}, {"A/1:36", "A/2:4", "B/2:4"}},
      {"later flag change wins",
       {set_flags("A", "1", true, {}), set_flags("A", "1", false, {})},
       {"A/1:0", "A/2:4", "B/2:4"}},
      {"failed and succeeded ignored",
       {set_flags("A", "1", true, {}, "failed"), set_flags("A", "1", {}, true, "succeeded"),
        operation(kDelete, "A", "1", "", "failed")},
       {"A/1:0", "A/2:4", "B/2:4"}},
      {"running counts", {set_flags("A", "1", true, {}, "running")}, {"A/1:4", "A/2:4", "B/2:4"}},
      {"move", {operation(kMove, "A", "1", "B")}, {"A/2:4", "B/1:0", "B/2:4"}},
      {"copy", {operation(kCopy, "A", "1", "B")}, {"A/1:0", "A/2:4", "B/1:0", "B/2:4"}},
      {"delete", {operation(kDelete, "A", "1")}, {"A/2:4", "B/2:4"}},
      {"copy beside the destination's copy of the same key",
       {set_flags("A", "2", false, {}), operation(kCopy, "A", "2", "B")},
       {"A/1:0", "A/2:0", "B/2:4", "B/2:0"}},
      {"copy and move into one folder are two there",
       {operation(kCopy, "A", "1", "B"), operation(kMove, "A", "1", "B")},
       {"A/2:4", "B/1:0", "B/1:0", "B/2:4"}},
      {"a copy moved back is a second message in its folder",
       {operation(kCopy, "A", "1", "B"), operation(kMove, "B", "1", "A")},
       {"A/1:0", "A/1:0", "A/2:4", "B/2:4"}},
      {"a change on a key two copies share acts on the last there",
       {operation(kCopy, "A", "1", "B"), set_flags("A", "1", {}, true), operation(kMove, "A", "1", "B"),
        set_flags("B", "1", true, {}), operation(kMove, "B", "1", "C")},
       {"A/2:4", "B/1:0", "B/2:4", "C/1:36"}},
      {"move then flag the moved copy",
       {operation(kMove, "A", "1", "B"), set_flags("B", "1", true, {})},
       {"A/2:4", "B/1:4", "B/2:4"}},
      {"copy then delete the source",
       {operation(kCopy, "A", "1", "B"), operation(kDelete, "A", "1")},
       {"A/2:4", "B/1:0", "B/2:4"}},
      {"move then move on",
       {operation(kMove, "A", "1", "B"), operation(kMove, "B", "1", "C")},
       {"A/2:4", "B/2:4", "C/1:0"}},
      {"uncached message",
       {operation(kMove, "A", "9", "B"), set_flags("C", "1", true, {})},
       {"A/1:0", "A/2:4", "B/2:4"}},
      {"operation on the old place after a move",
       {operation(kMove, "A", "1", "B"), operation(kDelete, "A", "1")},
       {"A/2:4", "B/1:0", "B/2:4"}},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because the overlay edits the list in place.
    std::vector<MessageRecord> messages{record("A", "1", 0), record("A", "2", 4), record("B", "2", 4)};
    apply_pending_operations_to_messages(messages, c.operations);
    EXPECT_EQ(shown(messages), c.result) << c.name;
  }
}

// Every copy a queued copy or move makes has a key of its own, and a change names one copy:
// the lists never show two rows under one key, whatever the changes.
TEST(OverlayTest, EveryWaitingCopyIsListedUnderItsOwnKey) {
  // Gives a copy or move the key its result is listed under. A moved message takes the new key as
  // well, so A/1 moved with key "k" becomes B/k and not B/1.
  const auto keyed = [](PendingOperation op, const std::string& copy_key) {
    op.copy_key = copy_key;
    return op;
  };
  // Later operations name the copies by their new keys. In the second case B receives c1, c2 and
  // m; flagging c2 gives it 32 and deleting c1 leaves c2 and m. The fourth case copies a copy,
  // using c as the source key.
  struct Case {
    std::string name;
    std::vector<PendingOperation> operations;
    std::vector<std::string> result;
  };
  // Input: A holds 1 (unseen) and 2 (seen); B holds 2 as well.
  const Case cases[] = {
      {"move", {keyed(operation(kMove, "A", "1", "B"), "k")}, {"A/2:4", "B/2:4", "B/k:0"}},
      {"copy twice and move into one folder, star the second, delete the first",
       {keyed(operation(kCopy, "A", "1", "B"), "c1"), keyed(operation(kCopy, "A", "1", "B"), "c2"),
        keyed(operation(kMove, "A", "1", "B"), "m"), set_flags("B", "c2", {}, true), operation(kDelete, "B", "c1")},
       {"A/2:4", "B/2:4", "B/c2:32", "B/m:0"}},
      {"copy, archive, delete the one that got there last, star the one left",
       {keyed(operation(kCopy, "A", "1", "B"), "c"), keyed(operation(kMove, "A", "1", "B"), "m"),
        operation(kDelete, "B", "m"), set_flags("B", "c", {}, true)},
       {"A/2:4", "B/2:4", "B/c:32"}},
      {"a copy of a copy", {keyed(operation(kCopy, "A", "1", "B"), "c"), keyed(operation(kCopy, "B", "c", "C"), "d"),
                            set_flags("C", "d", true, {})},
       {"A/1:0", "A/2:4", "B/2:4", "B/c:0", "C/d:4"}},
  };
  for (const auto& c : cases) {
    std::vector<MessageRecord> messages{record("A", "1", 0), record("A", "2", 4), record("B", "2", 4)};
    apply_pending_operations_to_messages(messages, c.operations);
    EXPECT_EQ(shown(messages), c.result) << c.name;
  }
}

// Whole records are compared, so a field changed by the copying shows up even if the short text
// form would not include it.
TEST(OverlayTest, CopyAndMoveChangeOnlyTheMailbox) {
  std::vector<MessageRecord> messages{record("A", "1")};
  apply_pending_operations_to_messages(messages, {operation(kCopy, "A", "1", "B")});
  // Must stop the test when it fails, as the checks below index the second element.
  ASSERT_EQ(messages.size(), 2u);
  MessageRecord expected = record("A", "1");
  EXPECT_EQ(messages[0], expected);
  expected.mailbox_hash = "B";  // raw_path and thread_id stay those of the source
  EXPECT_EQ(messages[1], expected);
}

// With flag changes alone the list is not sorted again, so B stays ahead of A. Both input rows
// under the same key are marked, unlike in the table above, where a change picks the last of two
// copies.
TEST(OverlayTest, FlagOnlyOverlayKeepsOrderAndDuplicates) {
  std::vector<MessageRecord> messages{record("B", "2"), record("A", "1"), record("B", "2")};
  apply_pending_operations_to_messages(messages, {set_flags("B", "2", {}, true)});
  EXPECT_EQ(shown(messages), (std::vector<std::string>{"B/2:32", "A/1:0", "B/2:32"}));
}

// The result stops at 0 and at the largest value instead of wrapping: 1 - 5 gives 0, and the
// maximum less one plus 5 gives the maximum. The smallest int64 has no positive counterpart in its
// own type, so negating it there would overflow; both of its cases need the size of the delta
// taken as unsigned.
TEST(OverlayTest, UnsignedDelta) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::tuple<uint64_t, int64_t, uint64_t> cases[] = {
      {5, 2, 7}, {5, -2, 3}, {0, -1, 0}, {1, -5, 0}, {kMax - 1, 5, kMax}, {kMax, kMin, kMax + kMin}, {3, kMin, 0},
  };
  for (const auto& [value, delta, result] : cases) EXPECT_EQ(apply_unsigned_delta(value, delta), result) << value;
}

// The value true means unseen, and each pair is the total followed by the unseen. A has two
// entries of which one is true, giving 2 and 1.
TEST(OverlayTest, MailboxMessageCounts) {
  UnseenState state{{{"A", "1"}, true}, {{"A", "2"}, false}, {{"B", "1"}, true}};
  const MailboxCounts counts = mailbox_message_counts(state);
  EXPECT_EQ(counts.at("A"), (std::pair<uint64_t, uint64_t>{2, 1}));
  EXPECT_EQ(counts.at("B"), (std::pair<uint64_t, uint64_t>{1, 1}));
}

// The count overlay on a real database, through list_mailboxes.
class MailboxCountOverlayTest : public testing::MailStoreTest {
 protected:
  // Runs the base set-up before touching the store. Mailboxes are stored ahead of the messages
  // that refer to them by hash.
  void SetUp() override {
    MailStoreTest::SetUp();
    // Server counts: INBOX 10 messages / 4 unseen, Archive 5 / 0, Sent 0 / 0.
    ASSERT_TRUE(
        store_.cache().upsert_mailboxes({mailbox("a", "100", "INBOX", 10, 4), mailbox("a", "200", "Archive", 5, 0),
                                         mailbox("a", "300", "Sent", 0, 0)}));
    // Only two of INBOX's ten messages are cached, one unseen and one seen. Expected counts thus
    // start from the server's 10 and 4 and move by what the operations change; counting the cached
    // rows would give 2 and 1.
    MessageRecord unseen = message("a", "100", "1", "m1@x");
    MessageRecord seen = message("a", "100", "2", "m2@x");
    seen.flags = kFlagSeen;
    store(unseen);
    store(seen);
    MessageRecord archived = message("a", "200", "2", "m2@x");  // the seen message, also in Archive
    archived.flags = kFlagSeen;
    store(archived);
  }

  // (path, total, unseen) of every mailbox, in listing order.
  std::vector<std::tuple<std::string, uint64_t, uint64_t>> counts() {
    auto mailboxes = store_.list_mailboxes("a");
    EXPECT_TRUE(mailboxes) << mailboxes.error().chain_text();
    std::vector<std::tuple<std::string, uint64_t, uint64_t>> out;
    // A failed listing yields an empty list here, so the caller's comparison fails too instead of
    // reading a missing value.
    for (const auto& m : mailboxes.value_or(std::vector<MailboxRecord>{})) out.emplace_back(m.path, m.total, m.unseen);
    return out;
  }

  // Takes the result of an enqueue so that a failure names its cause. The assertion returns only
  // from this helper, and the count check of the case still runs.
  void mark(const Result<PendingOperation>& queued) { ASSERT_TRUE(queued) << queued.error().chain_text(); }

  // Marks every operation as failed, which takes it out of the overlay without touching the cached
  // messages or the server's counts.
  void finish_all() {
    auto connection = open();
    ASSERT_TRUE(connection.execute("UPDATE pending_operations SET status = 'failed'"));
  }

  using Counts = std::vector<std::tuple<std::string, uint64_t, uint64_t>>;
};

TEST_F(MailboxCountOverlayTest, CountsFollowQueuedOperations) {
  // The enqueue step is a closure because it must run when its case is reached, not while the
  // table is being built.
  struct Case {
    std::string name;
    std::function<void()> enqueue;
    Counts counts;
  };
  const std::vector<Case> cases = {
      {"nothing queued", [] {}, {{"Archive", 5, 0}, {"INBOX", 10, 4}, {"Sent", 0, 0}}},
      {"move unseen",
       [&] { mark(store_.changes().enqueue_move_operation("a", "100", "Sent", "1")); },
       {{"Archive", 5, 0}, {"INBOX", 9, 3}, {"Sent", 1, 1}}},
      {"move seen",
       [&] { mark(store_.changes().enqueue_move_operation("a", "100", "Sent", "2")); },
       {{"Archive", 5, 0}, {"INBOX", 9, 4}, {"Sent", 1, 0}}},
      {"copy unseen",
       [&] { mark(store_.changes().enqueue_copy_operation("a", "100", "Sent", "1")); },
       {{"Archive", 5, 0}, {"INBOX", 10, 4}, {"Sent", 1, 1}}},
      {"copy beside an existing copy of the same key",
       [&] { mark(store_.changes().enqueue_copy_operation("a", "100", "Archive", "2")); },
       {{"Archive", 6, 0}, {"INBOX", 10, 4}, {"Sent", 0, 0}}},
      {"copy and move of one message into one folder",
       [&] {
         // The copy adds an unseen message to Sent, and the move takes the original out of INBOX
         // and adds a second. INBOX goes from 10 and 4 to 9 and 3, and Sent reaches 2 and 2, so
         // the two arrivals are not merged into one.
         mark(store_.changes().enqueue_copy_operation("a", "100", "Sent", "1"));
         mark(store_.changes().enqueue_move_operation("a", "100", "Sent", "1"));
       },
       {{"Archive", 5, 0}, {"INBOX", 9, 3}, {"Sent", 2, 2}}},
      {"delete unseen",
       [&] { mark(store_.changes().enqueue_delete_operation("a", "100", "1")); },
       {{"Archive", 5, 0}, {"INBOX", 9, 3}, {"Sent", 0, 0}}},
      {"mark seen",
       [&] { mark(store_.changes().enqueue_set_flags_operation("a", "100", "1", true, std::nullopt)); },
       {{"Archive", 5, 0}, {"INBOX", 10, 3}, {"Sent", 0, 0}}},
      {"flagged only",
       [&] { mark(store_.changes().enqueue_set_flags_operation("a", "100", "1", std::nullopt, true)); },
       {{"Archive", 5, 0}, {"INBOX", 10, 4}, {"Sent", 0, 0}}},
      {"mark unseen",
       [&] { mark(store_.changes().enqueue_set_flags_operation("a", "200", "2", false, std::nullopt)); },
       {{"Archive", 5, 1}, {"INBOX", 10, 4}, {"Sent", 0, 0}}},
      {"move then mark seen on the row of the old place, which leads to the moved message",
       [&] {
         mark(store_.changes().enqueue_move_operation("a", "100", "Sent", "1"));
         // Still names INBOX, where the message no longer is. The change reaches the moved
         // message, so Sent goes from 1 unseen to 0 while INBOX stays at 9 and 3. The list overlay
         // given such an operation directly, in the table above, leaves the moved copy alone.
         mark(store_.changes().enqueue_set_flags_operation("a", "100", "1", true, std::nullopt));
       },
       {{"Archive", 5, 0}, {"INBOX", 9, 3}, {"Sent", 1, 0}}},
  };
  for (const auto& c : cases) {
    c.enqueue();
    EXPECT_EQ(counts(), c.counts) << c.name;
    finish_all();  // failed operations no longer count
    // Back at the server's counts, which proves the reset and gives the next case the same start.
    EXPECT_EQ(counts(), (Counts{{"Archive", 5, 0}, {"INBOX", 10, 4}, {"Sent", 0, 0}})) << c.name;
  }
}

// The server reports an empty INBOX while the cache still holds its messages. Deleting one takes 1
// from both the total and the unseen, and each must stay at 0 rather than wrap to a huge unsigned
// number.
TEST_F(MailboxCountOverlayTest, CountsNeverGoBelowZero) {
  ASSERT_TRUE(store_.cache().upsert_mailboxes({mailbox("a", "100", "INBOX", 0, 0)}));
  mark(store_.changes().enqueue_delete_operation("a", "100", "1"));
  EXPECT_EQ(counts(), (Counts{{"Archive", 5, 0}, {"INBOX", 0, 0}, {"Sent", 0, 0}}));
}

// The row goes straight into the table with an envelope hash that no cached message has. Neither
// side of the move is counted: INBOX loses nothing and Sent gains nothing.
TEST_F(MailboxCountOverlayTest, OperationOnAnUncachedMessageChangesNothing) {
  auto connection = open();
  ASSERT_TRUE(connection.execute(
      "INSERT INTO pending_operations (id, account_id, kind, status, source_mailbox_hash, destination_mailbox, "
      "destination_mailbox_hash, envelope_hash, max_attempts, created_at, updated_at, next_attempt_at) "
      "VALUES ('x', 'a', 'move_message', 'queued', '100', 'Sent', '300', '77', 3, 0, 0, 0)"));
  EXPECT_EQ(counts(), (Counts{{"Archive", 5, 0}, {"INBOX", 10, 4}, {"Sent", 0, 0}}));
}

// An account that has no mailboxes gives a successful empty list, not an error.
TEST_F(MailboxCountOverlayTest, AccountWithoutMailboxesListsNothing) {
  auto mailboxes = store_.list_mailboxes("nobody");
  ASSERT_TRUE(mailboxes);
  EXPECT_TRUE(mailboxes->empty());
}

}  // namespace
}  // namespace wrenbox_core::mail_store
