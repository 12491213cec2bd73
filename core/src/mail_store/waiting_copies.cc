// Which copy of a message a key names: the one answer the lists, queueing a change and the
// replay share.
#include "wrenbox_core/mail_store/waiting_copies.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "read_queries.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mail_store/overlay.h"
#include "wrenbox_core/siphash.h"

namespace wrenbox_core::mail_store {

std::string waiting_copy_key(std::string_view operation_id) {
  SipHasher13 hasher;
  hasher.write("waiting copy of change ");
  hasher.write(operation_id);
  return std::to_string(hasher.finish());
}

namespace waiting_copies_detail {

void change_flags(MessageRecord& record, const PendingOperation& operation) {
  apply_flag_update_bits(record.flags, operation.seen, operation.flagged);
}
void change_flags(bool& unseen, const PendingOperation& operation) {
  if (operation.seen) unseen = !*operation.seen;
}
void relocate(MessageRecord& record, const MessageKey& key) {
  record.mailbox_hash = key.first;
  record.envelope_hash = key.second;
}
void relocate(bool&, const MessageKey&) {}

}  // namespace waiting_copies_detail

CopyRoots::CopyRoots(const std::vector<PendingOperation>& operations) {
  // A waiting copy is made by a change queued before every change on it, so one pass in
  // queue order finds each key's root.
  for (const auto& operation : operations) {
    if (!operation.is_active() || operation.copy_key.empty()) continue;
    roots_.emplace(operation.copy_key, root_of(operation.envelope_hash));
  }
}

std::string_view CopyRoots::root_of(std::string_view key) const {
  auto found = roots_.find(key);
  return found == roots_.end() ? key : found->second;
}

namespace {

// The open changes the lists lay over what they read (ChangeQueue::
// active_pending_operations_with_conn), here those naming ?2 or making the waiting copy ?2.
constexpr std::string_view kOpenAndListed =
    "status IN ('queued', 'running') AND NOT (kind IN ('copy_message', 'move_message') "
    "AND (destination_mailbox_hash IN (SELECT mailbox_hash FROM unlisted_mailboxes WHERE account_id = ?1) "
    "OR source_mailbox_hash IN (SELECT mailbox_hash FROM unlisted_mailboxes WHERE account_id = ?1)))";


// One message's copies once its open changes are laid over its cached rows: each copy by
// key, with the cached row it comes from; where the keys waiting moves took away lead; and
// the copies waiting deletes drop.
struct WalkedMessage {
  std::multimap<MessageKey, MessageKey> held;
  KeyLeads leads;
  std::map<MessageKey, MessageKey> dropped;
};

struct ChangeInQueue {
  int64_t rowid = 0;
  PendingOperation operation;
};

Result<std::vector<ChangeInQueue>> changes_of_key(sqlite::Statement& query, std::string_view account_id,
                                                  std::string_view key) {
  query.reset();
  query.bind_all(account_id, key);
  std::vector<ChangeInQueue> changes;
  while (true) {
    auto row = query.step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return changes;
    auto operation = ChangeQueue::row_to_pending_operation(query);
    if (!operation) return fail(std::move(operation.error()));
    auto rowid = query.column_int64(ChangeQueue::kPendingOperationColumns);
    if (!rowid) return fail(std::move(rowid.error()));
    changes.push_back({*rowid, std::move(*operation)});
  }
}

// The open changes of the message the key belongs to, of its cached rows and of every
// waiting copy of it, in queue order, and the envelope hash of its cached rows.
Result<std::pair<std::string, std::vector<PendingOperation>>> changes_of_message(sqlite::Connection& connection,
                                                                                 std::string_view account_id,
                                                                                 std::string_view key) {
  auto query = connection.prepare(changes_of_key_query());
  if (!query) return fail(std::move(query.error()));
  // A waiting copy's key: its message is the one the change that made it copied, which
  // may itself be a waiting copy.
  std::string root(key);
  std::set<std::string> chain{root};
  auto changes = changes_of_key(*query, account_id, root);
  while (changes) {
    auto maker = std::find_if(changes->begin(), changes->end(),
                              [&](const ChangeInQueue& change) { return change.operation.copy_key == root; });
    if (maker == changes->end() || !chain.insert(maker->operation.envelope_hash).second) break;
    root = maker->operation.envelope_hash;
    changes = changes_of_key(*query, account_id, root);
  }
  // Then the changes of its cached rows and of every waiting copy made of them.
  std::map<int64_t, PendingOperation> in_order;
  std::vector<std::string> keys{root};
  std::set<std::string> queried{root};
  for (size_t next = 0;;) {
    if (!changes) return fail(std::move(changes.error()));
    for (auto& [rowid, operation] : *changes) {
      if (!operation.copy_key.empty() && queried.insert(operation.copy_key).second) keys.push_back(operation.copy_key);
      in_order.emplace(rowid, std::move(operation));
    }
    if (++next == keys.size()) break;
    changes = changes_of_key(*query, account_id, keys[next]);
  }
  std::vector<PendingOperation> operations;
  for (auto& [rowid, operation] : in_order) operations.push_back(std::move(operation));
  return std::pair{std::move(root), std::move(operations)};
}

// The mailboxes that hold a cached row of the message. CROSS JOIN keeps the mailboxes
// outside: one primary-key probe each, not a walk of the account's messages.
Result<std::vector<std::string>> cached_in(sqlite::Connection& connection, std::string_view account_id,
                                           std::string_view envelope_hash) {
  auto query = connection.prepare(
      "SELECT m.mailbox_hash FROM mailboxes AS b CROSS JOIN messages AS m ON m.account_id = b.account_id "
      "AND m.mailbox_hash = b.hash AND m.envelope_hash = ?2 WHERE b.account_id = ?1");
  if (!query) return fail(std::move(query.error()));
  query->bind_all(account_id, envelope_hash);
  return read_all_rows(*query, &first_text_column);
}

Result<WalkedMessage> walk_message(sqlite::Connection& connection, std::string_view account_id,
                                   const std::string& root, const std::vector<PendingOperation>& operations) {
  WalkedMessage walked;
  auto mailboxes = cached_in(connection, account_id, root);
  if (!mailboxes) return fail(std::move(mailboxes.error()));
  for (auto& mailbox : *mailboxes) {
    MessageKey key{std::move(mailbox), root};
    walked.held.emplace(key, key);
  }
  for (const auto& operation : operations) {
    if (operation.kind == PendingOperationKind::delete_message) {
      if (auto found = walked.held.find({operation.source_mailbox_hash, operation.envelope_hash});
          found != walked.held.end())
        walked.dropped.insert_or_assign(found->first, found->second);
    }
    apply_to_copies(walked.held, operation, &walked.leads);
  }
  return walked;
}

// What a change of the copy under `at`, which comes from the cached row `from`, is
// addressed under: the row's message, numbered by the mailbox the copy is in.
Result<std::optional<NamedCopy>> named(sqlite::Connection& connection, std::string_view account_id, MessageKey at,
                                       const MessageKey& from) {
  auto address = cached_address(connection, account_id, from.first, from.second);
  if (!address) return fail(std::move(address.error()));
  if (!*address) return std::optional<NamedCopy>();
  if (at.first != from.first) {
    auto uidvalidity = recorded_uidvalidity(connection, account_id, at.first);
    if (!uidvalidity) return fail(std::move(uidvalidity.error()));
    (*address)->uidvalidity = *uidvalidity;
  }
  return std::optional<NamedCopy>(NamedCopy{std::move(at), std::move(**address)});
}

// A copy of a message as the older version's lists held it, by the key it has from now on:
// the cached row's own, or the key of the waiting copy's copy or move. Neither a flag
// change nor a move changes which copy it is.
struct OwnKey {
  std::string key;
};
void change_flags(OwnKey&, const PendingOperation&) {}
void relocate(OwnKey&, const MessageKey&) {}

// The open changes of every account, each account's in queue order. A row of a kind no
// version wrote is no change the lists laid over: it is left as it is.
Result<std::vector<PendingOperation>> open_changes_of_every_account(sqlite::Connection& connection) {
  auto query = connection.prepare(
      fmt::format("SELECT {} FROM pending_operations WHERE status IN ('queued', 'running') AND kind IN "
                  "('set_flags', 'copy_message', 'move_message', 'delete_message') ORDER BY account_id, rowid",
                  ChangeQueue::pending_operation_columns()));
  if (!query) return fail(std::move(query.error()));
  return read_all_rows(*query, &ChangeQueue::row_to_pending_operation);
}

}  // namespace

Result<int64_t> key_copies_queued_without_keys(DurableConnection& connection) {
  auto operations = open_changes_of_every_account(connection);
  if (!operations) return fail(std::move(operations.error()));
  auto rekey = connection.prepare("UPDATE pending_operations SET envelope_hash = ?2, copy_key = ?3 WHERE id = ?1");
  if (!rekey) return fail(std::move(rekey.error()));
  // Keys are an account's own: each account's changes are laid over its cached rows alone.
  std::multimap<MessageKey, OwnKey> held;
  std::set<std::string> seeded;
  std::string account_id;
  int64_t keyed = 0;
  for (const auto& operation : *operations) {
    if (operation.account_id != account_id) {
      held.clear();
      seeded.clear();
      account_id = operation.account_id;
    }
    // The message's cached rows, held before any of its changes: only a change of the
    // message puts a copy under its key.
    if (seeded.insert(operation.envelope_hash).second) {
      auto mailboxes = cached_in(connection, account_id, operation.envelope_hash);
      if (!mailboxes) return fail(std::move(mailboxes.error()));
      for (auto& mailbox : *mailboxes)
        held.emplace(MessageKey{std::move(mailbox), operation.envelope_hash}, OwnKey{operation.envelope_hash});
    }
    const MessageKey source{operation.source_mailbox_hash, operation.envelope_hash};
    auto after = held.upper_bound(source);
    const bool holds = after != held.begin() && std::prev(after)->first == source;
    const std::string names = holds ? std::prev(after)->second.key : operation.envelope_hash;
    const bool transfers =
        operation.kind == PendingOperationKind::copy_message || operation.kind == PendingOperationKind::move_message;
    std::string copy_key = operation.copy_key;
    if (transfers && copy_key.empty()) copy_key = waiting_copy_key(operation.id);
    // The older rule: the copy goes under its source's key, and a change on a key held
    // several times acts on the copy put there last.
    apply_to_copies(held, operation);
    if (transfers && holds)
      std::prev(held.upper_bound(MessageKey{operation.destination_mailbox_hash, placed_key(operation)}))->second.key =
          copy_key;
    if (names == operation.envelope_hash && copy_key == operation.copy_key) continue;
    rekey->reset();
    rekey->bind_all(operation.id, names,
                    copy_key.empty() ? std::optional<std::string>() : std::optional<std::string>(copy_key));
    if (auto done = rekey->step(); !done) return fail(std::move(done.error()));
    ++keyed;
  }
  if (keyed > 0)
    logging::info("db", "Gave {} queued changes of an older queue the keys of the copies they name", keyed);
  return keyed;
}

// Queueing a change asks this at least once, so it must cost a seek whatever waits: one
// select per key column, each on its own index. With the two tests ORed in one select
// SQLite reads every open change of the account instead, and queueing thousands of moves
// grows with the square of their number.
std::string changes_of_key_query() {
  const auto select = [](std::string_view key_column) {
    return fmt::format("SELECT {}, rowid FROM pending_operations WHERE account_id = ?1 AND {} = ?2 AND {}",
                       ChangeQueue::pending_operation_columns(), key_column, kOpenAndListed);
  };
  return fmt::format("{} UNION {}", select("envelope_hash"), select("copy_key"));
}

Result<std::optional<NamedCopy>> copy_named_by(sqlite::Connection& connection, std::string_view account_id,
                                               std::string_view mailbox_hash, std::string_view key) {
  MessageKey at{std::string(mailbox_hash), std::string(key)};
  std::set<MessageKey> visited;
  while (visited.insert(at).second) {
    auto changes = changes_of_message(connection, account_id, at.second);
    if (!changes) return fail(std::move(changes.error()));
    auto& [root, operations] = *changes;
    if (operations.empty()) {
      // Nothing waits for the message: its cached row, if it has one here.
      auto address = cached_address(connection, account_id, at.first, at.second);
      if (!address) return fail(std::move(address.error()));
      if (*address) return std::optional<NamedCopy>(NamedCopy{std::move(at), std::move(**address)});
    } else {
      auto walked = walk_message(connection, account_id, root, operations);
      if (!walked) return fail(std::move(walked.error()));
      while (true) {
        if (auto held = walked->held.find(at); held != walked->held.end())
          return named(connection, account_id, at, held->second);
        if (auto dropped = walked->dropped.find(at); dropped != walked->dropped.end())
          return named(connection, account_id, at, dropped->second);
        auto lead = walked->leads.find(at);
        if (lead == walked->leads.end() || !visited.insert(lead->second).second) break;
        at = lead->second;
      }
      // A caller that listed before waiting copies had keys of their own names one in its
      // destination by its message's key: the one waiting copy of it there, if only one is.
      if (at.second == root) {
        const std::pair<const MessageKey, MessageKey>* only = nullptr;
        size_t there = 0;
        for (const auto& copy : walked->held)
          if (copy.first.first == at.first && copy.first.second != root && ++there == 1) only = &copy;
        if (there == 1) return named(connection, account_id, only->first, only->second);
      }
    }
    // A copy or move that ran put the message elsewhere under a key of its own there.
    auto followed = MessageCache::followed_key_with_conn(connection, account_id, at.first, at.second);
    if (!followed) return fail(std::move(followed.error()));
    if (!*followed) break;
    at = std::move(**followed);
  }
  return std::optional<NamedCopy>();
}

Status follow_placed_copy(DurableConnection& connection, std::string_view account_id,
                          std::string_view source_mailbox_hash, std::string_view envelope_hash,
                          std::string_view destination_mailbox_hash, std::string_view placed_as, int64_t now) {
  std::string waiting_key, shown_in;
  bool moved = false;
  {
    auto query = connection.prepare(
        "SELECT kind, COALESCE(copy_key, envelope_hash), destination_mailbox_hash FROM pending_operations "
        "WHERE account_id = ?1 AND source_mailbox_hash = ?2 AND envelope_hash = ?3 AND status = 'running' "
        "AND kind IN ('copy_message', 'move_message') ORDER BY rowid LIMIT 1");
    if (!query) return fail(std::move(query.error()));
    query->bind_all(account_id, source_mailbox_hash, envelope_hash);
    auto row = query->step();
    if (!row) return fail(std::move(row.error()));
    // No copy or move of it runs: the cache changed by itself, and no list showed a copy
    // it made.
    if (!*row) return {};
    sqlite::RowReader read(*query);
    moved = read.text(0) == as_str(PendingOperationKind::move_message);
    waiting_key = read.text(1);
    shown_in = read.text(2);
    if (read.error()) return fail(*read.error());
    if (shown_in.empty()) shown_in = destination_mailbox_hash;
  }
  // The changes on the waiting copy are now changes of the placed message, which the
  // destination numbers: they are addressed under its UIDVALIDITY, which the replay checked
  // against the server before placing the copy.
  auto followed = connection.run(
      "UPDATE pending_operations SET source_mailbox_hash = ?4, envelope_hash = ?5, updated_at = ?6, "
      "addressed_uidvalidity = (SELECT uidvalidity FROM mailbox_uidvalidity AS u WHERE u.account_id = ?1 "
      "AND u.mailbox_hash = ?4) WHERE account_id = ?1 AND source_mailbox_hash = ?2 AND envelope_hash = ?3 "
      "AND status IN ('queued', 'failed')",
      account_id, shown_in, waiting_key, destination_mailbox_hash, placed_as, now);
  if (!followed) return fail(std::move(followed.error()));
  std::vector<MessageKey> leading{{shown_in, waiting_key}};
  if (moved) leading.emplace_back(std::string(source_mailbox_hash), std::string(envelope_hash));
  for (const auto& [mailbox, key] : leading) {
    if (mailbox == destination_mailbox_hash && key == placed_as) continue;
    auto kept = connection.run(
        "INSERT OR REPLACE INTO followed_keys (account_id, mailbox_hash, envelope_hash, followed_to, placed_in, "
        "placed_uidvalidity, followed_at) VALUES (?1, ?2, ?3, ?4, ?5, (SELECT uidvalidity FROM mailbox_uidvalidity "
        "WHERE account_id = ?1 AND mailbox_hash = ?5), ?6)",
        account_id, mailbox, key, placed_as, destination_mailbox_hash, now);
    if (!kept) return fail(std::move(kept.error()));
  }
  return {};
}

}  // namespace wrenbox_core::mail_store
