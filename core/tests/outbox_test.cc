/*
 * Drives a mail store's outbox against a real database, from queueing a raw message through
 * claiming, failing, sending, setting aside and removing it. Tests change rows through the outbox
 * calls and mostly read them back through the listing, so a check covers the write as well as the
 * conversion on reading. A second connection to the same database sets creation times, plants
 * values that do not convert and inserts rows in bulk. A row's status decides whether it can be
 * claimed, removed or set aside, while marking it sent or failed ignores the status. Rows of one
 * test share one table, so calls that answer with a count depend on what earlier steps left there.
 */
#include <gtest/gtest.h>

#include "support/mail_store_fixture.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/mail_store/mail_store.h"

namespace wrenbox_core::mail_store {
namespace {

// Helpers shared by the outbox tests. They report failures through gtest and do not throw by
// themselves, so a test goes on after a failed helper unless it asserts on the outcome.
class OutboxTest : public testing::MailStoreTest {
 protected:
  // Queues without a sender, as a row that does not know whom it was written under; the sender
  // test relies on that. A failure is reported here and gives an empty id, which then matches no
  // row.
  std::string enqueue(const std::string& account, const std::string& raw = "Subject: x\r\n\r\nbody\r\n") {
    auto id = store_.outbox().enqueue_raw_message(account, std::nullopt, raw);
    EXPECT_TRUE(id) << id.error().chain_text();
    return id.value_or("");
  }

  // Finds a row by reading the listing with sent rows included, so it works in every state. The
  // listing stops at 500 rows, newest first, so an old row behind 500 newer ones would be reported
  // as missing.
  OutboxMessage row(const std::string& id) {
    auto rows = store_.outbox().list_outbox(std::nullopt, true, 500);
    EXPECT_TRUE(rows);
    for (const auto& message : rows.value()) {
      if (message.id == id) return message;
    }
    ADD_FAILURE() << "no outbox row " << id;
    return {};
  }

  // Gives a row a fixed age, because rows queued in quick succession could carry the same time and
  // leave their order open. A failed assertion leaves only this helper, not the test that called
  // it.
  void set_created(const std::string& id, int64_t created_at) {
    auto connection = open();
    ASSERT_TRUE(connection.run("UPDATE outbox SET created_at = ?2 WHERE id = ?1", id, created_at));
  }

  // Reduces a listing to its ids in the order given, so that one comparison checks both which rows
  // are there and how they are sorted.
  static std::vector<std::string> ids(const Result<std::vector<OutboxMessage>>& rows) {
    std::vector<std::string> out;
    for (const auto& message : rows.value()) out.push_back(message.id);
    return out;
  }
};

TEST_F(OutboxTest, NewRowIsQueuedAndLogged) {
  logging::LogCapture capture;
  const std::string id = enqueue("work", "From: me\r\n\r\nhi\r\n");
  // The length is asserted before the characters are indexed, since a failed enqueue gives an
  // empty string. The checks together describe the text form of a version 4 UUID: 36 characters,
  // four dashes, and the version digit at index 14.
  ASSERT_EQ(id.size(), 36u);
  for (size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[dash], '-');
  EXPECT_EQ(id[14], '4');
  const OutboxMessage message = row(id);
  EXPECT_EQ(message.account_id, "work");
  EXPECT_EQ(message.raw_message, "From: me\r\n\r\nhi\r\n");
  EXPECT_EQ(message.status, "queued");
  EXPECT_EQ(message.attempts, 0u);
  EXPECT_EQ(message.last_error, std::nullopt);
  EXPECT_EQ(message.created_at, message.updated_at);
  EXPECT_EQ(message.sent_at, std::nullopt);
  EXPECT_TRUE(capture.contains("Queued outgoing message id=" + id + " account=work", "outbox"));
}

// Both kinds of mark add one attempt, whatever the row's status: two failures, one success and a
// late failure make 1, 2, 3 and 4.
TEST_F(OutboxTest, TransitionsCountEveryAttempt) {
  const std::string id = enqueue("work");
  ASSERT_TRUE(store_.outbox().mark_outbox_failed(id, "421 try later"));
  OutboxMessage failed = row(id);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.attempts, 1u);
  EXPECT_EQ(failed.last_error, "421 try later");

  const std::string long_error(10000, 'e');  // the outbox keeps the whole text
  ASSERT_TRUE(store_.outbox().mark_outbox_failed(id, long_error));
  EXPECT_EQ(row(id).last_error, long_error);

  // Success clears the error text of the failures before it, and the time sent is the same value
  // as the time of the update.
  ASSERT_TRUE(store_.outbox().mark_outbox_sent(id));
  const OutboxMessage sent = row(id);
  EXPECT_EQ(sent.status, "sent");
  EXPECT_EQ(sent.attempts, 3u);
  EXPECT_EQ(sent.last_error, std::nullopt);
  ASSERT_TRUE(sent.sent_at);
  EXPECT_EQ(*sent.sent_at, sent.updated_at);

  // Marking does not look at the status: a sent row marked failed keeps its sent time.
  ASSERT_TRUE(store_.outbox().mark_outbox_failed(id, "late"));
  const OutboxMessage after = row(id);
  EXPECT_EQ(after.status, "failed");
  EXPECT_EQ(after.sent_at, sent.sent_at);
  EXPECT_EQ(after.attempts, 4u);
}

// An update that matches no row is still a success, so the caller cannot learn from the result
// that an id was unknown. The count shows that no row was created for it either.
TEST_F(OutboxTest, MarkingAnUnknownIdChangesNothing) {
  const std::string id = enqueue("work");
  EXPECT_TRUE(store_.outbox().mark_outbox_sent("nope"));
  EXPECT_TRUE(store_.outbox().mark_outbox_failed("nope", "x"));
  EXPECT_EQ(row(id).status, "queued");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox"), 1);
}

// The flush makes a row's "sent" mark ready before the message leaves. Dropped unused
// (the message never left), it writes nothing; marks made ready for two rows share one
// statement, and each marks its own row with its own values.
TEST_F(OutboxTest, SentMarksMadeReadyMarkTheirOwnRowsAndWriteNothingUnused) {
  const std::string unused = enqueue("work");
  const std::string first = enqueue("work");
  const std::string second = enqueue("work");
  {
    // The inner block ends the prepared mark's life before the other two are made, so it is
    // dropped without a commit.
    auto dropped = store_.outbox().prepare_outbox_sent(unused);
    ASSERT_TRUE(dropped) << dropped.error().chain_text();
  }
  auto first_mark = store_.outbox().prepare_outbox_sent(first);
  auto second_mark = store_.outbox().prepare_outbox_sent(second);
  ASSERT_TRUE(first_mark) << first_mark.error().chain_text();
  ASSERT_TRUE(second_mark) << second_mark.error().chain_text();
  // Committed in the opposite order to the preparation. Values or ids left over in the shared
  // statement would then show up in the wrong row. The arguments are the note kept as the last
  // error and whether the copy for the Sent folder is still to be filed.
  ASSERT_TRUE(second_mark->commit("Not delivered to every recipient: x", true));
  ASSERT_TRUE(first_mark->commit(std::nullopt, false));

  EXPECT_EQ(row(unused).status, "queued");
  EXPECT_EQ(row(unused).attempts, 0u);
  const OutboxMessage marked = row(first);
  EXPECT_EQ(marked.status, "sent");
  EXPECT_EQ(marked.attempts, 1u);
  EXPECT_EQ(marked.last_error, std::nullopt);
  EXPECT_FALSE(marked.sent_copy_pending);
  EXPECT_TRUE(marked.sent_at.has_value());
  const OutboxMessage noted = row(second);
  EXPECT_EQ(noted.status, "sent");
  EXPECT_EQ(noted.last_error, "Not delivered to every recipient: x");
  EXPECT_TRUE(noted.sent_copy_pending);
}

// A store that cannot open its database cannot make the mark ready, and says which file.
TEST_F(OutboxTest, SentMarkCannotBeMadeReadyWhenTheDatabaseCannotBeOpened) {
  // The parent directory does not exist, and SQLite creates a database file but no directories.
  // Constructing the store does not report this; the error comes from the call that needs the
  // database.
  const MailStore unreachable(data_dir_ / "missing" / "wrenbox.sqlite3", data_dir_ / "mail");
  auto mark = unreachable.outbox().prepare_outbox_sent("some-id");
  ASSERT_FALSE(mark);
  EXPECT_NE(mark.error().chain_text().find("Opening " + (data_dir_ / "missing" / "wrenbox.sqlite3").string()),
            std::string::npos)
      << mark.error().chain_text();
}

// A claim is won once; a claimed row is not pending, cannot be removed and is the only
// kind the start-up queues again. Every row state against claim and removal:
TEST_F(OutboxTest, ClaimRemovalAndPutBackFollowTheRowsState) {
  // One row state with the answers expected from a claim and from a removal; the two are tried on
  // separate rows, so neither affects the other.
  struct Case {
    std::string state;
    bool claimable;
    OutboxRemoval removal;
  };
  const std::vector<Case> cases = {
      {"queued", true, OutboxRemoval::removed},
      {"failed", true, OutboxRemoval::removed},
      {"sending", false, OutboxRemoval::being_sent},
      {"sent", false, OutboxRemoval::already_sent},
  };
  // Makes a new row and brings it into the named state through the outbox's own calls, then checks
  // that it got there. A name without a branch, such as "queued", leaves the row as it was queued.
  const auto in_state = [&](const std::string& state) {
    const std::string id = enqueue("work");
    if (state == "failed") {
      EXPECT_TRUE(store_.outbox().mark_outbox_failed(id, "421 later"));
    } else if (state == "sending") {
      EXPECT_EQ(store_.outbox().claim_for_sending(id), true);
    } else if (state == "sent") {
      EXPECT_TRUE(store_.outbox().mark_outbox_sent(id));
    }
    EXPECT_EQ(row(id).status, state);
    return id;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    const std::string claimed = in_state(c.state);
    // Losing a claim is an ordinary answer of false, not an error.
    EXPECT_EQ(store_.outbox().claim_for_sending(claimed), c.claimable);
    if (c.claimable) {
      EXPECT_EQ(row(claimed).status, "sending");
      EXPECT_EQ(store_.outbox().claim_for_sending(claimed), false);  // won once
      EXPECT_EQ(ids(store_.outbox().pending_outbox(std::nullopt)), std::vector<std::string>());
      EXPECT_EQ(store_.outbox().remove_if_not_claimed(claimed), OutboxRemoval::being_sent);
      // Takes the row out of "sending" again. Left claimed, the rows of the two claimable cases
      // would be put back below as well, and the count there would be 5 instead of 3.
      ASSERT_TRUE(store_.outbox().mark_outbox_sent(claimed));
    }
    const std::string removed = in_state(c.state);
    EXPECT_EQ(store_.outbox().remove_if_not_claimed(removed), c.removal);
    const bool gone = c.removal == OutboxRemoval::removed;
    // Looks the row up by id: a removed row is an empty optional within a successful result, and a
    // refused removal leaves the row in place.
    EXPECT_EQ(store_.outbox().outbox_message(removed).value().has_value(), !gone);
    if (gone) {
      EXPECT_EQ(store_.outbox().remove_if_not_claimed(removed), OutboxRemoval::not_found);
    }
  }
  // Rows left claimed by a stopped daemon: queued again at start-up, each with its
  // attempt counted; nothing else changes.
  auto before = store_.outbox().list_outbox(std::nullopt, true, 500).value();
  // Made after the snapshot, so this row is not among those compared for being unchanged.
  const std::string left = in_state("sending");
  EXPECT_EQ(store_.outbox().put_back_interrupted_sends(), 3u);  // and the two of the case "sending"
  auto put_back = row(left);
  EXPECT_EQ(put_back.status, "queued");
  EXPECT_EQ(put_back.attempts, 1u);
  EXPECT_EQ(put_back.last_error, std::string(kInterruptedSendText));
  for (const auto& unchanged : before) {
    // The two claimed rows of the snapshot do change. What remains are four sent rows: one from
    // each claimable case, and both from the case "sent".
    if (unchanged.status != "sending") {
      EXPECT_EQ(row(unchanged.id), unchanged);
    }
  }
  // A second run finds nothing claimed, so repeating it adds no further attempts.
  EXPECT_EQ(store_.outbox().put_back_interrupted_sends(), 0u);
}

// A row its account cannot send now is set aside, never claimed and with no attempt
// counted: queued while its account is gone, failed while the account sends as another
// sender. Only an unclaimed, unsent row is set aside; what it carries stays with it.
TEST_F(OutboxTest, RowsSetAsideFollowTheRowsState) {
  // Both calls take an id and a text and differ in the status they leave, so one loop can run them
  // through a member pointer.
  struct Transition {
    std::string name;
    Status (Outbox::*set_aside)(std::string_view, std::string_view) const;
    std::string status;
  };
  const Transition transitions[] = {
      {"wait_for_account", &Outbox::wait_for_account, "queued"},
      {"refuse_other_sender", &Outbox::refuse_other_sender, "failed"},
  };
  const smtp::DeliveryProgress progress{{"a@example.org"}, {}};
  for (const auto& t : transitions) {
    for (const std::string state : {"queued", "failed", "sending", "sent"}) {
      SCOPED_TRACE(t.name + " from " + state);
      const std::string id = enqueue("work");
      // Claimed first in every case, because progress is recorded only on a claimed row; the
      // branches below then lead from there to the state under test.
      ASSERT_EQ(store_.outbox().claim_for_sending(id), true);
      ASSERT_TRUE(store_.outbox().record_delivery_progress(id, progress));
      if (state == "queued") {
        // Expects exactly one claimed row in the whole table, so no earlier round may leave one
        // behind.
        ASSERT_EQ(store_.outbox().put_back_interrupted_sends(), 1u);
      } else if (state == "failed") {
        ASSERT_TRUE(store_.outbox().mark_outbox_failed(id, "421 later"));
      } else if (state == "sent") {
        ASSERT_TRUE(store_.outbox().mark_outbox_sent(id));
      }
      const OutboxMessage before = row(id);
      // The inner parentheses are needed, as a call binds tighter than the member pointer
      // operator. The call succeeds even where the state keeps it from changing anything.
      ASSERT_TRUE((store_.outbox().*t.set_aside)(id, "why"));
      const OutboxMessage after = row(id);
      if (state == "sending" || state == "sent") {
        EXPECT_EQ(after, before);
        if (state == "sending") {
          // Ends the claim, or the "queued" round of the next transition would put back 2 rows
          // instead of 1.
          ASSERT_TRUE(store_.outbox().mark_outbox_sent(id));
        }
        continue;
      }
      EXPECT_EQ(after.status, t.status);
      EXPECT_EQ(after.last_error, "why");
      // Putting back and failing each counted one attempt, so the number is 1 before and must
      // still be 1 after.
      EXPECT_EQ(after.attempts, before.attempts);
      EXPECT_EQ(after.delivery_progress, progress);
      EXPECT_EQ(after.sender, before.sender);
      ASSERT_TRUE(store_.outbox().mark_outbox_sent(id));
    }
  }
}

// The sender a row was written under reads back; an older version's rows without one
// take their account's once, and keep it: only the unsent ones and those whose Sent copy
// is still to be filed, of that account.
TEST_F(OutboxTest, RowsKeepTheirSenderAndOnlyRowsWithoutOneTakeTheirAccounts) {
  const OutboxSender wren{"wren", "wren@example.org"};
  const OutboxSender robin{"robin", "robin@example.org"};
  auto written = store_.outbox().enqueue_raw_message("work", wren, "Subject: x\r\n\r\nbody\r\n");
  ASSERT_TRUE(written) << written.error().chain_text();
  EXPECT_EQ(row(*written).sender, wren);
  const std::string unsent = enqueue("work"), copy_pending = enqueue("work"), done = enqueue("work"),
                    other = enqueue("home");
  // Sent, but with its copy still to be filed, so the sender is still needed; the next row is sent
  // with nothing left to do.
  ASSERT_TRUE(store_.outbox().mark_outbox_sent(copy_pending, std::nullopt, true));
  ASSERT_TRUE(store_.outbox().mark_outbox_sent(done));
  EXPECT_EQ(row(unsent).sender, std::nullopt);

  // Two of the five rows qualify: the unsent one and the one with a pending copy. The others
  // already have a sender, are finished, or belong to another account.
  EXPECT_EQ(store_.outbox().record_unknown_senders("work", robin), 2);
  EXPECT_EQ(row(*written).sender, wren);
  EXPECT_EQ(row(unsent).sender, robin);
  EXPECT_EQ(row(copy_pending).sender, robin);
  EXPECT_EQ(row(done).sender, std::nullopt);
  EXPECT_EQ(row(other).sender, std::nullopt);
  // A second call with a different sender finds no row left to fill, which keeps the first answer
  // in place.
  EXPECT_EQ(store_.outbox().record_unknown_senders("work", wren), 0);
  EXPECT_EQ(row(unsent).sender, robin);
}

// The sender compares its login exactly and its address without case; the texts name
// both senders.
TEST(OutboxSenderTest, SameSenderAndItsTexts) {
  const OutboxSender wren{"wren", "wren@example.org"};
  EXPECT_TRUE(same_sender(wren, {"wren", "Wren@Example.ORG"}));
  EXPECT_FALSE(same_sender(wren, {"robin", "wren@example.org"}));
  EXPECT_FALSE(same_sender(wren, {"wren", "robin@example.org"}));
  EXPECT_FALSE(same_sender(wren, {"Wren", "wren@example.org"}));
  // The account's present sender comes first and the row's own second; swapping them would turn
  // the message around.
  EXPECT_EQ(other_sender_text("x11", {"robin", "robin@example.org"}, wren),
            "Account `x11` now sends mail from robin@example.org (SMTP login robin) in place of "
            "wren@example.org (SMTP login wren); the message was not sent");
  EXPECT_EQ(missing_account_text("x11", wren),
            "Account `x11` is no longer configured; the message waits until it is added again sending from "
            "wren@example.org (SMTP login wren)");
  // Without a known sender the text leaves out the condition on who the account sends as.
  EXPECT_EQ(missing_account_text("x11", std::nullopt),
            "Account `x11` is no longer configured; the message waits until it is added again");
}

// What the transactions a server accepted covered stays with the row through every
// transition until it is sent: a failure, the start-up's putting back, a later claim.
// Only a failure that brings a new progress replaces it, and only a claimed row records one.
TEST_F(OutboxTest, DeliveryProgressStaysWithTheRowUntilItIsSent) {
  const smtp::DeliveryProgress first{{"a@example.org", "b@example.org"},
                                     {{"c@example.org", "RCPT TO <c@example.org> refused: 550 no"}}};
  // Adds one accepted recipient and carries the earlier refusal along, since a new progress
  // replaces the stored one instead of being merged with it.
  const smtp::DeliveryProgress more{{"a@example.org", "b@example.org", "d@example.org"}, first.refused};
  const std::string id = enqueue("work");
  EXPECT_TRUE(row(id).delivery_progress.empty());
  // Succeeds although the row is only queued, so success here does not mean that anything was
  // stored.
  ASSERT_TRUE(store_.outbox().record_delivery_progress(id, first));
  EXPECT_TRUE(row(id).delivery_progress.empty());  // not claimed: nothing recorded
  ASSERT_EQ(store_.outbox().claim_for_sending(id), true);
  ASSERT_TRUE(store_.outbox().record_delivery_progress(id, first));
  EXPECT_EQ(row(id).status, "sending");
  EXPECT_EQ(row(id).delivery_progress, first);
  ASSERT_TRUE(store_.outbox().mark_outbox_failed(id, "421 later"));
  EXPECT_EQ(row(id).delivery_progress, first);
  ASSERT_EQ(store_.outbox().claim_for_sending(id), true);
  ASSERT_EQ(store_.outbox().put_back_interrupted_sends(), 1u);
  EXPECT_EQ(row(id).delivery_progress, first);
  EXPECT_EQ(store_.outbox().pending_outbox(std::nullopt).value().front().delivery_progress, first);
  ASSERT_EQ(store_.outbox().claim_for_sending(id), true);
  ASSERT_TRUE(store_.outbox().mark_outbox_failed(id, "connection dropped", more));
  EXPECT_EQ(row(id).delivery_progress, more);
  // One failure, one putting back and one more failure; the three claims themselves add nothing.
  EXPECT_EQ(row(id).attempts, 3u);
}

// One row whose stored progress has the wrong shape makes the whole listing an error, rather than
// being skipped or read as empty progress.
TEST_F(OutboxTest, UnreadableDeliveryProgressFailsTheListingWithTheColumnsName) {
  const std::string id = enqueue("work");
  {
    auto connection = open();
    ASSERT_TRUE(connection.run("UPDATE outbox SET delivery_progress = '{\"delivered\": 5}' WHERE id = ?1", id));
  }
  auto rows = store_.outbox().list_outbox(std::nullopt, true, 500);
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().chain_text().starts_with("Reading the column delivery_progress failed: "))
      << rows.error().chain_text();
}

// The ages run against the order of insertion, so sorting by insertion would fail. The sent row is
// the oldest and would come first if it were not filtered out, and the failed row still counts as
// pending.
TEST_F(OutboxTest, PendingRowsOldestFirstWithoutSent) {
  const std::string newer = enqueue("work");
  const std::string older = enqueue("work");
  const std::string sent = enqueue("work");
  const std::string other = enqueue("home");
  set_created(newer, 300);
  set_created(older, 100);
  set_created(sent, 50);
  set_created(other, 200);
  ASSERT_TRUE(store_.outbox().mark_outbox_failed(newer, "x"));
  ASSERT_TRUE(store_.outbox().mark_outbox_sent(sent));

  EXPECT_EQ(ids(store_.outbox().pending_outbox(std::nullopt)), (std::vector{older, other, newer}));
  EXPECT_EQ(ids(store_.outbox().pending_outbox("work")), (std::vector{older, newer}));
  EXPECT_EQ(ids(store_.outbox().pending_outbox("nobody")), std::vector<std::string>());
  EXPECT_EQ(ids(store_.outbox().pending_outbox(" work")), std::vector<std::string>());  // ids are not trimmed
}

TEST_F(OutboxTest, ListingNewestFirstWithLimitsAndSentFilter) {
  const std::string first = enqueue("work");
  const std::string second = enqueue("work");
  const std::string third = enqueue("home");
  set_created(first, 1);
  set_created(second, 2);
  set_created(third, 3);
  ASSERT_TRUE(store_.outbox().mark_outbox_sent(second));

  EXPECT_EQ(ids(store_.outbox().list_outbox(std::nullopt, false, 50)), (std::vector{third, first}));
  EXPECT_EQ(ids(store_.outbox().list_outbox(std::nullopt, true, 50)), (std::vector{third, second, first}));
  EXPECT_EQ(ids(store_.outbox().list_outbox("work", true, 50)), (std::vector{second, first}));
  // A limit of 0 still gives one row, the newest: the limit has a lower bound of 1.
  EXPECT_EQ(ids(store_.outbox().list_outbox(std::nullopt, true, 0)), (std::vector{third}));

  auto connection = open();
  // Adds 600 rows with creation times 11 to 610, all newer than the three above. Asking for 10000
  // then gives 500, the upper bound, starting at the newest, bulk-600.
  ASSERT_TRUE(
      connection.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
                         "INSERT INTO outbox (id, account_id, raw_message, status, attempts, created_at, updated_at) "
                         "SELECT 'bulk-' || i, 'bulk', 'x', 'queued', 0, 10 + i, 10 + i FROM n"));
  auto page = store_.outbox().list_outbox(std::nullopt, true, 10000);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 500u);
  EXPECT_EQ(page->front().id, "bulk-600");
}

TEST_F(OutboxTest, RowThatDoesNotConvertFailsTheListing) {
  enqueue("work");
  auto connection = open();
  // SQLite keeps text that is not a number as text even in an integer column, so the update works
  // and the fault appears only on reading.
  ASSERT_TRUE(connection.execute("UPDATE outbox SET attempts = 'many'"));
  auto rows = store_.outbox().pending_outbox(std::nullopt);
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().message().starts_with("Column 4 (`attempts`)")) << rows.error().message();
}

}  // namespace
}  // namespace wrenbox_core::mail_store
