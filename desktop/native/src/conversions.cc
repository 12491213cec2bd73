/*
 * Turns the daemon's protobuf records into the view structs that the command handlers write out as
 * JSON. Most converters take the record as an rvalue and move its strings out, so a record must
 * not be read again after conversion. Presence matters for some fields: an absent one becomes a
 * default or an empty optional, not protobuf's plain zero value. thread_summary_view builds on
 * message_summary for its latest message.
 */
#include "wrenbox_desktop/conversions.h"

namespace wrenbox_desktop_lib {

AccountView account_view(wrenbox::v1::Account&& record) {
  return {.id = std::move(*record.mutable_id()),
          .display_name = std::move(*record.mutable_display_name()),
          .identity = std::move(*record.mutable_identity())};
}

// The selectable, synced and personal flags count as true when the daemon leaves them out, since
// protobuf would read an absent bool as false. For example, a record without selectable gives
// true, and one that carries selectable = false gives false. The other flags, such as subscribed,
// have no such rule and read as false when unset.
MailboxView mailbox_view(wrenbox::v1::Mailbox&& record) {
  return {.account_id = std::move(*record.mutable_account_id()),
          .hash = std::move(*record.mutable_hash()),
          .path = std::move(*record.mutable_path()),
          .name = std::move(*record.mutable_name()),
          .special_usage = std::move(*record.mutable_special_usage()),
          .subscribed = record.subscribed(),
          .total = record.total(),
          .unseen = record.unseen(),
          .selectable = !record.has_selectable() || record.selectable(),
          .synced = !record.has_synced() || record.synced(),
          .personal = !record.has_personal() || record.personal(),
          .behind_listing = record.behind_listing()};
}

MessageSummaryView message_summary(wrenbox::v1::MessageSummary&& record) {
  // Bound as a reference so that the move iterators below take the strings out of the record's own
  // list; a copy here would duplicate each reference first.
  auto& references = *record.mutable_references();
  return {.account_id = std::move(*record.mutable_account_id()),
          .mailbox_hash = std::move(*record.mutable_mailbox_hash()),
          .envelope_hash = std::move(*record.mutable_envelope_hash()),
          .message_id = std::move(*record.mutable_message_id()),
          .in_reply_to = std::move(*record.mutable_in_reply_to()),
          .references = std::vector<std::string>(std::make_move_iterator(references.begin()),
                                                 std::make_move_iterator(references.end())),
          .parent_message_id = std::move(*record.mutable_parent_message_id()),
          .thread_id = std::move(*record.mutable_thread_id()),
          .thread_depth = record.thread_depth(),
          .subject = std::move(*record.mutable_subject()),
          .from = std::move(*record.mutable_from()),
          .to = std::move(*record.mutable_to()),
          .timestamp = record.timestamp(),
          .seen = record.seen(),
          .flagged = record.flagged(),
          .replied = record.replied(),
          .has_attachments = record.has_attachments(),
          .size = record.size()};
}

ThreadSummaryView thread_summary_view(wrenbox::v1::ThreadSummary&& record) {
  ThreadSummaryView view{.account_id = std::move(*record.mutable_account_id()),
                         .thread_id = std::move(*record.mutable_thread_id()),
                         .latest = std::nullopt,
                         .message_count = record.message_count(),
                         .unread_count = record.unread_count(),
                         .has_attachments = record.has_attachments(),
                         .latest_timestamp = record.latest_timestamp()};
  // The presence check has to come first: mutable_latest() creates an empty message when none is
  // set, and the view would then show a blank summary where it should have no latest message.
  if (record.has_latest()) view.latest = message_summary(std::move(*record.mutable_latest()));
  return view;
}

OutboxEntryView outbox_entry_view(wrenbox::v1::OutboxEntry&& record) {
  return {.id = std::move(*record.mutable_id()),
          .account_id = std::move(*record.mutable_account_id()),
          .status = std::move(*record.mutable_status()),
          .attempts = record.attempts(),
          .last_error = std::move(*record.mutable_last_error()),
          .created_at = record.created_at(),
          .updated_at = record.updated_at(),
          .sent_at = record.sent_at()};
}

// The seen and flagged fields keep three states: absent becomes nullopt, while a present false
// stays false. An operation that changes only seen therefore does not look as if it also cleared
// flagged.
PendingOperationView pending_operation_view(wrenbox::v1::PendingOperation&& record) {
  return {.id = std::move(*record.mutable_id()),
          .account_id = std::move(*record.mutable_account_id()),
          .kind = std::move(*record.mutable_kind()),
          .status = std::move(*record.mutable_status()),
          .source_mailbox_hash = std::move(*record.mutable_source_mailbox_hash()),
          .destination_mailbox = std::move(*record.mutable_destination_mailbox()),
          .destination_mailbox_hash = std::move(*record.mutable_destination_mailbox_hash()),
          .envelope_hash = std::move(*record.mutable_envelope_hash()),
          .seen = record.has_seen() ? std::optional<bool>(record.seen()) : std::nullopt,
          .flagged = record.has_flagged() ? std::optional<bool>(record.flagged()) : std::nullopt,
          .attempts = record.attempts(),
          .max_attempts = record.max_attempts(),
          .last_error = std::move(*record.mutable_last_error()),
          .created_at = record.created_at(),
          .updated_at = record.updated_at(),
          .next_attempt_at = record.next_attempt_at(),
          .completed_at = record.completed_at(),
          .final_failure = record.final_failure(),
          .waits_for = std::move(*record.mutable_waits_for()),
          .waits_for_operation_id = std::move(*record.mutable_waits_for_operation_id())};
}

// Copies from a const reply, unlike the converters above, so the caller's response stays whole.
// Each refused message becomes one entry with its own list of refusals; with none refused the list
// stays empty.
FlushReportView flush_report_view(const wrenbox::v1::FlushOutboxResponse& reply) {
  FlushReportView view{.attempted = reply.attempted(), .sent = reply.sent(), .failed = reply.failed(), .refused = {}};
  for (const auto& message : reply.refused())
    view.refused.push_back({.outbox_id = message.outbox_id(),
                            .account_id = message.account_id(),
                            .refusals = {message.refusals().begin(), message.refusals().end()}});
  return view;
}

}  // namespace wrenbox_desktop_lib
