// Cache writes from synchronisation: the mailbox list, stored messages with their raw
// files and thread ids, cached flags, pruning, and the last-synchronised time.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>

#include "queries.h"
#include "raw_files.h"
#include "read_queries.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::mail_store {
namespace {

constexpr const char* kLog = "db";

bool is_decimal(std::string_view text) {
  return !text.empty() && text.size() <= 20 && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// The statements one batch of stored messages reuses for every message.
struct StoreStatements {
  sqlite::Statement thread_of_candidate;
  sqlite::Statement upsert;
  sqlite::Statement existing_rowid;
  sqlite::Statement delete_fts;
  sqlite::Statement insert_fts;
  sqlite::Statement ids_in_thread;
  sqlite::Statement rehome_thread;

  // A statement left on a row keeps its read snapshot open; a writer that lives across
  // batches resets them all after each, so it never pins an old snapshot of the database.
  void reset() {
    for (sqlite::Statement* statement :
         {&thread_of_candidate, &upsert, &existing_rowid, &delete_fts, &insert_fts, &ids_in_thread, &rehome_thread})
      statement->reset();
  }

  static Result<StoreStatements> prepare(sqlite::Connection& connection) {
    const char* texts[] = {
        "SELECT thread_id FROM messages WHERE account_id = ?1 AND message_id = ?2 AND thread_id <> '' "
        "ORDER BY timestamp ASC LIMIT 1",
        "INSERT INTO messages (account_id, mailbox_hash, envelope_hash, message_id, in_reply_to, references_json, "
        "parent_message_id, thread_id, subject, from_addr, to_addr, cc_addr, bcc_addr, date_header, timestamp, "
        "flags, has_attachments, thread_hash, raw_path, headers_json, body_text, size, updated_at, "
        "server_message_id, server_size, server_internal_date) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
        "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26) "
        "ON CONFLICT(account_id, mailbox_hash, envelope_hash) DO UPDATE SET message_id = excluded.message_id, "
        "in_reply_to = excluded.in_reply_to, references_json = excluded.references_json, "
        "parent_message_id = excluded.parent_message_id, thread_id = excluded.thread_id, "
        "subject = excluded.subject, from_addr = excluded.from_addr, to_addr = excluded.to_addr, "
        "cc_addr = excluded.cc_addr, bcc_addr = excluded.bcc_addr, date_header = excluded.date_header, "
        "timestamp = excluded.timestamp, flags = excluded.flags, has_attachments = excluded.has_attachments, "
        "thread_hash = excluded.thread_hash, raw_path = excluded.raw_path, headers_json = excluded.headers_json, "
        "body_text = excluded.body_text, size = excluded.size, updated_at = excluded.updated_at, "
        // A record made without the server's facts keeps those the row has.
        "server_message_id = CASE WHEN excluded.server_size IS NULL THEN server_message_id "
        "ELSE excluded.server_message_id END, server_size = COALESCE(excluded.server_size, server_size), "
        "server_internal_date = COALESCE(excluded.server_internal_date, server_internal_date) RETURNING rowid",
        "SELECT rowid FROM messages WHERE account_id = ?1 AND mailbox_hash = ?2 AND envelope_hash = ?3",
        "DELETE FROM message_fts WHERE rowid = ?1",
        "INSERT INTO message_fts (rowid, account_id, mailbox_hash, envelope_hash, subject, from_addr, to_addr, "
        "body_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        // Not DISTINCT: that makes SQLite walk the account's message-id index instead of
        // the thread index, one scan of the account per stored message.
        "SELECT message_id FROM messages WHERE account_id = ?1 AND thread_id = ?2 AND message_id <> '' "
        "AND message_id <> ?3",
        "UPDATE messages SET thread_id = ?3 WHERE account_id = ?1 AND thread_id = ?2",
    };
    std::vector<sqlite::Statement> prepared;
    for (const char* text : texts) {
      auto statement = connection.prepare(text);
      if (!statement) return fail(std::move(statement.error()));
      prepared.push_back(std::move(*statement));
    }
    return StoreStatements{std::move(prepared[0]), std::move(prepared[1]), std::move(prepared[2]),
                           std::move(prepared[3]), std::move(prepared[4]), std::move(prepared[5]),
                           std::move(prepared[6])};
  }
};

// The thread of the first candidate id already stored for the account, else the
// record's own thread.
Result<std::string> resolve_thread_id_for_message(StoreStatements& statements, const MessageRecord& record) {
  std::vector<const std::string*> candidates;
  for (const auto& reference : record.references) candidates.push_back(&reference);
  if (!record.parent_message_id.empty()) candidates.push_back(&record.parent_message_id);
  if (!record.in_reply_to.empty()) candidates.push_back(&record.in_reply_to);
  sqlite::Statement& lookup = statements.thread_of_candidate;
  for (const std::string* candidate : candidates) {
    lookup.reset();
    lookup.bind_all(record.account_id, *candidate);
    auto row = lookup.step();
    if (!row) return fail(std::move(row.error()));
    if (*row) return lookup.column_text(0);
  }
  if (!record.thread_id.empty()) return record.thread_id;
  return message_id_or_missing(record.message_id, record.envelope_hash);
}

// Messages stored earlier under this message's id (replies that arrived first) move to
// its thread, and so does anything threaded under theirs. Each id is visited once, so
// ids that name each other end the walk.
Status propagate_thread_id(StoreStatements& statements, const MessageRecord& record, const std::string& thread_id) {
  auto own_id = normalize_message_id(record.message_id);
  if (!own_id || *own_id == thread_id) return {};
  std::vector<std::string> worklist{*own_id};
  IdSet visited;
  while (!worklist.empty()) {
    std::string id = std::move(worklist.back());
    worklist.pop_back();
    if (!visited.insert(id).second) continue;
    sqlite::Statement& collect = statements.ids_in_thread;
    collect.reset();
    collect.bind_all(record.account_id, id, thread_id);
    std::vector<std::string> found;
    IdSet distinct;
    while (true) {
      auto row = collect.step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      auto found_id = collect.column_text(0);
      if (!found_id) return fail(std::move(found_id.error()));
      if (distinct.insert(*found_id).second) found.push_back(std::move(*found_id));
    }
    sqlite::Statement& rehome = statements.rehome_thread;
    rehome.reset();
    rehome.bind_all(record.account_id, id, thread_id);
    if (auto done = rehome.run(); !done) return done;
    for (auto& next : found) worklist.push_back(std::move(next));
  }
  return {};
}

// The message's row and its thread; the row's rowid, which its full-text row takes.
Result<int64_t> store_row(StoreStatements& statements, const MessageRecord& record, const std::string& raw_path,
                          int64_t now) {
  auto thread_id = resolve_thread_id_for_message(statements, record);
  if (!thread_id) return fail(std::move(thread_id.error()));
  sqlite::Statement& upsert = statements.upsert;
  upsert.reset();
  upsert.bind_all(record.account_id, record.mailbox_hash, record.envelope_hash, record.message_id, record.in_reply_to,
                  references_json(record.references), record.parent_message_id, *thread_id, record.subject,
                  record.from_addr, record.to_addr, record.cc_addr, record.bcc_addr, record.date_header,
                  record.timestamp, static_cast<int64_t>(record.flags), record.has_attachments, record.thread_hash,
                  raw_path, sqlite::Borrowed{record.headers_json}, sqlite::Borrowed{record.body_text},
                  static_cast<int64_t>(record.size), now);
  if (const auto& identity = record.identity) {
    upsert.bind(24, identity->message_id);
    upsert.bind(25, static_cast<int64_t>(identity->size));
    upsert.bind(26, identity->internal_date);
  } else {
    for (int index : {24, 25, 26}) upsert.bind(index, std::nullopt);
  }
  auto row = upsert.step();
  if (!row) return fail(std::move(row.error()));
  auto rowid = upsert.column_int64(0);
  if (!rowid) return fail(std::move(rowid.error()));
  if (auto done = upsert.run(); !done) return fail(std::move(done.error()));

  if (auto moved = propagate_thread_id(statements, record, *thread_id); !moved) return fail(std::move(moved.error()));
  return *rowid;
}

Status store_fulltext(StoreStatements& statements, const MessageRecord& record, int64_t rowid) {
  statements.insert_fts.reset();
  statements.insert_fts.bind_all(rowid, record.account_id, record.mailbox_hash, record.envelope_hash, record.subject,
                                 record.from_addr, record.to_addr, sqlite::Borrowed{record.body_text});
  return statements.insert_fts.run();
}

// Full-text rows still to be written in the open transaction: each message's record and
// the rowid of its row; no record where a later one in the transaction replaced it.
using PendingFulltext = std::vector<std::pair<const MessageRecord*, int64_t>>;

// The index reads a row's text from the row itself, so a row stored again has its old
// text taken out of the index before the row changes: at once when the index holds it,
// or by dropping its pending entry when it was stored earlier in this transaction.
Status forget_indexed_text(StoreStatements& statements, const MessageRecord& record, PendingFulltext& pending) {
  sqlite::Statement& lookup = statements.existing_rowid;
  lookup.reset();
  lookup.bind_all(record.account_id, record.mailbox_hash, record.envelope_hash);
  auto found = lookup.step();
  if (!found) return fail(std::move(found.error()));
  if (!*found) return {};
  auto rowid = lookup.column_int64(0);
  lookup.reset();
  if (!rowid) return fail(std::move(rowid.error()));
  for (auto& [earlier, earlier_rowid] : pending) {
    if (earlier_rowid == *rowid && earlier) {
      earlier = nullptr;
      return {};
    }
  }
  statements.delete_fts.reset();
  statements.delete_fts.bind(1, *rowid);
  return statements.delete_fts.run();
}

// A batch's rows and threads; their full-text rows wait in `pending` for the end of the
// transaction. Not message by message: a statement that may need undoing on its own (an
// upsert, a thread update) makes the full-text table write out what it holds so far, so
// rows and full-text rows in turn would write, and merge, one full-text segment per
// message; this way a transaction writes one.
Status store_batch_rows(StoreStatements& statements, const std::vector<std::pair<MessageRecord, std::string>>& batch,
                        const std::vector<std::string>& raw_paths, int64_t now, PendingFulltext& pending) {
  for (size_t i = 0; i < batch.size(); ++i) {
    if (auto forgot = forget_indexed_text(statements, batch[i].first, pending); !forgot) return forgot;
    auto rowid = store_row(statements, batch[i].first, raw_paths[i], now);
    if (!rowid) return fail(std::move(rowid.error()));
    pending.emplace_back(&batch[i].first, *rowid);
  }
  return {};
}

Status store_fulltext_rows(StoreStatements& statements, const PendingFulltext& pending) {
  for (const auto& [record, rowid] : pending)
    if (record)
      if (auto indexed = store_fulltext(statements, *record, rowid); !indexed) return indexed;
  return {};
}

Result<uint32_t> to_count(int64_t value) { return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, UINT32_MAX)); }

// The usual raw file of a message for variant 0, else "<envelope hash>.<variant>.eml"
// beside it.
std::filesystem::path raw_path_variant(const std::filesystem::path& usual, int variant) {
  if (variant == 0) return usual;
  std::filesystem::path path = usual;
  path.replace_filename(fmt::format("{}.{}.eml", usual.stem().string(), variant));
  return path;
}

constexpr const char* kNamedByAnotherRow =
    "SELECT EXISTS(SELECT 1 FROM messages WHERE raw_path = ?1 AND NOT (account_id = ?2 AND mailbox_hash = ?3 "
    "AND envelope_hash = ?4))";

// Whether a row other than the message's own names the file.
Result<bool> named_by_another_row(sqlite::Statement& query, const MessageRecord& record, std::string_view raw_path) {
  query.reset();
  query.bind_all(raw_path, record.account_id, record.mailbox_hash, record.envelope_hash);
  if (auto stepped = query.step(); !stepped) return fail(std::move(stepped.error()));
  auto named = query.column_int64(0);
  // Done with its row: left open, the read would hold a snapshot of the database.
  query.reset();
  if (!named) return fail(std::move(named.error()));
  return *named != 0;
}

// Where a batch puts one message's raw bytes, and whether it must write them.
struct RawPlacement {
  std::filesystem::path path;
  bool write = false;
};

// Raw paths of batches whose files are placed and whose rows are not stored yet: no row
// names them, so only this tells a later batch they are taken.
struct PathsInFlight {
  std::mutex mutex;
  std::unordered_set<std::string> paths;

  bool contains(const std::string& path) {
    std::lock_guard lock(mutex);
    return paths.contains(path);
  }
  void claim(const std::string& path) {
    std::lock_guard lock(mutex);
    paths.insert(path);
  }
  void release(const std::vector<std::string>& claimed) {
    std::lock_guard lock(mutex);
    for (const auto& path : claimed) paths.erase(path);
  }
};

// Where a message's raw bytes go. A file that already holds exactly these bytes serves
// as it is. Any other file is never taken as the message's bytes: a file no other row
// names (what a batch killed before its commit left behind, or the file of a message the
// server has since numbered afresh) is written again; a file another row names (a copy
// or move of an earlier message under the same envelope hash), or an earlier batch still
// on its way to its rows, keeps its bytes, and this message gets a file of its own under
// the first free variant name.
Result<RawPlacement> place_raw_file(sqlite::Statement& named_query, PathsInFlight& in_flight,
                                    const MessageRecord& record, const std::filesystem::path& usual,
                                    std::string_view raw,
                                    const std::unordered_map<std::string, std::string_view>& planned) {
  for (int variant = 0;; ++variant) {
    std::filesystem::path candidate = raw_path_variant(usual, variant);
    if (auto in_batch = planned.find(candidate.native()); in_batch != planned.end()) {
      if (in_batch->second == raw) return RawPlacement{std::move(candidate), false};
      continue;
    }
    if (in_flight.contains(candidate.native())) continue;
    if (file_holds(candidate, raw)) return RawPlacement{std::move(candidate), false};
    auto named = named_by_another_row(named_query, record, to_valid_utf8(candidate.string()));
    if (!named) return fail(std::move(named.error()));
    if (!*named) return RawPlacement{std::move(candidate), true};
  }
}

}  // namespace

Result<std::filesystem::path> MessageCache::raw_path(std::string_view account_id, std::string_view mailbox_hash,
                                                     std::string_view envelope_hash) const {
  if (!is_safe_path_component(account_id)) {
    return fail(fmt::format("Account id `{}` cannot name a folder of the mail directory", account_id));
  }
  if (!is_decimal(mailbox_hash)) return fail(fmt::format("Mailbox hash `{}` is not a decimal number", mailbox_hash));
  if (!is_decimal(envelope_hash)) {
    return fail(fmt::format("Envelope hash `{}` is not a decimal number", envelope_hash));
  }
  return connections_.mail_dir() / std::string(account_id) / std::string(mailbox_hash) /
         (std::string(envelope_hash) + ".eml");
}

void MessageCache::remove_unreferenced_raw_file(const std::string& raw_path, std::string_view what_failed) const {
  if (!is_inside(connections_.mail_dir(), raw_path)) {
    logging::warn(kLog, "Leaving raw message outside the mail directory in place path={}", raw_path);
    return;
  }
  std::error_code error;
  if (!std::filesystem::remove(raw_path, error) && error && error != std::errc::no_such_file_or_directory) {
    logging::debug(kLog, "{} {}: {}", what_failed, raw_path, error.message());
  }
}

// The records the store does not hold as they are: new, or with any column other (the
// counts aside where the record has none).
Result<std::vector<MailboxRecord>> MessageCache::mailboxes_not_stored(
    const std::vector<MailboxRecord>& mailboxes) const {
  auto connection = connections_.connect();
  if (!connection) return fail(std::move(connection.error()));
  auto query = connection->prepare(
      "SELECT account_id, hash, path, name, parent_hash, special_usage, subscribed, total, unseen, permissions_json, "
      "selectable, personal_path, personal FROM mailboxes WHERE account_id = ?1");
  if (!query) return fail(std::move(query.error()));
  std::map<std::pair<std::string, std::string>, MailboxRecord> stored;  // by account and hash
  std::set<std::string> accounts;
  for (const auto& mailbox : mailboxes) {
    if (!accounts.insert(mailbox.account_id).second) continue;
    query->reset();
    query->bind_all(mailbox.account_id);
    auto rows = read_all_rows(*query, &MessageCache::row_to_mailbox);
    if (!rows) return fail(std::move(rows.error()));
    for (auto& row : *rows) stored.emplace(std::pair(row.account_id, row.hash), std::move(row));
  }
  std::vector<MailboxRecord> changed;
  for (auto mailbox : mailboxes) {
    auto found = stored.find(std::pair(mailbox.account_id, mailbox.hash));
    if (found != stored.end()) {
      // Not columns of the row.
      found->second.synced = mailbox.synced;
      found->second.counts_given = mailbox.counts_given;
      if (!mailbox.counts_given) {
        mailbox.total = found->second.total;
        mailbox.unseen = found->second.unseen;
      }
      if (found->second == mailbox) continue;
    }
    changed.push_back(std::move(mailbox));
  }
  return changed;
}

Status MessageCache::upsert_mailboxes(const std::vector<MailboxRecord>& given) const {
  if (given.empty()) return {};
  // What the store already holds is not written again: a listing that finds the folders
  // as they were writes nothing, and waits for no turn of the writer.
  auto mailboxes = mailboxes_not_stored(given);
  if (!mailboxes) return fail(std::move(mailboxes.error()));
  if (mailboxes->empty()) return {};
  auto connection = connections_.connect_writer();
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = sqlite::Transaction::begin(*connection, kWriteMode);
  if (!transaction) return fail(std::move(transaction.error()));
  const int64_t now = unix_now();
  // A row keeps its own counts under a record without any: the store's own writes may
  // have moved them since they were read above.
  auto upsert = connection->prepare(
      "INSERT INTO mailboxes (account_id, hash, path, name, parent_hash, special_usage, subscribed, total, unseen, "
      "permissions_json, updated_at, selectable, personal_path, personal) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10, ?11, ?12, ?13, ?14) "
      "ON CONFLICT(account_id, hash) DO UPDATE SET path = excluded.path, name = excluded.name, "
      "parent_hash = excluded.parent_hash, special_usage = excluded.special_usage, "
      "subscribed = excluded.subscribed, total = CASE WHEN ?15 THEN excluded.total ELSE total END, "
      "unseen = CASE WHEN ?15 THEN excluded.unseen ELSE unseen END, "
      "permissions_json = excluded.permissions_json, updated_at = excluded.updated_at, "
      "selectable = excluded.selectable, personal_path = excluded.personal_path, personal = excluded.personal");
  if (!upsert) return fail(std::move(upsert.error()));
  for (const auto& mailbox : *mailboxes) {
    logging::trace(kLog, "Upserting mailbox account={} hash={} path={}", mailbox.account_id, mailbox.hash,
                   mailbox.path);
    upsert->reset();
    upsert->bind_all(mailbox.account_id, mailbox.hash, mailbox.path, mailbox.name, mailbox.parent_hash,
                     mailbox.special_usage, mailbox.subscribed, static_cast<int64_t>(mailbox.total),
                     static_cast<int64_t>(mailbox.unseen), mailbox.permissions_json, now, mailbox.selectable,
                     mailbox.personal_path, mailbox.personal, mailbox.counts_given);
    if (auto done = upsert->run(); !done) return done;
  }
  return transaction->commit();
}

Result<bool> MessageCache::store_message(const MessageRecord& record, std::string_view raw) const {
  std::vector<std::pair<MessageRecord, std::string>> batch;
  batch.emplace_back(record, std::string(raw));
  auto written = store_messages_batch(batch);
  if (!written) return fail(std::move(written.error()));
  return *written > 0;
}

Result<uint32_t> MessageCache::store_messages_batch(
    const std::vector<std::pair<MessageRecord, std::string>>& batch) const {
  if (batch.empty()) return 0u;
  auto writer = message_batch_writer();
  if (!writer) return fail(std::move(writer.error()));
  return writer->store(batch);
}

using MessageBatchWriter = MessageCache::MessageBatchWriter;

struct MessageBatchWriter::State {
  State(MessageCache store_in, sqlite::Connection placing_in, sqlite::Statement named_in,
        std::chrono::steady_clock::duration user_writes_again_within_in)
      : store(std::move(store_in)),
        placing(std::move(placing_in)),
        named_by_another_row(std::move(named_in)),
        user_writes_again_within(user_writes_again_within_in) {}
  // The statements belong to the store's writer connection, which other threads use
  // between batches: they are finalized under its turn.
  ~State() {
    if (!statements) return;
    auto turn = store.connections_.connect_writer();
    statements.reset();
  }

  MessageCache store;
  // Reads for placing files; the rows go through the store's writer.
  sqlite::Connection placing;
  sqlite::Statement named_by_another_row;
  std::optional<StoreStatements> statements;  // prepared at the first batch's turn
  std::shared_ptr<PathsInFlight> in_flight = std::make_shared<PathsInFlight>();
  const std::chrono::steady_clock::duration user_writes_again_within;
};

struct MessageBatchWriter::PlacedBatch::Files {
  Batch batch;
  std::vector<std::string> raw_paths;  // of each message, in batch order
  RawFileBatch files;
  std::shared_ptr<PathsInFlight> in_flight;
  std::vector<std::string> claimed;
  bool stored = false;

  ~Files() {
    // Files renamed into place that no committed row names are taken back; those not
    // renamed yet go with the file batch.
    if (!stored) files.remove_renamed();
    if (in_flight) in_flight->release(claimed);
  }
};

MessageBatchWriter::PlacedBatch::PlacedBatch(std::unique_ptr<Files> files) : files_(std::move(files)) {}
MessageBatchWriter::PlacedBatch::PlacedBatch(PlacedBatch&&) noexcept = default;
MessageBatchWriter::PlacedBatch& MessageBatchWriter::PlacedBatch::operator=(PlacedBatch&&) noexcept = default;
MessageBatchWriter::PlacedBatch::~PlacedBatch() = default;

MessageBatchWriter::MessageBatchWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
MessageBatchWriter::MessageBatchWriter(MessageBatchWriter&&) noexcept = default;
MessageBatchWriter& MessageBatchWriter::operator=(MessageBatchWriter&&) noexcept = default;
MessageBatchWriter::~MessageBatchWriter() = default;

Result<MessageBatchWriter> MessageCache::message_batch_writer(
    std::chrono::steady_clock::duration user_writes_again_within) const {
  auto placing = connections_.connect();
  if (!placing) return fail(std::move(placing.error()));
  auto named = placing->prepare(kNamedByAnotherRow);
  if (!named) return fail(std::move(named.error()));
  return MessageBatchWriter(std::make_unique<MessageBatchWriter::State>(*this, std::move(*placing), std::move(*named),
                                                                      user_writes_again_within));
}

Result<MessageBatchWriter::PlacedBatch> MessageBatchWriter::place(Batch batch) {
  State& state = *state_;
  auto placed = std::make_unique<PlacedBatch::Files>();
  placed->batch = std::move(batch);
  placed->in_flight = state.in_flight;
  placed->raw_paths.reserve(placed->batch.size());
  // Each file is placed where no other message's bytes can be taken for it.
  std::unordered_map<std::string, std::string_view> planned;
  std::unordered_set<std::string> directories;
  for (const auto& [record, raw] : placed->batch) {
    auto usual = state.store.raw_path(record.account_id, record.mailbox_hash, record.envelope_hash);
    if (!usual) return fail(std::move(usual.error()));
    if (directories.insert(usual->parent_path().native()).second)
      if (auto made = create_private_directories(usual->parent_path()); !made) return fail(std::move(made.error()));
    auto where = place_raw_file(state.named_by_another_row, *state.in_flight, record, *usual, raw, planned);
    if (!where) return fail(std::move(where.error()));
    if (where->write) {
      logging::trace(kLog, "Writing raw message account={} mailbox={} envelope={} path={}", record.account_id,
                     record.mailbox_hash, record.envelope_hash, where->path.string());
      if (auto written = placed->files.write(where->path, raw); !written) return fail(std::move(written.error()));
    }
    // Claimed, written or shared, so no later message overwrites it before its row exists.
    if (planned.emplace(where->path.native(), raw).second) {
      state.in_flight->claim(where->path.native());
      placed->claimed.push_back(where->path.native());
    }
    placed->raw_paths.push_back(to_valid_utf8(where->path.string()));
  }
  // The files hold the bytes now; the rows need only the records, and a pass that keeps
  // many placed batches waiting for one flush should not keep their bytes too.
  for (auto& [record, raw] : placed->batch) std::string().swap(raw);
  return PlacedBatch(std::move(placed));
}

// The files are renamed into place only once their bytes are on disk, and their folders
// are flushed before any row names them: a process killed at any point leaves named
// files that no row names (the start-up sweep takes them), never a row without its file,
// and a power cut cannot take back a name a committed row gives. Renaming here, on the
// placing thread, keeps the renames and the folder flush out of the row writer's
// transactions, which a user's write waits for.
Status MessageBatchWriter::flush(std::vector<PlacedBatch>& placed) {
  std::vector<RawFileBatch*> files;
  for (auto& batch : placed)
    if (batch.files_) files.push_back(&batch.files_->files);
  if (auto synced = RawFileBatch::sync_all(files, state_->store.connections_.mail_dir()); !synced) return synced;
  for (RawFileBatch* batch : files)
    if (auto moved = batch->rename(); !moved) return moved;
  return RawFileBatch::sync_folders(files);
}

// Messages a transaction of a sync takes at most while the user writes (a user's write
// waits, or ended lately): a user's write that comes waits for the rest of the
// transaction, whose full-text rows and commit grow with it.
constexpr size_t kMessagesWhileUserWrites = 64;

// The batches' files are in place (flush()) before any of their rows is written. Rows
// go in as few transactions as the user's writes allow: each transaction writes the
// pages of the random-keyed indexes and a full-text segment once, so a transaction over
// many batches costs far less per message than one per batch. A user's write that waits
// is let in between two batches, after the full-text rows and the commit of the
// transaction so far; while the user writes, transactions stay short
// (kMessagesWhileUserWrites), which keeps such a wait to a few batches' writing. Later
// messages see the threads of earlier ones in the same transaction. When it fails,
// dropping the batches not stored takes their files back.
Result<uint32_t> MessageBatchWriter::store_rows(std::vector<PlacedBatch> group) {
  State& state = *state_;
  uint32_t stored = 0;
  size_t next = 0;
  auto skip_empty = [&] {
    while (next < group.size() && (!group[next].files_ || group[next].files_->batch.empty())) ++next;
  };
  skip_empty();
  while (next < group.size()) {
    // The writer's turn, from before the transaction until it has ended, committed or not.
    auto connection = state.store.connections_.connect_writer();
    if (!connection) return fail(std::move(connection.error()));
    if (!state.statements) {
      auto prepared = StoreStatements::prepare(*connection);
      if (!prepared) return fail(std::move(prepared.error()));
      state.statements = std::move(*prepared);
    }
    struct ResetAfterTransaction {
      StoreStatements& statements;
      ~ResetAfterTransaction() { statements.reset(); }
    } reset_after{*state.statements};
    auto transaction = sqlite::Transaction::begin(*connection, kWriteMode);
    if (!transaction) return fail(std::move(transaction.error()));
    const int64_t now = unix_now();
    std::vector<PlacedBatch::Files*> in_transaction;
    size_t in_transaction_messages = 0;
    PendingFulltext fulltext;
    do {
      PlacedBatch::Files& files = *group[next++].files_;
      in_transaction.push_back(&files);
      if (auto rows = store_batch_rows(*state.statements, files.batch, files.raw_paths, now, fulltext); !rows)
        return fail(std::move(rows.error()));
      skip_empty();
      in_transaction_messages += files.batch.size();
    } while (next < group.size() && !state.store.connections_.user_write_waiting() &&
             (in_transaction_messages < kMessagesWhileUserWrites ||
              !state.store.connections_.user_writing(state.user_writes_again_within)));
    if (auto indexed = store_fulltext_rows(*state.statements, fulltext); !indexed)
      return fail(std::move(indexed.error()));
    if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
    for (PlacedBatch::Files* files : in_transaction) {
      files->stored = true;
      stored += static_cast<uint32_t>(files->batch.size());
    }
  }
  return stored;
}

Result<uint32_t> MessageBatchWriter::store_rows(PlacedBatch placed) {
  std::vector<PlacedBatch> group;
  group.push_back(std::move(placed));
  return store_rows(std::move(group));
}

Result<uint32_t> MessageBatchWriter::store(Batch batch) {
  if (batch.empty()) return 0u;
  auto placed = place(std::move(batch));
  if (!placed) return fail(std::move(placed.error()));
  std::vector<PlacedBatch> group;
  group.push_back(std::move(*placed));
  if (auto flushed = flush(group); !flushed) return fail(std::move(flushed.error()));
  return store_rows(std::move(group));
}

Result<FlagMap> MessageCache::cached_message_flags(std::string_view account_id, uint64_t mailbox_hash) const {
  return cached_message_flags_impl(account_id, std::to_string(mailbox_hash), true);
}

Result<FlagMap> MessageCache::cached_message_flags_fast(std::string_view account_id, uint64_t mailbox_hash) const {
  return cached_message_flags_impl(account_id, std::to_string(mailbox_hash), false);
}

Result<FlagMap> MessageCache::cached_message_flags_impl(std::string_view account_id, std::string_view mailbox_hash,
                                                        bool check_raw_files) const {
  auto connection = connections_.connect();
  if (!connection) return fail(std::move(connection.error()));
  auto query = connection->prepare(
      "SELECT envelope_hash, flags, raw_path FROM messages WHERE account_id = ?1 AND mailbox_hash = ?2");
  if (!query) return fail(std::move(query.error()));
  query->bind_all(account_id, mailbox_hash);
  FlagMap flags;
  while (true) {
    auto row = query->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return flags;
    auto envelope = query->column_text(0);
    auto value = query->column_int64(1);
    auto path = query->column_text(2);
    if (!envelope) return fail(std::move(envelope.error()));
    if (!value) return fail(std::move(value.error()));
    if (!path) return fail(std::move(path.error()));
    // A row without its raw file is left out so that the caller fetches it again.
    if (check_raw_files && !path_exists(*path)) continue;
    flags[std::move(*envelope)] = static_cast<uint32_t>(static_cast<uint64_t>(*value));
  }
}

Result<bool> MessageCache::update_cached_message_flags(std::string_view account_id, std::string_view mailbox_hash,
                                                       std::string_view envelope_hash, uint32_t flags) const {
  auto connection = connections_.connect_writer();
  if (!connection) return fail(std::move(connection.error()));
  auto changed = connection->run(
      "UPDATE messages SET flags = ?4, updated_at = ?5 WHERE account_id = ?1 AND mailbox_hash = ?2 "
      "AND envelope_hash = ?3 AND flags <> ?4",
      account_id, mailbox_hash, envelope_hash, static_cast<int64_t>(flags), unix_now());
  if (!changed) return fail(std::move(changed.error()));
  return *changed > 0;
}

Result<uint32_t> MessageCache::update_cached_message_flags_batch(
    std::string_view account_id, std::string_view mailbox_hash,
    const std::vector<std::pair<std::string, uint32_t>>& flags) const {
  if (flags.empty()) return 0u;
  auto connection = connections_.connect_writer();
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = sqlite::Transaction::begin(*connection, kWriteMode);
  if (!transaction) return fail(std::move(transaction.error()));
  const int64_t now = unix_now();
  auto update = connection->prepare(
      "UPDATE messages SET flags = ?4, updated_at = ?5 WHERE account_id = ?1 AND mailbox_hash = ?2 "
      "AND envelope_hash = ?3 AND flags <> ?4");
  if (!update) return fail(std::move(update.error()));
  int64_t changed = 0;
  for (const auto& [envelope_hash, value] : flags) {
    update->reset();
    update->bind_all(account_id, mailbox_hash, envelope_hash, static_cast<int64_t>(value), now);
    if (auto done = update->run(); !done) return fail(std::move(done.error()));
    changed += connection->changes();
  }
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
  return to_count(changed);
}

Result<uint32_t> MessageCache::delete_cached_messages_not_in(std::string_view account_id, std::string_view mailbox_hash,
                                                             const std::unordered_set<std::string>& keep) const {
  auto connection = connections_.connect_writer();
  if (!connection) return fail(std::move(connection.error()));
  std::vector<int64_t> doomed;
  {
    // The mailbox's keys alone, from its part of the primary key's index: a pass over a
    // large mailbox keeps nearly all of them, and reading each row for its file's path
    // would read the whole mailbox's rows (80 ms for 20,000) while the user's writes wait.
    // The paths of the rows that go come back from their deletes.
    auto query = connection->prepare(
        "SELECT rowid, envelope_hash FROM messages WHERE account_id = ?1 AND mailbox_hash = ?2");
    if (!query) return fail(std::move(query.error()));
    query->bind_all(account_id, mailbox_hash);
    while (true) {
      auto row = query->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      auto rowid = query->column_int64(0);
      auto envelope = query->column_text(1);
      if (!rowid) return fail(std::move(rowid.error()));
      if (!envelope) return fail(std::move(envelope.error()));
      if (!keep.contains(*envelope)) doomed.push_back(*rowid);
    }
  }
  if (doomed.empty()) return 0u;

  auto transaction = sqlite::Transaction::begin(*connection, kWriteMode);
  if (!transaction) return fail(std::move(transaction.error()));
  auto delete_fts = connection->prepare("DELETE FROM message_fts WHERE rowid = ?1");
  if (!delete_fts) return fail(std::move(delete_fts.error()));
  auto delete_row = connection->prepare("DELETE FROM messages WHERE rowid = ?1 RETURNING raw_path");
  if (!delete_row) return fail(std::move(delete_row.error()));
  std::vector<std::string> raw_paths;
  for (int64_t rowid : doomed) {
    delete_fts->reset();
    delete_fts->bind(1, rowid);
    if (auto done = delete_fts->run(); !done) return fail(std::move(done.error()));
    delete_row->reset();
    delete_row->bind(1, rowid);
    auto deleted = delete_row->step();
    if (!deleted) return fail(std::move(deleted.error()));
    if (!*deleted) continue;
    auto path = delete_row->column_text(0);
    if (!path) return fail(std::move(path.error()));
    raw_paths.push_back(std::move(*path));
  }
  delete_row->reset();  // a statement left mid-way would keep the transaction from committing
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));

  for (const auto& raw_path : raw_paths) {
    auto named = raw_path_still_named(*connection, raw_path);
    if (!named) return fail(std::move(named.error()));
    if (!*named) remove_unreferenced_raw_file(raw_path, "Unable to remove stale raw message");
  }
  return to_count(static_cast<int64_t>(doomed.size()));
}

Status MessageCache::mark_mailbox_synced(std::string_view account_id, std::string_view mailbox_hash) const {
  return mark_mailboxes_synced(account_id, {std::string(mailbox_hash)});
}

Status MessageCache::mark_mailboxes_synced(std::string_view account_id,
                                           const std::vector<std::string>& mailbox_hashes) const {
  if (mailbox_hashes.empty()) return {};
  auto connection = connections_.connect_writer();
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = sqlite::Transaction::begin(*connection, kWriteMode);
  if (!transaction) return fail(std::move(transaction.error()));
  auto mark = connection->prepare(
      "INSERT INTO sync_state (account_id, mailbox_hash, last_synced_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(account_id, mailbox_hash) DO UPDATE SET last_synced_at = excluded.last_synced_at, "
      "behind_listing = 0");
  if (!mark) return fail(std::move(mark.error()));
  const int64_t now = unix_now();
  for (const auto& mailbox_hash : mailbox_hashes) {
    mark->reset();
    mark->bind_all(account_id, mailbox_hash, now);
    if (auto done = mark->run(); !done) return fail(std::move(done.error()));
  }
  return transaction->commit();
}

Status MessageCache::set_mailboxes_behind_listing(std::string_view account_id,
                                                  const std::vector<std::pair<std::string, bool>>& behind) const {
  if (behind.empty()) return {};
  // Every sync judges every folder, and most judgements are those the store holds: they
  // are read first, so that a listing that finds the folders as they were waits for no
  // turn of the writer and writes nothing.
  std::map<std::string, bool> stored;
  {
    auto reader = connections_.connect();
    if (!reader) return fail(std::move(reader.error()));
    auto query = reader->prepare("SELECT mailbox_hash, behind_listing FROM sync_state WHERE account_id = ?1");
    if (!query) return fail(std::move(query.error()));
    query->bind_all(account_id);
    for (;;) {
      auto row = query->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      auto hash = query->column_text(0);
      if (!hash) return fail(std::move(hash.error()));
      auto ahead = query->column_int64(1);
      if (!ahead) return fail(std::move(ahead.error()));
      stored.emplace(std::move(*hash), *ahead != 0);
    }
  }
  std::vector<std::pair<std::string, bool>> changed;
  for (const auto& [mailbox_hash, ahead] : behind) {
    auto found = stored.find(mailbox_hash);
    if (found != stored.end() && found->second != ahead) changed.emplace_back(mailbox_hash, ahead);
  }
  if (changed.empty()) return {};
  auto connection = connections_.connect_writer();
  if (!connection) return fail(std::move(connection.error()));
  auto transaction = sqlite::Transaction::begin(*connection, kWriteMode);
  if (!transaction) return fail(std::move(transaction.error()));
  auto set = connection->prepare(
      "UPDATE sync_state SET behind_listing = ?3 WHERE account_id = ?1 AND mailbox_hash = ?2 "
      "AND behind_listing <> ?3");
  if (!set) return fail(std::move(set.error()));
  for (const auto& [mailbox_hash, ahead] : changed) {
    set->reset();
    set->bind_all(account_id, mailbox_hash, static_cast<int64_t>(ahead));
    if (auto done = set->run(); !done) return fail(std::move(done.error()));
  }
  return transaction->commit();
}

}  // namespace wrenbox_core::mail_store
