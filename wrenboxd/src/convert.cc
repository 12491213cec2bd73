/*
 * Builds the protobuf replies for clients out of the core library's store, outbox and account
 * records. Data flows one way, from record to message, through free functions that share no state
 * and depend on no call order. thread_summary relies on message_summary for its nested message;
 * the others stand alone. Where an optional is flattened with value_or, a client that reads "" or
 * 0 cannot tell an absent value from a stored one.
 */
#include "convert.h"

namespace wrenboxd {

namespace store = wrenbox_core::mail_store;

wrenbox::v1::Account account(wrenbox_core::account_store::AccountConfig config) {
  wrenbox::v1::Account record;
  record.set_id(std::move(config.id));
  // Moving the optional itself selects the rvalue form of value_or, which moves the held string
  // out instead of copying it.
  record.set_display_name(std::move(config.display_name).value_or(""));
  record.set_identity(std::move(config.identity));
  return record;
}

wrenbox::v1::Mailbox mailbox(store::MailboxRecord record) {
  wrenbox::v1::Mailbox result;
  result.set_account_id(std::move(record.account_id));
  result.set_hash(std::move(record.hash));
  result.set_path(std::move(record.path));
  result.set_name(std::move(record.name));
  result.set_special_usage(std::move(record.special_usage));
  result.set_subscribed(record.subscribed);
  result.set_total(record.total);
  result.set_unseen(record.unseen);
  result.set_selectable(record.selectable);
  result.set_synced(record.synced);
  result.set_behind_listing(record.behind_listing);
  result.set_personal(record.personal);
  return result;
}

wrenbox::v1::MessageSummary message_summary(store::MessageRecord record) {
  wrenbox::v1::MessageSummary summary;
  summary.set_account_id(std::move(record.account_id));
  summary.set_mailbox_hash(std::move(record.mailbox_hash));
  summary.set_envelope_hash(std::move(record.envelope_hash));
  summary.set_message_id(std::move(record.message_id));
  summary.set_subject(std::move(record.subject));
  summary.set_from(std::move(record.from_addr));
  summary.set_to(std::move(record.to_addr));
  summary.set_timestamp(record.timestamp);
  // Each bit is tested on its own, and bits without a field here are lost. Flags of 0x24 give seen
  // (0x24 & 0x04) and flagged (0x24 & 0x20) as true, and replied (0x24 & 0x02) as false.
  summary.set_seen((record.flags & store::kFlagSeen) != 0);
  summary.set_flagged((record.flags & store::kFlagFlagged) != 0);
  summary.set_replied((record.flags & store::kFlagReplied) != 0);
  summary.set_has_attachments(record.has_attachments);
  summary.set_size(record.size);
  summary.set_in_reply_to(std::move(record.in_reply_to));
  // The loop variable is a non-const reference so that each string can be moved out of the record.
  // The order of the references is kept, and an empty list adds nothing.
  for (std::string& reference : record.references) summary.add_references(std::move(reference));
  summary.set_parent_message_id(std::move(record.parent_message_id));
  summary.set_thread_id(std::move(record.thread_id));
  summary.set_thread_depth(record.thread_depth);
  return summary;
}

wrenbox::v1::ThreadSummary thread_summary(store::ThreadRecord record) {
  wrenbox::v1::ThreadSummary summary;
  summary.set_account_id(std::move(record.account_id));
  // The thread's own id is a separate string from the one inside record.latest, so moving it
  // leaves the nested record whole for the next step.
  summary.set_thread_id(std::move(record.thread_id));
  *summary.mutable_latest() = message_summary(std::move(record.latest));
  summary.set_message_count(record.message_count);
  summary.set_unread_count(record.unread_count);
  summary.set_has_attachments(record.has_attachments);
  summary.set_latest_timestamp(record.latest_timestamp);
  return summary;
}

wrenbox::v1::PendingOperation pending_operation(store::PendingOperation operation) {
  wrenbox::v1::PendingOperation result;
  result.set_id(std::move(operation.id));
  result.set_account_id(std::move(operation.account_id));
  result.set_kind(std::string(store::as_str(operation.kind)));
  result.set_status(std::move(operation.status));
  result.set_source_mailbox_hash(std::move(operation.source_mailbox_hash));
  result.set_destination_mailbox(std::move(operation.destination_mailbox));
  result.set_destination_mailbox_hash(std::move(operation.destination_mailbox_hash));
  result.set_envelope_hash(std::move(operation.envelope_hash));
  // This tests presence, not truth: an optional that holds false still calls set_seen(false),
  // while an empty one skips the setter.
  if (operation.seen) result.set_seen(*operation.seen);
  if (operation.flagged) result.set_flagged(*operation.flagged);
  result.set_attempts(operation.attempts);
  result.set_max_attempts(operation.max_attempts);
  result.set_last_error(std::move(operation.last_error).value_or(""));
  result.set_created_at(operation.created_at);
  result.set_updated_at(operation.updated_at);
  result.set_next_attempt_at(operation.next_attempt_at);
  result.set_completed_at(operation.completed_at.value_or(0));
  result.set_final_failure(operation.final_failure);
  if (operation.held_behind) {
    // The words are made from the whole held_behind value before its operation_id is moved out. In
    // the other order, held_behind_words would read a moved-from id.
    result.set_waits_for(store::held_behind_words(*operation.held_behind));
    result.set_waits_for_operation_id(std::move(operation.held_behind->operation_id));
  }
  return result;
}

wrenbox::v1::OutboxEntry outbox_entry(store::OutboxMessage message) {
  wrenbox::v1::OutboxEntry entry;
  entry.set_id(std::move(message.id));
  entry.set_account_id(std::move(message.account_id));
  entry.set_status(std::move(message.status));
  entry.set_attempts(message.attempts);
  // Copied independently of the status: an error still in the record is passed on whatever the
  // status says.
  entry.set_last_error(std::move(message.last_error).value_or(""));
  entry.set_created_at(message.created_at);
  entry.set_updated_at(message.updated_at);
  entry.set_sent_at(message.sent_at.value_or(0));
  return entry;
}

wrenbox::v1::FlushOutboxResponse flush_outbox_response(wrenbox_core::send_queue::FlushReport report) {
  wrenbox::v1::FlushOutboxResponse response;
  response.set_attempted(report.attempted);
  response.set_sent(report.sent);
  response.set_failed(report.failed);
  // The counts above are taken from the report as they stand, not derived from this list. An empty
  // list leaves the repeated field empty.
  for (auto& message : report.refused) {
    auto& refused = *response.add_refused();
    refused.set_outbox_id(std::move(message.outbox_id));
    refused.set_account_id(std::move(message.account_id));
    for (auto& refusal : message.refusals) refused.add_refusals(std::move(refusal));
  }
  return response;
}

}  // namespace wrenboxd
