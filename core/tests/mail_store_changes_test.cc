/*
 * Drives flag changes, moves, copies and deletes through the mail store's cache and checks by
 * direct SQL that the message rows, mailbox counters, full-text index and raw files still agree.
 * The later part adds the queue of pending operations: a move or copy gives the message a new key,
 * and queued changes that named the waiting copy must be rewritten to it. Those tests insert queue
 * rows, play the server by calling the cache with the new key, then read the rows back. Status
 * matters there, since an operation is set to running before its cache call and to succeeded after
 * it.
 */
#include <tuple>

#include "support/mail_store_fixture.h"

namespace wrenbox_core::mail_store::testing {
namespace {

class MailStoreChangesTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // The counters are the values given here, not a count of the stored rows: INBOX says 10/4
    // although two messages are stored below. Expected values in the tests are therefore steps
    // from 10/4 and 5/1.
    ASSERT_TRUE(
        store_.cache().upsert_mailboxes({mailbox("work", "1", "INBOX", 10, 4), mailbox("work", "2", "Archive", 5, 1)}));
    // Message 10 carries a second flag besides seen, so a change that overwrote the whole flag
    // word instead of single bits would show up.
    auto seen = message("work", "1", "10", "seen@x");
    seen.flags = kFlagSeen | kFlagReplied;
    store(seen);
    store(message("work", "1", "11", "unseen@x"));
  }

  // "total/unseen" of a mailbox.
  std::string counters(std::string_view hash) const {
    // Joining both numbers into one string lets a single comparison cover them, for example "10/4"
    // for INBOX at the start.
    return text("SELECT total || '/' || unseen FROM mailboxes WHERE hash = '" + std::string(hash) + "'");
  }
  int64_t flags_of(std::string_view mailbox_hash, std::string_view envelope) const {
    return scalar("SELECT flags FROM messages WHERE mailbox_hash = '" + std::string(mailbox_hash) +
                  "' AND envelope_hash = '" + std::string(envelope) + "'");
  }
  int64_t fts_hits(std::string_view mailbox_hash, std::string_view word) const {
    // The index row and its message are paired by rowid, so a hit counts only while that pairing
    // holds and the message row names the given mailbox. An index row left behind by a move or
    // delete is not counted here, which is why tests also count message_fts as a whole.
    return scalar("SELECT COUNT(*) FROM message_fts JOIN messages ON messages.rowid = message_fts.rowid "
                  "WHERE message_fts MATCH '" + std::string(word) + "' AND messages.mailbox_hash = '" +
                  std::string(mailbox_hash) + "'");
  }
};

TEST_F(MailStoreChangesTest, FlagChangesMoveTheUnseenCounter) {
  struct Case {
    const char* name;
    std::string envelope;
    FlagChanges changes;
    int64_t flags;
    std::string counters;
  };
  const std::optional<bool> absent;
  // The cases share one store and run in order, each starting from the flags and counters the one
  // before left. Setting seen on 11 takes unseen from 4 to 3; setting it on 10, which has it
  // already, leaves 3; clearing it on 10 gives 4 again and drops the flagged bit set one case
  // earlier.
  const Case cases[] = {
      {"seen set on unseen", "11", {true, absent}, kFlagSeen, "10/3"},
      {"seen set on seen", "10", {true, absent}, kFlagSeen | kFlagReplied, "10/3"},
      {"flagged set leaves seen", "10", {absent, true}, kFlagSeen | kFlagReplied | kFlagFlagged, "10/3"},
      {"seen cleared", "10", {false, false}, kFlagReplied, "10/4"},
      {"nothing asked", "10", {absent, absent}, kFlagReplied, "10/4"},
  };
  for (const auto& c : cases) {
    auto connection = open();
    // Puts the time stamp back to 1 so that the last check proves this very call wrote the row,
    // even in the case that asks for no change.
    ASSERT_TRUE(connection.execute("UPDATE messages SET updated_at = 1"));
    ASSERT_TRUE(store_.cache().update_flags("work", "1", c.envelope, c.changes)) << c.name;
    EXPECT_EQ(flags_of("1", c.envelope), c.flags) << c.name;
    EXPECT_EQ(counters("1"), c.counters) << c.name;
    EXPECT_GT(scalar("SELECT updated_at FROM messages WHERE envelope_hash = '" + c.envelope + "'"), 1) << c.name;
  }
}

TEST_F(MailStoreChangesTest, CountersNeverGoBelowZero) {
  auto connection = open();
  // Zero counters with messages still stored stand for a mailbox row that disagrees with the
  // cache. Marking 11 seen would take unseen to -1 and deleting it would take total to -1; both
  // must stop at 0.
  ASSERT_TRUE(connection.execute("UPDATE mailboxes SET total = 0, unseen = 0"));
  ASSERT_TRUE(store_.cache().update_flags("work", "1", "11", {true, std::nullopt}));
  EXPECT_EQ(counters("1"), "0/0");
  ASSERT_TRUE(store_.cache().delete_cached_message("work", "1", "11"));
  EXPECT_EQ(counters("1"), "0/0");
}

TEST_F(MailStoreChangesTest, MovingAnUnseenMessage) {
  // A move changes the mailbox of the row but not its raw file, so the path noted here must come
  // back unchanged.
  const std::string raw_before = text("SELECT raw_path FROM messages WHERE envelope_hash = '11'");
  ASSERT_TRUE(store_.cache().move_cached_message("work", "1", "11", "2"));
  // The message is unseen, so both numbers move with it: 10/4 loses one of each and 5/1 gains one
  // of each.
  EXPECT_EQ(counters("1"), "9/3");
  EXPECT_EQ(counters("2"), "6/2");
  EXPECT_EQ(text("SELECT mailbox_hash || ' ' || raw_path FROM messages WHERE envelope_hash = '11'"),
            "2 " + raw_before);
  EXPECT_EQ(fts_hits("2", "unseen"), 1);
  EXPECT_EQ(fts_hits("1", "unseen"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_fts"), 2);
  expect_fulltext_index_matches_messages();
}

TEST_F(MailStoreChangesTest, MovingIntoAMailboxThatHoldsTheEnvelopeDropsTheSource) {
  // The copy puts the same envelope into Archive first and raises it from 5/1 to 6/2. The move
  // that follows finds the place taken, so it removes the source row and lowers INBOX to 9/3, but
  // must not count the message in Archive a second time.
  ASSERT_TRUE(store_.cache().copy_cached_message("work", "1", "11", "2"));
  EXPECT_EQ(counters("2"), "6/2");
  ASSERT_TRUE(store_.cache().move_cached_message("work", "1", "11", "2"));
  EXPECT_EQ(counters("1"), "9/3");
  EXPECT_EQ(counters("2"), "6/2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE envelope_hash = '11'"), 1);
  EXPECT_EQ(fts_hits("2", "unseen"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_fts"), 2);
  expect_fulltext_index_matches_messages();
}

// The server gives a moved or copied message a new UID, so its row in the destination
// gets the hash of that place; changes still to be made on the waiting copy the move or
// copy made (under its own key) follow it, those on the source's own message stay, and
// so do those on a waiting copy of another move, until that one runs.
TEST_F(MailStoreChangesTest, MovedAndCopiedRowsNameTheirNewPlaceAndOpenChangesFollowThem) {
  auto connection = open();
  // Every row has its own role: `w11` and `w10` are the keys of the copies that the two running
  // operations make, while `w-on` belongs to `onwards`, which has not run. Rows without a copy key
  // make no copy.
  for (const auto& [id, kind, status, source, destination, envelope, copy_key] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string, std::string,
                              std::optional<std::string>>>{
           {"archive", "move_message", "running", "1", "2", "11", "w11"},
           {"copy", "copy_message", "running", "1", "2", "10", "w10"},
           {"in-destination", "set_flags", "queued", "2", "", "w11", {}},
           {"onwards", "move_message", "queued", "2", "3", "w11", "w-on"},
           {"further-on", "set_flags", "failed", "3", "", "w-on", {}},
           {"on-source", "set_flags", "queued", "1", "", "11", {}},
           {"done", "set_flags", "succeeded", "2", "", "w11", {}},
           {"copy-source", "set_flags", "queued", "1", "", "10", {}},
           {"copy-destination", "set_flags", "queued", "2", "", "w10", {}}}) {
    ASSERT_TRUE(connection.run(
        "INSERT INTO pending_operations (id, account_id, kind, status, source_mailbox_hash, destination_mailbox, "
        "destination_mailbox_hash, envelope_hash, copy_key, max_attempts, created_at, updated_at, next_attempt_at) "
        "VALUES (?1, 'work', ?2, ?3, ?4, ?5, ?5, ?6, ?7, 3, 1, 1, 1)",
        id, kind, status, source, destination, envelope, copy_key));
  }
  // The last argument is the key the server gave in the destination: 11 becomes 21 here, and the
  // copy of 10 becomes 20 below.
  ASSERT_TRUE(store_.cache().move_cached_message("work", "1", "11", "2", "21"));
  ASSERT_TRUE(store_.cache().copy_cached_message("work", "1", "10", "2", "20"));
  // The inner query sorts before group_concat joins the rows, which gives the fixed order the
  // expected string relies on; the two checks like it below do the same.
  EXPECT_EQ(text("SELECT group_concat(mailbox_hash || '/' || envelope_hash, ' ') FROM "
                 "(SELECT * FROM messages ORDER BY mailbox_hash, envelope_hash)"),
            "1/10 2/20 2/21");
  EXPECT_EQ(counters("1"), "9/3");
  // From 5/1, the moved unseen message gives 6/2 and the copied seen one adds to the total alone,
  // giving 7/2.
  EXPECT_EQ(counters("2"), "7/2");
  EXPECT_EQ(fts_hits("2", "unseen"), 1);
  EXPECT_EQ(text("SELECT group_concat(envelope_hash, ' ') FROM (SELECT envelope_hash FROM message_fts "
                 "ORDER BY envelope_hash)"),
            "10 20 21");
  // Open changes on `w11` now name 21 and the one on `w10` names 20. `done` keeps `w11` because it
  // has already succeeded, `further-on` waits for `onwards`, and changes on 11 and 10 in INBOX
  // keep their keys, including the running operations themselves.
  EXPECT_EQ(text("SELECT group_concat(id || '=' || source_mailbox_hash || '/' || envelope_hash, ' ') FROM "
                 "(SELECT * FROM pending_operations ORDER BY id)"),
            "archive=1/11 copy=1/10 copy-destination=2/20 copy-source=1/10 done=2/w11 further-on=3/w-on "
            "in-destination=2/21 on-source=1/11 onwards=2/21");
}

// A queue of changes of message 11 (in INBOX, 1; Archive is 2, Later 3), each on the
// copy a row of the lists named (a waiting copy by the key its copy or move gave it), and
// the changes the server then makes in queue order, each move or copy giving the message a
// new key. A change follows only the move or copy that made the copy it names. Afterwards
// a change made on a key the lists gave before those ran reaches the message where the
// user's own changes took it, or is refused where nothing leads to a message any more.
struct QueuedChange {
  const char* id;
  const char* kind;
  const char* source;
  const char* destination = "";
  // By default a change names the message's original key in INBOX, not a waiting copy.
  const char* key = "11";
  const char* copy_key = nullptr;  // of a copy or move
};
// Entries are looked up by id and played in list order. A queued change that is not listed stays
// queued, and its key in the result shows whether it was rewritten.
struct Done {
  const char* id;  // the queued change the server made
  const char* placed_as = "";  // of a move or copy
};
// With both results left empty the change must be refused, as with key 11 in mailbox 3, a pair no
// list ever gave.
struct LateChange {
  const char* mailbox;  // where a row of the lists named the message
  const char* key;      // under this key
  const char* reaches_mailbox = "";  // where the change is queued; empty: refused
  const char* reaches = "";
};
struct FollowCase {
  const char* name;
  std::vector<QueuedChange> queue;
  std::vector<Done> done;
  const char* keys;  // "id=envelope hash" of every change after those were made, in queue order
  std::vector<LateChange> late;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FollowCase; a failing case is then printed by its name instead of as raw bytes.
void PrintTo(const FollowCase& c, std::ostream* os) { *os << c.name; }

class QueuedChangesFollowTest : public MailStoreTest, public ::testing::WithParamInterface<FollowCase> {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // Mailbox 3 has to exist here because message rows refer to their mailbox by a foreign key; a
    // move into an unknown one fails.
    ASSERT_TRUE(store_.cache().upsert_mailboxes(
        {mailbox("work", "1", "INBOX", 1, 1), mailbox("work", "2", "Archive"), mailbox("work", "3", "Later")}));
    store(message("work", "1", "11", "x@example.org"));
  }

  // Writes the status straight into the row, so a case decides itself which change runs next
  // instead of claiming one from the queue.
  void set_status(const std::string& id, std::string_view status) {
    auto connection = open();
    ASSERT_TRUE(connection.run("UPDATE pending_operations SET status = ?2 WHERE id = ?1", id, status));
  }
};

TEST_P(QueuedChangesFollowTest, AChangeFollowsOnlyTheMoveOrCopyThatMadeTheCopyItNames) {
  const FollowCase& c = GetParam();
  {
    auto connection = open();
    for (const auto& change : c.queue) {
      // Rows go in by list order, and the later check sorts by rowid to get that order back. The
      // CASE has no ELSE, so `seen` is NULL for anything but set_flags.
      ASSERT_TRUE(connection.run(
          "INSERT INTO pending_operations (id, account_id, kind, status, source_mailbox_hash, destination_mailbox, "
          "destination_mailbox_hash, envelope_hash, copy_key, seen, max_attempts, created_at, updated_at, "
          "next_attempt_at) VALUES (?1, 'work', ?2, 'queued', ?3, ?4, ?4, ?5, ?6, "
          "CASE WHEN ?2 = 'set_flags' THEN 1 END, 3, 1, 1, 1)",
          change.id, change.kind, change.source, change.destination, change.key,
          change.copy_key ? std::optional<std::string>(change.copy_key) : std::nullopt));
    }
  }
  for (const auto& made : c.done) {
    // Read again for each step, since an earlier move may have rewritten the key. In the first
    // case `onwards` was queued on `a`, but once `archive` has run its row says 21, and 21 is what
    // must be moved.
    auto operation = find_pending_operation(store_, made.id);
    ASSERT_TRUE(operation) << made.id;
    set_status(made.id, "running");
    // Moves and copies share one call and differ in this flag; the pair passed with it is the
    // current key and the key the server gives. A delete needs neither.
    const bool move = operation->kind == PendingOperationKind::move_message;
    auto done = operation->kind == PendingOperationKind::delete_message
                    ? store_.cache().delete_cached_message("work", operation->source_mailbox_hash,
                                                           operation->envelope_hash)
                    : store_.cache().transfer_cached_messages("work", operation->source_mailbox_hash,
                                                              operation->destination_mailbox_hash,
                                                              {{operation->envelope_hash, made.placed_as}}, move);
    ASSERT_TRUE(done) << made.id << ": " << done.error().chain_text();
    set_status(made.id, "succeeded");
  }
  EXPECT_EQ(text("SELECT group_concat(id || '=' || envelope_hash, ' ') FROM "
                 "(SELECT id, envelope_hash FROM pending_operations ORDER BY rowid)"),
            c.keys);
  for (const auto& late : c.late) {
    SCOPED_TRACE(std::string(late.mailbox) + "/" + late.key);
    auto queued = store_.changes().enqueue_set_flags_operation("work", late.mailbox, late.key, std::nullopt, true);
    // An empty key marks a refusal. The error must repeat the mailbox and key the caller gave, not
    // some place reached while following them.
    if (*late.reaches == '\0') {
      ASSERT_FALSE(queued) << queued->envelope_hash;
      EXPECT_EQ(queued.error().kind(), Error::Kind::kNotFound);
      EXPECT_EQ(queued.error().message(), "No message `" + std::string(late.key) + "` in mailbox `" +
                                              std::string(late.mailbox) + "` for account `work`");
    } else {
      ASSERT_TRUE(queued) << queued.error().chain_text();
      EXPECT_EQ(queued->envelope_hash, late.reaches);
      EXPECT_EQ(queued->source_mailbox_hash, late.reaches_mailbox);
    }
  }
}

// In the first case `archive` turns `a` into 21 for `star` and `onwards`; `onwards` then places
// the message as 31, which rewrites `read` from `o`, while `star` keeps 21 because it named the
// source of that move. A late change on 1/11 is led through 2/21 to 3/31. Where a delete ended the
// chain, as in the second case, `a` and 11 are refused, yet `c` still reaches the separate copy
// 31. The names become test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Queues, QueuedChangesFollowTest,
    ::testing::Values(
        FollowCase{"ArchivedThenStarredAndMovedOn",
                   {{"archive", "move_message", "1", "2", "11", "a"},
                    {"star", "set_flags", "2", "", "a"},
                    {"onwards", "move_message", "2", "3", "a", "o"},
                    {"read", "set_flags", "3", "", "o"}},
                   {{"archive", "21"}, {"onwards", "31"}},
                   "archive=11 star=21 onwards=21 read=31",
                   {{"3", "o", "3", "31"}, {"2", "a", "3", "31"}, {"1", "11", "3", "31"}, {"3", "11"}}},
        FollowCase{"CopiedToLaterThenArchivedThenDeletedAndStarredInArchive",
                   {{"copy", "copy_message", "1", "3", "11", "c"},
                    {"archive", "move_message", "1", "2", "11", "a"},
                    {"star", "set_flags", "2", "", "a"},
                    {"delete", "delete_message", "2", "", "a"},
                    {"star-later", "set_flags", "3", "", "c"}},
                   {{"copy", "31"}, {"archive", "21"}, {"delete"}},
                   "copy=11 archive=11 star=21 delete=21 star-later=31",
                   {{"3", "c", "3", "31"}, {"2", "a"}, {"1", "11"}}},
        FollowCase{"ArchivedThenMovedBackThenDeletedInInbox",
                   {{"archive", "move_message", "1", "2", "11", "a"},
                    {"back", "move_message", "2", "1", "a", "b"},
                    {"delete", "delete_message", "1", "", "b"}},
                   {{"archive", "21"}, {"back", "12"}},
                   "archive=11 back=21 delete=12",
                   {{"1", "b", "1", "12"}, {"2", "a", "1", "12"}, {"1", "11", "1", "12"}}},
        FollowCase{"ArchivedThenMovedBackThenStarredInInbox",
                   {{"archive", "move_message", "1", "2", "11", "a"},
                    {"back", "move_message", "2", "1", "a", "b"},
                    {"star", "set_flags", "1", "", "b"}},
                   {{"archive", "21"}, {"back", "12"}},
                   "archive=11 back=21 star=12",
                   {{"1", "b", "1", "12"}, {"2", "21", "1", "12"}}},
        FollowCase{"ChangesOfTheSourcesOwnMessageStay",
                   {{"before", "set_flags", "1"},
                    {"copy", "copy_message", "1", "3", "11", "c"},
                    {"after", "set_flags", "1"}},
                   {{"copy", "31"}},
                   "before=11 copy=11 after=11",
                   {{"1", "11", "1", "11"}, {"3", "c", "3", "31"}}},
        FollowCase{"ADeletedCopyIsNotReachedByItsOldKey",
                   {{"archive", "move_message", "1", "2", "11", "a"}, {"delete", "delete_message", "2", "", "a"}},
                   {{"archive", "21"}, {"delete"}},
                   "archive=11 delete=21",
                   {{"2", "a"}, {"1", "11"}}}),
    [](const ::testing::TestParamInfo<FollowCase>& info) { return std::string(info.param.name); });

// A row the lists gave while the move waited names the message by the waiting copy's key
// in Archive, and a row listed before by its key in INBOX; once the move ran a change made
// on either is queued under the message's key in Archive, as long as Archive keeps the
// numbering that key is a UID of.
TEST_F(MailStoreChangesTest, AKeyListedBeforeAMoveRanLeadsToTheMessageUntilItsFolderIsNumberedAfresh) {
  auto connection = open();
  // The numbering is on record before the move runs, so the new key 21 can be tied to value 5.
  ASSERT_TRUE(connection.execute("INSERT INTO mailbox_uidvalidity (account_id, mailbox_hash, uidvalidity) "
                                 "VALUES ('work', '2', 5)"));
  auto archived = store_.changes().enqueue_move_operation("work", "1", "Archive", "11");
  ASSERT_TRUE(archived) << archived.error().chain_text();
  // The store makes up this key when it queues the move. It must differ from 11, or a change on
  // the waiting copy could not be told from one on the source message.
  const std::string waiting = archived->copy_key;
  ASSERT_FALSE(waiting.empty());
  EXPECT_NE(waiting, "11");
  ASSERT_TRUE(connection.run("UPDATE pending_operations SET status = 'running' WHERE id = ?1", archived->id));
  ASSERT_TRUE(store_.cache().move_cached_message("work", "1", "11", "2", "21"));
  ASSERT_TRUE(connection.run("UPDATE pending_operations SET status = 'succeeded' WHERE id = ?1", archived->id));
  for (const auto& [mailbox, key] : std::vector<std::pair<std::string, std::string>>{{"2", waiting}, {"1", "11"}}) {
    auto starred = store_.changes().enqueue_set_flags_operation("work", mailbox, key, std::nullopt, true);
    ASSERT_TRUE(starred) << starred.error().chain_text();
    EXPECT_EQ(starred->source_mailbox_hash, "2");
    EXPECT_EQ(starred->envelope_hash, "21");
    // The queued change carries the numbering its key belongs to, here Archive's 5.
    EXPECT_EQ(starred->addressed.uidvalidity, 5u);
  }

  // Message 21 is still in the cache, so the changed numbering alone must cause the refusal: under
  // 6 the same UID may name another message.
  ASSERT_TRUE(connection.execute("UPDATE mailbox_uidvalidity SET uidvalidity = 6 WHERE mailbox_hash = '2'"));
  auto renumbered = store_.changes().enqueue_set_flags_operation("work", "2", waiting, std::nullopt, true);
  ASSERT_FALSE(renumbered) << renumbered->envelope_hash;
  EXPECT_EQ(renumbered.error().message(), "No message `" + waiting + "` in mailbox `2` for account `work`");
}

TEST_F(MailStoreChangesTest, CopyingTwiceChangesNothingTheSecondTime) {
  ASSERT_TRUE(store_.cache().copy_cached_message("work", "1", "10", "2"));
  EXPECT_EQ(counters("2"), "6/1");  // a seen message adds no unseen
  EXPECT_EQ(fts_hits("2", "seen"), 1);
  // The envelope is already in Archive, so the repeat succeeds without adding a row or counting
  // again: 6/1 stays 6/1.
  ASSERT_TRUE(store_.cache().copy_cached_message("work", "1", "10", "2"));
  EXPECT_EQ(counters("2"), "6/1");
  EXPECT_EQ(counters("1"), "10/4");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE envelope_hash = '10'"), 2);
}

TEST_F(MailStoreChangesTest, CopyThenDeleteBothRemovesTheRawFileOnlyAtTheEnd) {
  // Both rows share this one raw file. Deleting the INBOX row must leave it for the Archive row,
  // and it goes with the last row that uses it.
  const std::filesystem::path raw = text("SELECT raw_path FROM messages WHERE envelope_hash = '11'");
  ASSERT_TRUE(store_.cache().copy_cached_message("work", "1", "11", "2"));
  ASSERT_TRUE(store_.cache().delete_cached_message("work", "1", "11"));
  EXPECT_TRUE(std::filesystem::exists(raw));
  EXPECT_EQ(counters("1"), "9/3");
  ASSERT_TRUE(store_.cache().delete_cached_message("work", "2", "11"));
  EXPECT_FALSE(std::filesystem::exists(raw));
  // The copy had raised Archive from 5/1 to 6/2, and the delete takes it back.
  EXPECT_EQ(counters("2"), "5/1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_fts"), 1);
  expect_fulltext_index_matches_messages();
}

TEST_F(MailStoreChangesTest, MissingMessagesAndMailboxesChangeNothing) {
  const std::string expected = "No message `99` for account `work`";
  EXPECT_EQ(store_.cache().update_flags("work", "1", "99", {true, std::nullopt}).error().message(), expected);
  EXPECT_EQ(store_.cache().move_cached_message("work", "1", "99", "2").error().message(), expected);
  EXPECT_EQ(store_.cache().copy_cached_message("work", "1", "99", "2").error().message(), expected);
  EXPECT_EQ(store_.cache().delete_cached_message("work", "1", "99").error().message(), expected);
  // Message 10 exists under `work`, so this shows that the lookup is bound to the account as well.
  EXPECT_EQ(store_.cache().delete_cached_message("home", "1", "10").error().message(),
            "No message `10` for account `home`");

  // This fixture has no mailbox 3, so the message is found but the write breaks the foreign key.
  // The checks below show that a failed move or copy leaves no partial work: INBOX stays at 10/4
  // and not 9/3, and the index still finds message 11.
  auto moved = store_.cache().move_cached_message("work", "1", "11", "3");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "FOREIGN KEY constraint failed");
  auto copied = store_.cache().copy_cached_message("work", "1", "11", "3");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "FOREIGN KEY constraint failed");

  EXPECT_EQ(counters("1"), "10/4");
  EXPECT_EQ(counters("2"), "5/1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE mailbox_hash = '1'"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_fts"), 2);
  expect_fulltext_index_matches_messages();
  EXPECT_EQ(fts_hits("1", "unseen"), 1);
}

TEST(FlagChangesTest, OnlySeenAndFlaggedChange) {
  const uint32_t all_others = kFlagPassed | kFlagReplied | kFlagTrashed | kFlagDraft;
  EXPECT_EQ(apply_flag_changes(all_others, {true, true}), all_others | kFlagSeen | kFlagFlagged);
  // Starts with all 32 bits set, so bits without a named flag must survive too; just seen and
  // flagged are cleared.
  EXPECT_EQ(apply_flag_changes(0xffffffffu, {false, false}), 0xffffffffu & ~(kFlagSeen | kFlagFlagged));
  // Two absent values mean no request, which differs from false: the seen bit stays.
  EXPECT_EQ(apply_flag_changes(kFlagSeen, {}), kFlagSeen);
}

}  // namespace
}  // namespace wrenbox_core::mail_store::testing
