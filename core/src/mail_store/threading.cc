/*
 * Links mail messages into conversations: stored rows get a thread id in the database, and message
 * lists in memory get a reply depth. Message ids are first brought to one bare form, with a
 * placeholder built from the envelope hash when there is none, so they compare as plain strings.
 * The backfill derives reply metadata for rows that lack ids, writes it, and then has the thread
 * ids of the touched accounts worked out again, since a root can depend on other rows. Both the
 * root search and the depth walk follow parent links in a loop with a memo, so long chains use no
 * extra stack and circular links end.
 */
#include "wrenbox_core/mail_store/threading.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <set>

#include "wrenbox_core/log.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::mail_store {
namespace {

constexpr const char* kLog = "db";

// Keeps the first occurrence and the order, because the front of the list becomes the thread id
// and the back the parent: references a, b, a are kept as a, b, which makes b the parent.
void append_distinct(std::vector<std::string>& list, const std::string& id) {
  for (const auto& existing : list) {
    if (existing == id) return;
  }
  list.push_back(id);
}

// The first three fields locate the row for the update; the other two are what its metadata is
// worked out from.
struct UnfilledRow {
  std::string account_id;
  std::string mailbox_hash;
  std::string envelope_hash;
  std::string message_id;
  std::string raw_path;
};

// Reads the rows into memory before the caller starts updating, because the updates change the
// very columns this WHERE clause tests.
Result<std::vector<UnfilledRow>> read_unfilled_rows(sqlite::Connection& connection) {
  auto query = connection.prepare(
      "SELECT account_id, mailbox_hash, envelope_hash, message_id, raw_path FROM messages "
      "WHERE thread_id = '' OR message_id = ''");
  if (!query) return fail(std::move(query.error()));
  std::vector<UnfilledRow> rows;
  while (true) {
    auto more = query->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return rows;
    sqlite::RowReader read(*query);
    UnfilledRow row{read.text(0), read.text(1), read.text(2), read.text(3), read.text(4)};
    if (read.error()) return fail(*read.error());
    rows.push_back(std::move(row));
  }
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Metadata from the raw file when it can be read and parsed, else from the stored id.
ThreadMetadata metadata_for_unfilled_row(const UnfilledRow& row) {
  if (auto raw = read_file(row.raw_path)) {
    if (auto parsed = message::parse_message(*raw)) return thread_metadata_from_envelope(*parsed, row.envelope_hash);
  }
  // The reply fields stay empty, so a message known by its id alone starts a thread of its own.
  ThreadMetadata fallback;
  fallback.message_id = message_id_or_missing(row.message_id, row.envelope_hash);
  fallback.thread_id = fallback.message_id;
  return fallback;
}

Result<std::vector<RowMeta>> read_account_rows(sqlite::Connection& connection, std::string_view account_id) {
  auto query = connection.prepare(
      "SELECT mailbox_hash, envelope_hash, message_id, parent_message_id, references_json FROM messages "
      "WHERE account_id = ?1");
  if (!query) return fail(std::move(query.error()));
  query->bind(1, account_id);
  std::vector<RowMeta> rows;
  while (true) {
    auto more = query->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return rows;
    sqlite::RowReader read(*query);
    RowMeta row;
    row.mailbox_hash = read.text(0);
    row.envelope_hash = read.text(1);
    const std::string message_id = read.text(2);
    row.parent_message_id = read.text(3);
    const std::string references = read.text(4);
    if (read.error()) return fail(*read.error());
    // The same placeholder rule as in the backfill, so rows without an id do not all share one
    // empty key.
    row.message_id = message_id_or_missing(message_id, row.envelope_hash);
    // A malformed or empty list is not an error: it counts as no first reference, and the root
    // search goes by the parent instead.
    if (auto list = parse_references_json(references); list && !list->empty()) row.first_reference = list->front();
    rows.push_back(std::move(row));
  }
}

// The depth walk of one position, without recursion: follow parents until a known depth,
// a root, or a message already on the chain (a loop, whose closing message is a root).
void walk_depth(size_t start, const std::vector<MessageRecord>& messages,
                const std::unordered_map<std::string, size_t>& id_index,
                std::unordered_map<size_t, uint32_t>& depth_memo) {
  std::vector<size_t> chain;
  std::unordered_map<size_t, size_t> on_chain;  // position -> place in chain
  size_t current = start;
  uint32_t base = 0;
  size_t resolved_from = 0;  // chain entries before this get base + distance
  while (true) {
    // The known message is not on the chain, so the whole chain hangs below it: if its depth is 2,
    // its child gets 3 and the grandchild 4.
    if (auto known = depth_memo.find(current); known != depth_memo.end()) {
      base = known->second;
      resolved_from = chain.size();
      break;
    }
    chain.push_back(current);
    on_chain[current] = chain.size() - 1;
    const std::string& parent = messages[current].parent_message_id;
    auto parent_at = parent.empty() ? id_index.end() : id_index.find(parent);
    // A parent outside the list makes the message a root, so depths are relative to the messages
    // given, not to the full conversation. A message that names itself as parent is a root too.
    if (parent_at == id_index.end() || parent_at->second == current) {
      base = 0;
      resolved_from = chain.size() - 1;
      depth_memo[current] = 0;
      break;
    }
    if (auto looped = on_chain.find(parent_at->second); looped != on_chain.end()) {
      // The loop closes at the parent: it counts as the root, and the messages of the
      // chain after it hang below it in chain order, from the end back.
      const size_t root_place = looped->second;
      depth_memo[chain[root_place]] = 0;
      uint32_t depth = 0;
      // For a chain x, a, b, c where c's parent is a, a gets 0, c gets 1 and b gets 2. The entry
      // before the loop, x, is left to the last step below and gets 1.
      for (size_t place = chain.size() - 1; place > root_place; --place) depth_memo[chain[place]] = ++depth;
      base = 0;
      resolved_from = root_place;
      break;
    }
    current = parent_at->second;
  }
  uint32_t depth = resolved_from < chain.size() ? depth_memo[chain[resolved_from]] : base;
  // Runs from the resolved end back to the start, since each entry is the child of the one after
  // it and so one deeper.
  for (size_t place = resolved_from; place-- > 0;) depth_memo[chain[place]] = ++depth;
}

}  // namespace

// Trims again after removing the brackets, so "< a@b >" and "a@b" give the same id. Gives nothing
// when no text is left, as for "<>".
std::optional<std::string> normalize_message_id(std::string_view text) {
  std::string_view id = trim_white_space(text);
  while (!id.empty() && id.front() == '<') id.remove_prefix(1);
  while (!id.empty() && id.back() == '>') id.remove_suffix(1);
  id = trim_white_space(id);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// Depends on the envelope hash alone, so the same message gets the same placeholder on each call.
std::string missing_message_id(std::string_view envelope_hash) { return "missing:" + std::string(envelope_hash); }

std::string message_id_or_missing(std::string_view message_id, std::string_view envelope_hash) {
  return normalize_message_id(message_id).value_or(missing_message_id(envelope_hash));
}

// For a message c with references a and b, the parent is b and the thread id is a. Without
// references both come from in_reply_to, and without that the message is its own thread and has no
// parent. Its own id is dropped from both sources, so it cannot become its own parent.
ThreadMetadata thread_metadata_from_envelope(const message::ParsedMessage& message, std::string_view fallback_key) {
  ThreadMetadata metadata;
  metadata.message_id = normalize_message_id(message.message_id).value_or(missing_message_id(fallback_key));
  for (const auto& reference : message.references) {
    auto id = normalize_message_id(reference);
    if (id && *id != metadata.message_id) append_distinct(metadata.references, *id);
  }
  // Without an In-Reply-To header the last reference answers for it.
  std::vector<std::string> replied_to = message.in_reply_to;
  // The presence of the header decides, not its content: a header without a usable id leaves
  // in_reply_to empty even when there are references.
  if (!message.has_in_reply_to_header && !message.references.empty()) replied_to = {message.references.back()};
  for (const auto& candidate : replied_to) {
    auto id = normalize_message_id(candidate);
    if (id && *id != metadata.message_id) {
      metadata.in_reply_to = *id;
      break;
    }
  }
  metadata.parent_message_id = metadata.references.empty() ? metadata.in_reply_to : metadata.references.back();
  if (!metadata.references.empty()) {
    metadata.thread_id = metadata.references.front();
  } else {
    metadata.thread_id = metadata.in_reply_to.empty() ? metadata.message_id : metadata.in_reply_to;
  }
  return metadata;
}

std::string references_json(const std::vector<std::string>& references) {
  try {
    // The replace handler substitutes invalid UTF-8, which would otherwise throw and lose the
    // whole list; message headers may hold such bytes.
    return nlohmann::json(references).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "[]";
  }
}

// One element that is not a string rejects the whole list. An empty array is valid and gives an
// empty list.
std::optional<std::vector<std::string>> parse_references_json(std::string_view json) {
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& element : parsed) {
    if (!element.is_string()) return std::nullopt;
    ids.push_back(element.get<std::string>());
  }
  return ids;
}

// With c's parent b, b's parent a, and nothing known of a, the result is a for both c and b. The
// memo holds only while the two maps stay unchanged. The path must not hold ids from another walk,
// as they would look like a loop.
std::string root_message_id(const std::string& id, const IdMap& first_references, const IdMap& parents, IdMap& memo,
                            IdSet& path) {
  // The walk follows parents iteratively; every id on it shares the result, exactly as
  // the nested form would record it in the memo on the way back.
  std::vector<std::string> chain;
  std::string current = id;
  std::string result;
  while (true) {
    if (auto known = memo.find(current); known != memo.end()) {
      result = known->second;
      break;
    }
    if (path.contains(current)) {
      result = current;  // a parent loop closes here
      break;
    }
    path.insert(current);
    chain.push_back(current);
    // A first reference wins over the parent and is taken as the root without being followed
    // further.
    if (auto first = first_references.find(current); first != first_references.end()) {
      result = first->second;
      break;
    }
    auto parent = parents.find(current);
    if (parent == parents.end()) {
      result = current;
      break;
    }
    const std::string& parent_id = parent->second;
    if (parent_id == current) {
      result = current;
      break;
    }
    // The parent is not a stored message with links of its own, so its id is the root, even if no
    // such message is stored. Replies to the same absent message thus still share a thread.
    if (!parents.contains(parent_id) && !first_references.contains(parent_id)) {
      result = parent_id;
      break;
    }
    current = parent_id;
  }
  for (const auto& walked : chain) {
    // Sharing the result keeps a loop in one thread: for a and b that are each other's parent,
    // both get whichever id was walked first.
    path.erase(walked);
    memo[walked] = result;
  }
  return result;
}

// Needs the reply metadata of the account to be written already, as the links are read from the
// stored rows. Both maps are filled before the first search, because a parent may be in a later
// row.
Status rebuild_thread_ids_for_account(sqlite::Connection& connection, std::string_view account_id) {
  auto rows = read_account_rows(connection, account_id);
  if (!rows) return fail(std::move(rows.error()));
  IdMap parents, first_references, memo;
  for (const auto& row : *rows) {
    // Copies of a message can share an id, for instance across mailboxes; the first row read that
    // has a link supplies it for them all.
    if (!row.parent_message_id.empty()) parents.try_emplace(row.message_id, row.parent_message_id);
    if (row.first_reference) first_references.try_emplace(row.message_id, *row.first_reference);
  }
  auto update = connection.prepare(
      "UPDATE messages SET thread_id = ?1 WHERE account_id = ?2 AND mailbox_hash = ?3 AND envelope_hash = ?4");
  if (!update) return fail(std::move(update.error()));
  for (const auto& row : *rows) {
    IdSet path;
    const std::string root = root_message_id(row.message_id, first_references, parents, memo, path);
    update->reset();
    update->bind_all(root, account_id, row.mailbox_hash, row.envelope_hash);
    if (auto done = update->run(); !done) return done;
  }
  return {};
}

Status MailStore::backfill_thread_metadata(sqlite::Connection& connection) {
  auto unfilled = connection.prepare("SELECT COUNT(*) FROM messages WHERE thread_id = '' OR message_id = ''");
  if (!unfilled) return fail(std::move(unfilled.error()));
  if (auto row = unfilled->step(); !row) return fail(std::move(row.error()));
  auto count = unfilled->column_int64(0);
  if (!count) return fail(std::move(count.error()));
  // Stops before any raw file is read or any account rebuilt when no row needs filling.
  if (*count == 0) return {};
  logging::info(kLog, "Backfilling thread metadata for {} cached messages", *count);

  auto rows = read_unfilled_rows(connection);
  if (!rows) return fail(std::move(rows.error()));
  auto update = connection.prepare(
      "UPDATE messages SET message_id = ?1, in_reply_to = ?2, references_json = ?3, parent_message_id = ?4, "
      "thread_id = ?5 WHERE account_id = ?6 AND mailbox_hash = ?7 AND envelope_hash = ?8");
  if (!update) return fail(std::move(update.error()));
  std::set<std::string> accounts;
  for (const auto& row : *rows) {
    const ThreadMetadata metadata = metadata_for_unfilled_row(row);
    update->reset();
    update->bind_all(metadata.message_id, metadata.in_reply_to, references_json(metadata.references),
                     metadata.parent_message_id, metadata.thread_id, row.account_id, row.mailbox_hash,
                     row.envelope_hash);
    if (auto done = update->run(); !done) return done;
    accounts.insert(row.account_id);
  }
  // Runs after the last row is written, so the search sees the new parents and replaces the
  // provisional thread ids. The set makes it one rebuild per account, which also covers rows that
  // were filled before.
  for (const auto& account : accounts) {
    if (auto rebuilt = rebuild_thread_ids_for_account(connection, account); !rebuilt) return rebuilt;
  }
  return {};
}

void apply_thread_depths(std::vector<MessageRecord>& messages) {
  std::unordered_map<std::string, size_t> id_index;
  for (size_t i = 0; i < messages.size(); ++i) {
    // When ids repeat, the last position wins and replies attach to that copy. Messages without an
    // id are not indexed but still get a depth.
    if (auto id = normalize_message_id(messages[i].message_id)) id_index[*id] = i;
  }
  std::unordered_map<size_t, uint32_t> depth_memo;
  for (size_t i = 0; i < messages.size(); ++i) {
    messages[i].thread_depth = thread_depth_for_message(i, messages, id_index, depth_memo);
  }
}

// The index and the memo refer to positions, so both must belong to this list in its present
// order.
uint32_t thread_depth_for_message(size_t position, const std::vector<MessageRecord>& messages,
                                  const std::unordered_map<std::string, size_t>& id_index,
                                  std::unordered_map<size_t, uint32_t>& depth_memo) {
  if (auto known = depth_memo.find(position); known != depth_memo.end()) return known->second;
  walk_depth(position, messages, id_index, depth_memo);
  // The walk records a depth for its starting position on every way out, so the lookup cannot
  // fail.
  return depth_memo.at(position);
}

}  // namespace wrenbox_core::mail_store
