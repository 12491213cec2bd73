// The outbox: outgoing messages queued for delivery and their delivery outcome.
#include "wrenbox_core/mail_store/outbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "read_queries.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::mail_store {
namespace {

// row_to_outbox reads these by position, from 0 for id to 12 for sender_address. A new column
// belongs at the end, or the indexes there must move with it.
constexpr std::string_view kColumns =
    "id, account_id, raw_message, status, attempts, last_error, created_at, updated_at, sent_at, "
    "sent_copy_pending, delivery_progress, sender_login, sender_address";
// The upper bound of one list_outbox page, whatever limit the caller asks for.
constexpr uint32_t kOutboxPageMax = 500;
// The states of a message a flush may claim, and a removal may delete.
constexpr std::string_view kUnclaimedStatuses = "'queued', 'failed'";
// The states of a message not yet handed to the server for good: shown as waiting.
constexpr std::string_view kUnsentStatuses = "'queued', 'failed', 'sending'";

// "wren@example.org (SMTP login wren)".
std::string sender_text(const OutboxSender& sender) {
  // An empty login is a known sender without SMTP login. It is not the same as an unknown sender,
  // which is an empty optional.
  if (sender.login.empty()) return fmt::format("{} (no SMTP login)", sender.address);
  return fmt::format("{} (SMTP login {})", sender.address, sender.login);
}

// Runs an outbox query whose only parameters are an optional account id (?1) and,
// when given, a page size after it. A read: no user write's turn is taken for it.
Result<std::vector<OutboxMessage>> query_outbox(const StoreConnections& store, const std::string& sql,
                                                const std::optional<std::string>& account_id,
                                                std::optional<int64_t> page) {
  auto connection = store.connect();
  if (!connection) return fail(std::move(connection.error()));
  auto query = connection->prepare(sql);
  if (!query) return fail(std::move(query.error()));
  // Parameters are numbered in the order they are bound: with an account the page is ?2, without
  // one it is ?1. The SQL passed in must number them the same way.
  int index = 0;
  if (account_id) query->bind(++index, *account_id);
  if (page) query->bind(++index, *page);
  // One row that cannot be read, such as one with malformed progress, fails the whole query.
  return read_all_rows(*query, &Outbox::row_to_outbox);
}

// The delivery_progress column: NULL while no transaction took the message in part,
// otherwise {"delivered": [address ...], "refused": [{"address": ..., "refusal": ...} ...]}.
std::optional<std::string> progress_json(const smtp::DeliveryProgress& progress) {
  // Empty progress is stored as NULL, which progress_from_json turns back into empty progress.
  if (progress.empty()) return std::nullopt;
  nlohmann::ordered_json refused = nlohmann::ordered_json::array();
  for (const auto& entry : progress.refused) refused.push_back({{"address", entry.address}, {"refusal", entry.refusal}});
  nlohmann::ordered_json json = {{"delivered", progress.delivered}, {"refused", std::move(refused)}};
  // Refusals are text from outside and may not be valid UTF-8. By default dump throws on such
  // bytes; this handler writes a replacement character instead, so the progress can still be
  // stored.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<smtp::DeliveryProgress> progress_from_json(const std::optional<std::string>& text) {
  smtp::DeliveryProgress progress;
  if (!text) return progress;
  try {
    // Malformed text, a missing key and a value of the wrong type all throw types derived from the
    // exception caught below, so each comes back as an error. Nothing half read is returned, since
    // the failure replaces `progress`.
    const auto json = nlohmann::json::parse(*text);
    progress.delivered = json.at("delivered").get<std::vector<std::string>>();
    for (const auto& entry : json.at("refused"))
      progress.refused.push_back({entry.at("address").get<std::string>(), entry.at("refusal").get<std::string>()});
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()).context("Reading the column delivery_progress failed"));
  }
  return progress;
}

}  // namespace

bool same_sender(const OutboxSender& written, const OutboxSender& now) {
  return written.login == now.login && ascii_iequals(written.address, now.address);
}

std::string missing_account_text(std::string_view account_id, const std::optional<OutboxSender>& written) {
  // The sender is named only when the row recorded one; otherwise the sentence ends after "added
  // again".
  return fmt::format("Account `{}` is no longer configured; the message waits until it is added again{}", account_id,
                     written ? " sending from " + sender_text(*written) : std::string());
}

std::string other_sender_text(std::string_view account_id, const OutboxSender& now, const OutboxSender& written) {
  return fmt::format("Account `{}` now sends mail from {} in place of {}; the message was not sent", account_id,
                     sender_text(now), sender_text(written));
}

// Turns one row of kColumns into a message. The plain columns are read first, and the sender and
// the progress are filled in once the reads are known to have worked.
Result<OutboxMessage> Outbox::row_to_outbox(const sqlite::Statement& row) {
  sqlite::RowReader read(row);
  OutboxMessage message{
      .id = read.text(0),
      .account_id = read.text(1),
      .raw_message = read.text(2),
      .status = read.text(3),
      .attempts = static_cast<uint32_t>(read.integer(4)),
      .last_error = read.optional_text(5),
      .created_at = read.integer(6),
      .updated_at = read.integer(7),
      .sent_at = read.optional_integer(8),
      .sent_copy_pending = read.integer(9) != 0,
      .delivery_progress = {},
      .sender = std::nullopt,
  };
  const auto progress_text = read.optional_text(10);
  auto sender_login = read.optional_text(11), sender_address = read.optional_text(12);
  // Covers the reads above as a whole, so it must come before the sender and progress texts are
  // used.
  if (read.error()) return fail(*read.error());
  // Both columns must be set. A row with only one of them is treated as having no recorded sender.
  if (sender_login && sender_address) message.sender = OutboxSender{std::move(*sender_login), std::move(*sender_address)};
  auto progress = progress_from_json(progress_text);
  if (!progress) return fail(std::move(progress.error()));
  message.delivery_progress = std::move(*progress);
  return message;
}

// Queues a message and returns the id made for it. Without a sender both sender columns are NULL,
// and record_unknown_senders can fill them in later.
Result<std::string> Outbox::enqueue_raw_message(std::string_view account_id, const std::optional<OutboxSender>& sender,
                                                std::string_view raw_message) const {
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  std::string id = new_uuid_v4();
  // ?4 serves as both created_at and updated_at. The message starts with no attempts and no error.
  auto inserted = connection->run(
      "INSERT INTO outbox (id, account_id, raw_message, status, attempts, last_error, created_at, updated_at, "
      "sent_at, sender_login, sender_address) VALUES (?1, ?2, ?3, 'queued', 0, NULL, ?4, ?4, NULL, ?5, ?6)",
      id, account_id, raw_message, unix_now(), sender ? std::optional<std::string>(sender->login) : std::nullopt,
      sender ? std::optional<std::string>(sender->address) : std::nullopt);
  if (!inserted) return fail(std::move(inserted.error()));
  logging::info("outbox", "Queued outgoing message id={} account={}", id, account_id);
  return id;
}

// The messages a flush may try, oldest first. Failed ones are included, so a failure does not take
// a message out of later flushes; rows being sent are left out.
Result<std::vector<OutboxMessage>> Outbox::pending_outbox(const std::optional<std::string>& account_id) const {
  const std::string sql =
      fmt::format("SELECT {} FROM outbox WHERE {}status IN ({}) ORDER BY created_at", kColumns,
                  account_id ? "account_id = ?1 AND " : "", kUnclaimedStatuses);
  return query_outbox(connections_, sql, account_id, std::nullopt);
}

Result<std::vector<OutboxMessage>> Outbox::list_outbox(const std::optional<std::string>& account_id, bool include_sent,
                                                       uint32_t limit) const {
  // A limit of 0 becomes 1 and a limit of 9999 becomes 500.
  const int64_t page = std::clamp<uint32_t>(limit, 1, kOutboxPageMax);
  // Newest first, so a full page drops the oldest messages. The number of the LIMIT parameter
  // depends on whether ?1 is taken by the account.
  const std::string sql =
      fmt::format("SELECT {} FROM outbox WHERE {}status IN ({}) ORDER BY created_at DESC LIMIT ?{}", kColumns,
                  account_id ? "account_id = ?1 AND " : "",
                  include_sent ? fmt::format("{}, 'sent'", kUnsentStatuses) : std::string(kUnsentStatuses),
                  account_id ? 2 : 1);
  return query_outbox(connections_, sql, account_id, page);
}

Status Outbox::mark_outbox_sent(std::string_view id, const std::optional<std::string>& note,
                                bool sent_copy_pending) const {
  // Prepares and commits in one go, for callers with no need to have the statement ready
  // beforehand.
  auto mark = prepare_outbox_sent(id);
  if (!mark) return fail(std::move(mark.error()));
  return mark->commit(note, sent_copy_pending);
}

// Prepares the update without running it, so the row is unchanged until commit is called. A
// statement that cannot be prepared is thus reported before the caller goes on to the step it
// wants to record.
Result<OutboxSentMark> Outbox::prepare_outbox_sent(std::string_view id) const {
  auto update = connections_.writer().prepare(
      "UPDATE outbox SET status = 'sent', attempts = attempts + 1, last_error = ?3, updated_at = ?2, sent_at = ?2, "
      "sent_copy_pending = ?4 WHERE id = ?1");
  if (!update) return fail(std::move(update.error()));
  return OutboxSentMark(std::move(*update), std::string(id));
}

// The time is read at the acceptance, not when the mark was made ready.
Status OutboxSentMark::commit(const std::optional<std::string>& note, bool sent_copy_pending) const {
  // The values are bound in the order ?1 to ?4. The one time read here becomes both updated_at and
  // sent_at.
  auto changed = update_.run_first(
      [&](sqlite::Statement& update) { update.bind_all(id_, unix_now(), note, sent_copy_pending); });
  if (!changed) return fail(std::move(changed.error()));
  return {};
}

// Messages already sent whose copy is still to be stored. mark_outbox_sent_copy_done takes a row
// off this list.
Result<std::vector<OutboxMessage>> Outbox::pending_sent_copies(const std::optional<std::string>& account_id) const {
  const std::string sql =
      fmt::format("SELECT {} FROM outbox WHERE {}status = 'sent' AND sent_copy_pending = 1 ORDER BY created_at",
                  kColumns, account_id ? "account_id = ?1 AND " : "");
  return query_outbox(connections_, sql, account_id, std::nullopt);
}

Status Outbox::mark_outbox_sent_copy_done(std::string_view id, const std::optional<std::string>& note) const {
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  // A note is added to what is there: "a" and the note "b" give "a; b". The NULL cases come first
  // because joining text with NULL gives NULL in SQL, which would lose the text already stored.
  auto changed = connection->run(
      "UPDATE outbox SET sent_copy_pending = 0, updated_at = ?2, last_error = CASE WHEN ?3 IS NULL THEN last_error "
      "WHEN last_error IS NULL THEN ?3 ELSE last_error || '; ' || ?3 END WHERE id = ?1",
      id, unix_now(), note);
  if (!changed) return fail(std::move(changed.error()));
  return {};
}

Status Outbox::record_delivery_progress(std::string_view id, const smtp::DeliveryProgress& progress) const {
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  // Only a row still being sent takes progress. For any other state the update matches nothing,
  // and that is not reported as an error. The new progress replaces the old as a whole, so it must
  // include what was recorded before.
  auto changed = connection->run(
      "UPDATE outbox SET delivery_progress = ?2, updated_at = ?3 WHERE id = ?1 AND status = 'sending'", id,
      progress_json(progress), unix_now());
  if (!changed) return fail(std::move(changed.error()));
  return {};
}

// Tells two cases apart: no progress given keeps the stored column, while progress given but empty
// clears it to NULL.
Status Outbox::mark_outbox_failed(std::string_view id, std::string_view error,
                                  const std::optional<smtp::DeliveryProgress>& progress) const {
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  // ?4 says whether progress was given and ?5 is its text. ?5 alone could not tell the two cases
  // apart, as it is NULL in both.
  auto changed = connection->run(
      "UPDATE outbox SET status = 'failed', attempts = attempts + 1, last_error = ?2, updated_at = ?3, "
      "delivery_progress = CASE WHEN ?4 THEN ?5 ELSE delivery_progress END WHERE id = ?1",
      id, error, unix_now(), progress.has_value(), progress ? progress_json(*progress) : std::nullopt);
  if (!changed) return fail(std::move(changed.error()));
  return {};
}

Result<std::optional<OutboxMessage>> Outbox::outbox_message(std::string_view id) const {
  // The id travels in the account parameter of query_outbox, which simply binds it as ?1.
  auto rows = query_outbox(connections_, fmt::format("SELECT {} FROM outbox WHERE id = ?1", kColumns), std::string(id),
                           std::nullopt);
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty()) return std::optional<OutboxMessage>();
  return std::optional<OutboxMessage>(std::move(rows->front()));
}

// Gives true to the caller whose update moved the row to 'sending', and false if the row is
// missing or in a state that cannot be claimed.
Result<bool> Outbox::claim_for_sending(std::string_view id) const {
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  // The state is tested and changed in one statement, so of two callers only one can get the row.
  // The attempt is not counted here but when the send ends as sent, failed or interrupted.
  auto claimed = connection->run(
      fmt::format("UPDATE outbox SET status = 'sending', updated_at = ?2 WHERE id = ?1 AND status IN ({})",
                  kUnclaimedStatuses),
      id, unix_now());
  if (!claimed) return fail(std::move(claimed.error()));
  return *claimed > 0;
}

// Takes back each row in 'sending', of whatever account, and cannot tell a stopped send from one
// still running. It must therefore run before any send starts, or a message in progress could be
// claimed a second time.
Result<size_t> Outbox::put_back_interrupted_sends() const {
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  // The interrupted try counts as an attempt. The recorded delivery progress is left in place for
  // the next one.
  auto put_back = connection->run(
      "UPDATE outbox SET status = 'queued', attempts = attempts + 1, last_error = ?1, updated_at = ?2 "
      "WHERE status = 'sending'",
      kInterruptedSendText, unix_now());
  if (!put_back) return fail(std::move(put_back.error()));
  if (*put_back > 0)
    logging::info("outbox", "Queued again {} outgoing message(s) a stopped daemon was sending", *put_back);
  return static_cast<size_t>(*put_back);
}

// Deletes a queued or failed message, or tells why it was not deleted.
Result<OutboxRemoval> Outbox::remove_if_not_claimed(std::string_view id) const {
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  // A row whose claim ends (failed) between the delete and the look that follows is
  // unclaimed again: deleting it once more settles it.
  for (;;) {
    // The state is tested within the delete itself, so a row claimed just before is left alone.
    auto deleted = connection->run(
        fmt::format("DELETE FROM outbox WHERE id = ?1 AND status IN ({})", kUnclaimedStatuses), id);
    if (!deleted) return fail(std::move(deleted.error()));
    if (*deleted > 0) return OutboxRemoval::removed;
    // Read only after the delete matched nothing, to find out why: the row is gone, claimed or
    // sent.
    auto row = outbox_message(id);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return OutboxRemoval::not_found;
    if ((*row)->status == kOutboxSending) return OutboxRemoval::being_sent;
    if ((*row)->status == kOutboxSent) return OutboxRemoval::already_sent;
    // Only a queued or failed row may go round again. An unknown state would never match the
    // delete, and the loop would not end.
    if ((*row)->status != kOutboxQueued && (*row)->status != kOutboxFailed)
      return fail(fmt::format("Outbox message `{}` has the unknown status `{}`", id, (*row)->status));
  }
}

namespace {

// Sets an unclaimed, unsent row aside in `status` with why; no attempt is counted. A row
// that already says so is left as it is: each flush would rewrite it otherwise.
Status set_aside(const StoreConnections& store, std::string_view id, std::string_view status, std::string_view why) {
  auto connection = store.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  // IS NOT also compares with NULL: a row without an error differs from `why` and is updated,
  // where <> would give NULL and skip it.
  auto changed = connection->run(
      fmt::format("UPDATE outbox SET status = ?2, last_error = ?3, updated_at = ?4 WHERE id = ?1 "
                  "AND status IN ({}) AND (status <> ?2 OR last_error IS NOT ?3)",
                  kUnclaimedStatuses),
      id, status, why, unix_now());
  if (!changed) return fail(std::move(changed.error()));
  return {};
}

}  // namespace

// The row stays queued, so pending_outbox keeps returning it and it can go out once its account is
// back.
Status Outbox::wait_for_account(std::string_view id, std::string_view why) const {
  return set_aside(connections_, id, kOutboxQueued, why);
}

// The row shows as failed but can still be claimed or removed, as both failed and queued rows are
// unclaimed.
Status Outbox::refuse_other_sender(std::string_view id, std::string_view why) const {
  return set_aside(connections_, id, kOutboxFailed, why);
}

// Gives the account's rows without a recorded sender the one passed in, and returns how many were
// changed. Call it while that sender is still the right one for them, since a login once set is
// not replaced here.
Result<int64_t> Outbox::record_unknown_senders(std::string_view account_id, const OutboxSender& sender) const {
  auto connection = connections_.connect_durable();
  if (!connection) return fail(std::move(connection.error()));
  // Sent rows matter only while their sent copy is still to be stored; the finished ones keep
  // their NULL.
  return connection->run(
      "UPDATE outbox SET sender_login = ?2, sender_address = ?3 WHERE account_id = ?1 AND sender_login IS NULL "
      "AND (status <> 'sent' OR sent_copy_pending = 1)",
      account_id, sender.login, sender.address);
}

}  // namespace wrenbox_core::mail_store
