#include "wrenbox_core/mail_store/overlay.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <set>

namespace wrenbox_core::mail_store {
namespace {

bool only_flag_changes(const std::vector<PendingOperation>& operations) {
  return std::all_of(operations.begin(), operations.end(), [](const PendingOperation& operation) {
    return operation.kind == PendingOperationKind::set_flags;
  });
}

void apply_flag_changes_in_place(std::vector<MessageRecord>& messages,
                                 const std::vector<PendingOperation>& operations) {
  for (const auto& operation : operations) {
    if (!operation.is_active()) continue;
    for (auto& message : messages) {
      if (message.mailbox_hash == operation.source_mailbox_hash && message.envelope_hash == operation.envelope_hash) {
        apply_flag_update_bits(message.flags, operation.seen, operation.flagged);
      }
    }
  }
}

// Every cached copy of the messages the operations touch, as unseen or not. The join
// through mailboxes turns the look-up by envelope hash into one primary-key probe per
// mailbox instead of a scan of the account's messages; every message row has its
// mailbox row, so the same rows are found. CROSS JOIN keeps that order: left to itself
// SQLite puts the messages outside and walks the whole account.
Result<UnseenState> touched_copies(sqlite::Connection& connection, std::string_view account_id,
                                   const std::vector<PendingOperation>& operations) {
  std::set<std::string_view> envelopes;
  for (const auto& operation : operations) {
    if (operation.is_active()) envelopes.insert(operation.envelope_hash);
  }
  UnseenState state;
  if (envelopes.empty()) return state;
  auto query = connection.prepare(
      "SELECT m.mailbox_hash, m.envelope_hash, m.flags FROM mailboxes AS b CROSS JOIN messages AS m "
      "ON m.account_id = b.account_id AND m.mailbox_hash = b.hash AND m.envelope_hash = ?2 WHERE b.account_id = ?1");
  if (!query) return fail(std::move(query.error()));
  for (auto envelope : envelopes) {
    query->reset();
    query->bind_all(account_id, envelope);
    while (true) {
      auto row = query->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      sqlite::RowReader read(*query);
      MessageKey key{read.text(0), read.text(1)};
      const auto flags = static_cast<uint32_t>(read.integer(2));
      if (read.error()) return fail(*read.error());
      state.emplace(std::move(key), (flags & kFlagSeen) == 0);
    }
  }
  return state;
}

std::pair<uint64_t, uint64_t> counts_of(const MailboxCounts& counts, const std::string& mailbox_hash) {
  auto found = counts.find(mailbox_hash);
  return found == counts.end() ? std::pair<uint64_t, uint64_t>{0, 0} : found->second;
}

int64_t difference(uint64_t after, uint64_t before) {
  return static_cast<int64_t>(after) - static_cast<int64_t>(before);
}

}  // namespace

void apply_flag_update_bits(uint32_t& flags, std::optional<bool> seen, std::optional<bool> flagged) {
  flags = apply_flag_changes(flags, FlagChanges{.seen = seen, .flagged = flagged});
}

void apply_pending_operations_to_messages(std::vector<MessageRecord>& messages,
                                          const std::vector<PendingOperation>& operations) {
  if (operations.empty()) return;
  if (only_flag_changes(operations)) {
    apply_flag_changes_in_place(messages, operations);
    return;
  }
  // Ordered by key, so the result does not depend on hashing: readers that take the
  // first match or sort stably get the same answer every time.
  std::multimap<MessageKey, MessageRecord> held;
  for (auto& message : messages) {
    MessageKey key{message.mailbox_hash, message.envelope_hash};
    held.emplace(std::move(key), std::move(message));
  }
  for (const auto& operation : operations) apply_to_copies(held, operation);
  messages.clear();
  messages.reserve(held.size());
  for (auto& [key, message] : held) messages.push_back(std::move(message));
}

ListingOverlay::ListingOverlay(const ActiveChanges& changes, ListingScope scope)
    : changes_(&changes), scope_(std::move(scope)) {}

Result<ListingOverlay> ListingOverlay::build(const ActiveChanges& changes, ListingScope scope,
                                             const ReadCopy& read_copy, Order order) {
  ListingOverlay overlay(changes, std::move(scope));
  std::vector<char> shows;
  for (std::string_view mailbox : overlay.changes_->mailboxes()) shows.push_back(overlay.scope_.shows(std::string(mailbox)));
  for (const ActiveChanges::Message& message : overlay.changes_->messages()) {
    const bool brings_in = std::any_of(message.steps.begin(), message.steps.end(), [&](const ActiveChanges::Step& step) {
      return (step.kind == PendingOperationKind::copy_message || step.kind == PendingOperationKind::move_message) &&
             shows[step.destination];
    });
    if (!brings_in) {
      // What it can take out: a row of its in a mailbox listed, for each move or delete.
      overlay.most_taken_out_ +=
          static_cast<size_t>(std::count_if(message.steps.begin(), message.steps.end(), [&](const ActiveChanges::Step& step) {
            return (step.kind == PendingOperationKind::move_message ||
                    step.kind == PendingOperationKind::delete_message) &&
                   shows[step.source];
          }));
      continue;
    }
    auto read = overlay.read_arrivals(message, read_copy);
    if (!read) return fail(std::move(read.error()));
    // What its arriving records stand for: a row in each mailbox listed that it names.
    const std::set<std::string_view>& named = **read;
    overlay.most_taken_out_ += static_cast<size_t>(std::count_if(
        named.begin(), named.end(), [&](std::string_view mailbox) { return overlay.scope_.shows(std::string(mailbox)); }));
  }
  std::sort(overlay.arriving_.begin(), overlay.arriving_.end(), order);
  for (size_t i = 0; i < overlay.arriving_.size(); ++i) overlay.arriving_by_thread_.emplace(overlay.arriving_[i].thread_id, i);
  return overlay;
}

std::vector<const MessageRecord*> ListingOverlay::arriving_in_thread(const std::string& thread_id) const {
  std::vector<const MessageRecord*> records;
  auto [first, last] = arriving_by_thread_.equal_range(thread_id);
  for (auto at = first; at != last; ++at) records.push_back(&arriving_[at->second]);
  std::sort(records.begin(), records.end());  // positions in arriving_ are listing order
  return records;
}

Result<const std::set<std::string_view>*> ListingOverlay::read_arrivals(const ActiveChanges::Message& message,
                                                                        const ReadCopy& read_copy) {
  const std::vector<PendingOperation>& operations = changes_->operations();
  std::set<std::string_view>& named = brought_in_[message.envelope_hash];
  for (const auto& step : message.steps) {
    const PendingOperation& operation = operations[step.position];
    named.insert(operation.source_mailbox_hash);
    if (!operation.destination_mailbox_hash.empty()) named.insert(operation.destination_mailbox_hash);
  }
  std::multimap<MessageKey, MessageRecord> held;
  for (std::string_view mailbox : named) {
    MessageKey key{std::string(mailbox), std::string(message.envelope_hash)};
    auto copy = read_copy(key);
    if (!copy) return fail(std::move(copy.error()));
    if (*copy) held.emplace(std::move(key), std::move(**copy));
  }
  for (const auto& step : message.steps) apply_to_copies(held, operations[step.position]);
  for (auto& [key, record] : held) {
    if (scope_.shows(key.first)) arriving_.push_back(std::move(record));
  }
  return &named;
}

bool ListingOverlay::shown(MessageRecord& row) const {
  const ActiveChanges::Message* message = changes_->of_message(row.envelope_hash);
  if (!message) return true;
  if (auto brought = brought_in_.find(row.envelope_hash); brought != brought_in_.end())
    return !brought->second.contains(row.mailbox_hash);
  // Nothing comes into the listing, so no operation of the message puts a copy where the
  // row is: only those on the row's own copy act on it, in queue order, until one takes it
  // out (a move elsewhere, a delete).
  for (const auto& step : message->steps) {
    const PendingOperation& operation = changes_->operations()[step.position];
    if (operation.source_mailbox_hash != row.mailbox_hash || operation.envelope_hash != row.envelope_hash) continue;
    switch (operation.kind) {
      case PendingOperationKind::set_flags:
        apply_flag_update_bits(row.flags, operation.seen, operation.flagged);
        break;
      case PendingOperationKind::copy_message:
        break;
      case PendingOperationKind::move_message:
      case PendingOperationKind::delete_message:
        return false;
    }
  }
  return true;
}

Result<std::shared_ptr<const ListingOverlay>> ListingOverlays::of(
    const ListingScope& scope, const std::function<Result<ListingOverlay>()>& build) {
  auto kept_for_scope = [&]() -> std::shared_ptr<const ListingOverlay> {
    auto found = std::find_if(kept_.begin(), kept_.end(), [&](const auto& kept) { return kept->scope() == scope; });
    return found == kept_.end() ? nullptr : *found;
  };
  {
    std::lock_guard lock(mutex_);
    if (auto kept = kept_for_scope()) return kept;
  }
  // Built outside the lock: reads of other scopes need not wait. Two reads of one scope
  // may both build it; they build the same, and the first kept serves both after.
  auto built = build();
  if (!built) return fail(std::move(built.error()));
  auto made = std::make_shared<const ListingOverlay>(std::move(*built));
  std::lock_guard lock(mutex_);
  if (auto kept = kept_for_scope()) return kept;
  if (kept_.size() == kKept) kept_.erase(kept_.begin());
  kept_.push_back(made);
  return made;
}

MailboxCounts mailbox_message_counts(const UnseenState& state) {
  MailboxCounts counts;
  for (const auto& [key, unseen] : state) {
    auto& [messages, unseen_messages] = counts[key.first];
    ++messages;
    if (unseen) ++unseen_messages;
  }
  return counts;
}

uint64_t apply_unsigned_delta(uint64_t value, int64_t delta) {
  if (delta < 0) {
    const uint64_t decrease = static_cast<uint64_t>(-(delta + 1)) + 1;  // no overflow at INT64_MIN
    return decrease > value ? 0 : value - decrease;
  }
  const uint64_t increase = static_cast<uint64_t>(delta);
  return increase > std::numeric_limits<uint64_t>::max() - value ? std::numeric_limits<uint64_t>::max()
                                                                 : value + increase;
}

Status apply_pending_operations_to_mailboxes(sqlite::Connection& connection, std::string_view account_id,
                                             std::vector<MailboxRecord>& mailboxes,
                                             const std::vector<PendingOperation>& operations) {
  auto state = touched_copies(connection, account_id, operations);
  if (!state) return fail(std::move(state.error()));
  const MailboxCounts before = mailbox_message_counts(*state);
  for (const auto& operation : operations) apply_to_copies(*state, operation);
  const MailboxCounts after = mailbox_message_counts(*state);
  for (auto& mailbox : mailboxes) {
    const auto [messages_before, unseen_before] = counts_of(before, mailbox.hash);
    const auto [messages_after, unseen_after] = counts_of(after, mailbox.hash);
    mailbox.total = apply_unsigned_delta(mailbox.total, difference(messages_after, messages_before));
    mailbox.unseen = apply_unsigned_delta(mailbox.unseen, difference(unseen_after, unseen_before));
  }
  return {};
}

}  // namespace wrenbox_core::mail_store
