/*
 * Pins down which parts of the daemon's own records reach clients, and in what form. A typical
 * test fills a config or store record in memory, passes it to one conversion function and reads
 * the protobuf message that comes back. Where something must stay out, the message is serialized
 * and its bytes searched, which works because protobuf writes string fields verbatim. Several
 * tests then change the same record and convert it again, so those later checks build on the
 * values set earlier. The tests share no state with one another.
 */
#include "convert.h"

#include <gtest/gtest.h>

namespace wrenboxd {
namespace {

namespace store = wrenbox_core::account_store;
namespace mail = wrenbox_core::mail_store;

TEST(ConvertTest, AccountCarriesOnlyItsIdentity) {
  // The password is given as plain text so that the search of the serialized bytes below has a
  // known value to look for.
  store::AccountConfig config = store::AccountConfig::new_imap_smtp(
      "work", "Ann <ann@example.org>", "mail.example.org", "ann", store::PasswordSource::raw("hunter2"));
  wrenbox::v1::Account record = account(config);
  EXPECT_EQ(record.id(), "work");
  EXPECT_EQ(record.display_name(), "");
  EXPECT_EQ(record.identity(), "Ann <ann@example.org>");
  const std::string wire = record.SerializeAsString();
  // Comparing the whole encoding proves that no further field is set. 0x0a is field 1 with 4
  // bytes, 0x1a is field 3 with 0x15 = 21 bytes, and the empty display name takes no bytes. The
  // identity is a separate literal because its leading A is a hex digit and would be read as part
  // of \x15.
  EXPECT_EQ(wire, std::string("\x0a\x04work\x1a\x15") + "Ann <ann@example.org>");
  EXPECT_EQ(wire.find("hunter2"), std::string::npos);

  config.display_name = "Work";
  EXPECT_EQ(account(config).display_name(), "Work");
}

TEST(ConvertTest, MessageFlagsBecomeThreeBooleans) {
  struct Case {
    uint32_t flags;
    bool seen, flagged, replied;
  };
  // 0x04 alone gives only seen, so 0x26 (0x20 + 0x04 + 0x02) leaves 0x02 and 0x20 to account for
  // flagged and replied. 0x19 (0x10 + 0x08 + 0x01) sets the other three of the low six bits, and
  // none of them may turn a boolean on.
  for (const Case& c : {Case{0x26, true, true, true}, Case{0x19, false, false, false}, Case{0x04, true, false, false}}) {
    mail::MessageRecord record;
    record.flags = c.flags;
    wrenbox::v1::MessageSummary summary = message_summary(record);
    // The flags print in decimal, so a failing case shows up as 38, 25 or 4.
    EXPECT_EQ(summary.seen(), c.seen) << c.flags;
    EXPECT_EQ(summary.flagged(), c.flagged) << c.flags;
    EXPECT_EQ(summary.replied(), c.replied) << c.flags;
  }
}

TEST(ConvertTest, MessageSummaryLeavesPrivateColumnsBehind) {
  mail::MessageRecord record;
  record.account_id = "work";
  record.mailbox_hash = "11";
  record.envelope_hash = "22";
  record.message_id = "a@example.org";
  record.in_reply_to = "p@example.org";
  record.references = {"r1@example.org", "p@example.org"};
  record.parent_message_id = "p@example.org";
  record.thread_id = "r1@example.org";
  record.thread_depth = 2;
  record.subject = "Subject";
  record.from_addr = "Ann <ann@example.org>";
  record.to_addr = "Bob <bob@example.org>";
  record.cc_addr = "cc-secret@example.org";
  record.bcc_addr = "bcc-secret@example.org";
  record.date_header = "date-header-text";
  // A negative time must survive, so the field has to stay signed through the conversion.
  record.timestamp = -5;
  record.has_attachments = true;
  record.thread_hash = "thread-hash-text";
  record.raw_path = "/raw/path.eml";
  record.headers_json = "headers-json-text";
  record.body_text = "body-text";
  // This needs 40 bits, so a conversion that narrowed the size to 32 bits would fail.
  record.size = 0xFFFFFFFFFFull;
  wrenbox::v1::MessageSummary summary = message_summary(record);
  EXPECT_EQ(summary.from(), record.from_addr);
  EXPECT_EQ(summary.to(), record.to_addr);
  EXPECT_EQ(summary.timestamp(), -5);
  EXPECT_EQ(summary.size(), 0xFFFFFFFFFFull);
  EXPECT_EQ(summary.thread_depth(), 2u);
  ASSERT_EQ(summary.references_size(), 2);
  EXPECT_EQ(summary.references(1), "p@example.org");
  const std::string wire = summary.SerializeAsString();
  // Each value must be non-empty, since an empty string is found at position 0 of anything, and
  // must not occur in a field that is passed on. The cc text is also the tail of the bcc text, so
  // a leaked bcc address fails both checks.
  for (const std::string& hidden : {record.cc_addr, record.bcc_addr, record.date_header, record.thread_hash,
                                    record.raw_path, record.headers_json, record.body_text}) {
    EXPECT_EQ(wire.find(hidden), std::string::npos) << hidden;
  }
}

TEST(ConvertTest, PendingOperationKeepsFlagPresence) {
  mail::PendingOperation operation;
  operation.id = "op";
  operation.kind = mail::PendingOperationKind::set_flags;
  operation.status = "queued";
  // Set to false, while seen is left unset: the client must be able to tell "clear this flag" from
  // "leave it alone".
  operation.flagged = false;
  wrenbox::v1::PendingOperation record = pending_operation(operation);
  EXPECT_FALSE(record.has_seen());
  ASSERT_TRUE(record.has_flagged());
  EXPECT_FALSE(record.flagged());
  EXPECT_EQ(record.kind(), "set_flags");
  EXPECT_EQ(record.last_error(), "");
  EXPECT_EQ(record.completed_at(), 0);
  EXPECT_FALSE(record.final_failure());
  const std::string wire = record.SerializeAsString();
  // A varint field's tag is its number times 8, so field 10 is 0x50 and field 9 is 0x48. The
  // explicit length 2 keeps the zero byte, which would otherwise end the literal. 0x48 is also the
  // letter H, so no text in this record may contain one.
  EXPECT_NE(wire.find(std::string("\x50\x00", 2)), std::string::npos);  // field 10, value 0
  EXPECT_EQ(wire.find('\x48'), std::string::npos);                      // no field 9

  operation.kind = mail::PendingOperationKind::delete_message;
  operation.status = "failed";
  operation.last_error = "boom";
  operation.completed_at = 77;
  operation.final_failure = true;
  record = pending_operation(operation);
  EXPECT_EQ(record.kind(), "delete_message");
  EXPECT_EQ(record.last_error(), "boom");
  EXPECT_EQ(record.completed_at(), 77);
  EXPECT_TRUE(record.final_failure());
}

// A change held behind another carries what it waits for, in words, and that change's id.
TEST(ConvertTest, PendingOperationHeldBehindAnotherSaysWhatItWaitsFor) {
  mail::PendingOperation operation;
  operation.id = "op2";
  operation.status = "queued";
  wrenbox::v1::PendingOperation record = pending_operation(operation);
  EXPECT_EQ(record.waits_for(), "");
  EXPECT_EQ(record.waits_for_operation_id(), "");
  operation.held_behind = mail::HeldBehind{
      .operation_id = "op1", .kind = mail::PendingOperationKind::move_message, .destination = "Archive"};
  record = pending_operation(operation);
  // The sentence is built from the kind and destination of the change in front, not from this
  // operation's own.
  EXPECT_EQ(record.waits_for(), "Waits for the move of this message to `Archive`");
  EXPECT_EQ(record.waits_for_operation_id(), "op1");
}

TEST(ConvertTest, OutboxEntryNeverCarriesTheMessage) {
  mail::OutboxMessage message;
  message.id = "row";
  message.account_id = "work";
  // The word "secret" occurs only here, so finding it in the serialized entry can only mean that
  // the raw message leaked.
  message.raw_message = "Subject: secret text\r\n\r\nbody";
  message.status = "queued";
  wrenbox::v1::OutboxEntry entry = outbox_entry(message);
  EXPECT_EQ(entry.last_error(), "");
  EXPECT_EQ(entry.sent_at(), 0);
  EXPECT_EQ(entry.SerializeAsString().find("secret"), std::string::npos);

  message.status = "sent";
  message.sent_at = 99;
  message.attempts = 2;
  entry = outbox_entry(message);
  EXPECT_EQ(entry.sent_at(), 99);
  EXPECT_EQ(entry.attempts(), 2u);
}

TEST(ConvertTest, ThreadAlwaysHasItsLatestMessage) {
  mail::ThreadRecord thread;
  thread.account_id = "work";
  thread.thread_id = "t";
  thread.message_count = 3;
  thread.unread_count = 1;
  thread.latest_timestamp = 42;
  wrenbox::v1::ThreadSummary summary = thread_summary(thread);
  // The test sets nothing but the ids, counts and time, yet the nested message must still be
  // present.
  EXPECT_TRUE(summary.has_latest());
  EXPECT_EQ(summary.message_count(), 3u);
  EXPECT_EQ(summary.unread_count(), 1u);
  EXPECT_EQ(summary.latest_timestamp(), 42);
}

TEST(ConvertTest, MailboxDropsParentAndPermissions) {
  // Values are positional, so a member added or moved in the record shifts them. Those after the
  // JSON text keep their defaults, which the checks below rely on: selectable and personal start
  // true, synced starts false.
  mail::MailboxRecord record{"work", "11", "Archive/2024", "2024", "10", "Archive", true, 5, 2, "{\"perm\":1}"};
  wrenbox::v1::Mailbox converted = mailbox(record);
  EXPECT_EQ(converted.path(), "Archive/2024");
  EXPECT_EQ(converted.total(), 5u);
  EXPECT_EQ(converted.unseen(), 2u);
  EXPECT_TRUE(converted.subscribed());
  // Binary protobuf carries field numbers rather than names, so "perm" could only come from the
  // JSON value.
  EXPECT_EQ(converted.SerializeAsString().find("perm"), std::string::npos);
  ASSERT_TRUE(converted.has_selectable());
  EXPECT_TRUE(converted.selectable());
  // A level of the hierarchy without mail goes out as one, not as an absent flag.
  record.selectable = false;
  converted = mailbox(record);
  // Presence is asserted first because an absent boolean also reads as false, and the next check
  // would pass without the field.
  ASSERT_TRUE(converted.has_selectable());
  EXPECT_FALSE(converted.selectable());
  // Whether the mailbox had a pass of its own goes out either way, not as an absent flag.
  ASSERT_TRUE(converted.has_synced());
  EXPECT_FALSE(converted.synced());
  record.synced = true;
  converted = mailbox(record);
  ASSERT_TRUE(converted.has_synced());
  EXPECT_TRUE(converted.synced());
  // So does whether it is one of the user's own.
  ASSERT_TRUE(converted.has_personal());
  EXPECT_TRUE(converted.personal());
  record.personal = false;
  converted = mailbox(record);
  ASSERT_TRUE(converted.has_personal());
  EXPECT_FALSE(converted.personal());
}

}  // namespace
}  // namespace wrenboxd
