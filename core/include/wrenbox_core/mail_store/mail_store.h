#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/outbox.h"
#include "wrenbox_core/mail_store/durable_connection.h"
#include "wrenbox_core/mail_store/pending_operation.h"
#include "wrenbox_core/mail_store/reads.h"
#include "wrenbox_core/mail_store/records.h"
#include "wrenbox_core/mail_store/threading.h"
#include "wrenbox_core/mail_store/store_writer.h"
#include "wrenbox_core/paths.h"
#include "wrenbox_core/sqlite.h"

namespace wrenbox_core::mail_store {

// Envelope hash text to flags, for comparing the cache with the server.
using FlagMap = std::unordered_map<std::string, uint32_t>;

// The server and login an account's cached mail came from. Two logins on one server
// may number their mailboxes alike (same names, same UIDVALIDITY), so the cache of one
// must never stand for the other. Only the login and the host (see origin_key) tell
// origins apart; the port is kept to show where the mail was read.
struct AccountOrigin {
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::string key() const;  // origin_key(host, username): "user@host", also for messages
};

// What adopt_account_origin found.
enum class OriginChange {
  unchanged,    // the recorded origin is this one, perhaps spelt or reached otherwise
  recorded,     // none was recorded (a new account, or a file from before origins): kept mail
  readdressed,  // another was recorded, but the server holds the same mail: kept, changes moved over
  replaced,     // another was recorded: the account's cache was dropped
};

// The daemon's handle on its mail cache: the SQLite database file and the tree of raw
// message files, <mail_dir>/<account id>/<mailbox hash>/<envelope hash>.eml.
//
// Thread safety: a value of two paths and a shared StoreWriter. Copies are interchangeable
// and may be used from any number of threads at once. Every write is made on the
// writer's one connection, in its order (the user's writes before a sync's next one), so
// no write of the store waits in SQLite's busy loop; every read takes a connection of its
// own from the store's kept read connections and gives it back before it returns. Stores constructed apart over
// one file have a writer each and take turns only through SQLite's lock (WAL, busy
// timeout 5000 ms).
class MailStore {
 public:
  MailStore(std::filesystem::path database_file, std::filesystem::path mail_dir)
      : database_file_(std::move(database_file)),
        mail_dir_(std::move(mail_dir)),
        writer_(std::make_shared<StoreWriter>(database_file_)),
        readers_(std::make_shared<ReaderPool>(database_file_)) {}
  // The current user's store: the database file and raw-mail directory of the paths.
  explicit MailStore(const paths::WrenboxPaths& paths) : MailStore(paths.database_file, paths.mail_dir) {}

  const std::filesystem::path& database_file() const { return database_file_; }
  const std::filesystem::path& mail_dir() const { return mail_dir_; }

  // A connection for reads, kept open among the store's readers (ReaderPool) and given
  // back when the returned handle goes: read-write, created when missing, busy timeout
  // 5000 ms, synchronous NORMAL, foreign keys on. Writes go through the writer below.
  Result<sqlite::Connection> connect() const;
  // Read connections opened since the store was made (copies share the count).
  uint64_t connections_opened() const;
  // The store's writer connection, lent for as long as the returned handle lives, with
  // synchronous NORMAL: for what a sync writes and can fetch again. It waits for the
  // write under way and for every user write that waits.
  Result<sqlite::Connection> connect_writer() const;
  // The same with synchronous FULL: its commits survive a power cut. For every write to
  // the change queue and the outbox, and the only way to a DurableConnection, which the
  // functions that write them on a caller's connection take. It goes before every sync
  // write that waits, after the write under way.
  Result<DurableConnection> connect_durable() const;
  // Whether a user's write waits for the writer: a long sync write gives way at its next
  // chance.
  bool user_write_waiting() const;
  // Whether a user's write waits, or ended less than `within` ago: a sync then keeps its
  // writes short, since the user is likely to write again.
  bool user_writing(std::chrono::steady_clock::duration within) const;
  // How many times the store's writer (shared by copies) slept in SQLite's busy loop
  // waiting for a lock: what the one writer is there to keep at zero inside the process.
  uint64_t busy_waits() const;
  // Writes waiting for the writer's turn now, for tests that must know a write is in line.
  size_t writes_waiting() const;

  // Creates the private directories and the database, migrates and completes the schema,
  // backfills thread metadata and removes raw files that no row names (a kill between a
  // batch's files and its rows leaves some). Run once at daemon start, before anything
  // synchronises; a second run changes nothing.
  Status initialize() const;

  // <mail_dir>/<account>/<mailbox hash>/<envelope hash>.eml. Fails unless the account id is
  // a safe folder name and both hashes are decimal numbers, so the path stays inside
  // the mail directory.
  Result<std::filesystem::path> raw_path(std::string_view account_id, std::string_view mailbox_hash,
                                         std::string_view envelope_hash) const;

  // Row readers over the column orders every record query selects (see the .cc).
  static Result<MailboxRecord> row_to_mailbox(const sqlite::Statement& row);
  static Result<MessageRecord> row_to_message(const sqlite::Statement& row);

  // Fills thread metadata of rows that lack it, then rebuilds their accounts' threads.
  static Status backfill_thread_metadata(sqlite::Connection& connection);

  // Writes from synchronisation.
  Status upsert_mailboxes(const std::vector<MailboxRecord>& mailboxes) const;
  Result<bool> store_message(const MessageRecord& record, std::string_view raw) const;
  Result<uint32_t> store_messages_batch(const std::vector<std::pair<MessageRecord, std::string>>& batch) const;
  // Stores batch after batch with its connections and statements opened once, so a pass
  // storing thousands of messages neither reopens the database nor starts each batch with
  // a cold page cache. A batch is stored in three stages: place() writes its raw files
  // under temporary names, flush() makes the files of one or more placed batches durable,
  // store_rows() renames flushed batches' files into place and stores their rows, a
  // batch's rows in one transaction. place() and flush() of later batches may run on one
  // thread while store_rows() of earlier ones runs on another, so the file system's work
  // and the database's overlap. Between transactions no lock is held, and the rows wait
  // for the user's writes that wait, in the store writer's order (StoreWriter).
  //
  // Thread safety: at most one place() or flush() and one store_rows() at a time.
  class MessageBatchWriter {
   public:
    using Batch = std::vector<std::pair<MessageRecord, std::string>>;
    // A batch whose raw files are written and whose rows are still to be stored. Dropped
    // without being stored, it removes its files again.
    class PlacedBatch {
     public:
      PlacedBatch(PlacedBatch&&) noexcept;
      PlacedBatch& operator=(PlacedBatch&&) noexcept;
      ~PlacedBatch();

     private:
      friend class MessageBatchWriter;
      struct Files;
      explicit PlacedBatch(std::unique_ptr<Files> files);
      std::unique_ptr<Files> files_;
    };

    MessageBatchWriter(MessageBatchWriter&&) noexcept;
    MessageBatchWriter& operator=(MessageBatchWriter&&) noexcept;
    ~MessageBatchWriter();
    // Writes the batch's raw files beside their final names, and starts their writing to
    // the disk; nothing names them yet.
    Result<PlacedBatch> place(Batch batch);
    // Makes the files of placed batches durable with one flush of their file system, then
    // puts them into place under their final names and flushes their folders: a flush per
    // file costs the disk a cache flush each, so a pass flushes a growing group of batches
    // at a time, and place() has already started each file's writing.
    Status flush(std::vector<PlacedBatch>& placed);
    // Stores flushed batches' rows, in order; a batch's rows commit together, in one
    // transaction with as many of the batches after it as no user's write waits for. A
    // row is stored only once its file is on disk. Gives the number of messages stored;
    // on failure, the batches not stored take their files back.
    Result<uint32_t> store_rows(std::vector<PlacedBatch> group);
    Result<uint32_t> store_rows(PlacedBatch placed);
    // The three stages, one after the other.
    Result<uint32_t> store(Batch batch);

   private:
    friend class MailStore;
    struct State;
    explicit MessageBatchWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
  };
  // While a user's write waits or ended less than `user_writes_again_within` ago, the
  // writer's transactions take a few batches at a time: the user is likely to write
  // again, and each write waits for the transaction under way.
  Result<MessageBatchWriter> message_batch_writer(
      std::chrono::steady_clock::duration user_writes_again_within = std::chrono::seconds(2)) const;
  Result<FlagMap> cached_message_flags(std::string_view account_id, uint64_t mailbox_hash) const;
  Result<FlagMap> cached_message_flags_fast(std::string_view account_id, uint64_t mailbox_hash) const;
  Result<FlagMap> cached_message_flags_impl(std::string_view account_id, std::string_view mailbox_hash,
                                            bool check_raw_files) const;
  // What tells the mailbox's cached messages apart, by envelope hash (every row of the
  // mailbox, or the one row of `envelope_hash` when given): for checking that a UID still
  // holds the message that was cached under it.
  Result<std::unordered_map<std::string, CachedMessageIdentity>> cached_message_identities(
      std::string_view account_id, std::string_view mailbox_hash,
      std::optional<std::string_view> envelope_hash = std::nullopt) const;
  // The envelope hashes of the mailbox's rows that have no identity recorded.
  Result<std::unordered_set<std::string>> envelopes_without_identity(std::string_view account_id,
                                                                    std::string_view mailbox_hash) const;
  // Gives the rows that have no identity recorded (made before identities were) the one
  // the server listed them with, by envelope hash. Rows that have one keep it.
  Status record_message_identities(std::string_view account_id, std::string_view mailbox_hash,
                                   const std::vector<std::pair<std::string, MessageIdentity>>& identities) const;
  Result<bool> update_cached_message_flags(std::string_view account_id, std::string_view mailbox_hash,
                                           std::string_view envelope_hash, uint32_t flags) const;
  Result<uint32_t> update_cached_message_flags_batch(
      std::string_view account_id, std::string_view mailbox_hash,
      const std::vector<std::pair<std::string, uint32_t>>& flags) const;
  Result<uint32_t> delete_cached_messages_not_in(std::string_view account_id, std::string_view mailbox_hash,
                                                 const std::unordered_set<std::string>& keep) const;
  Status mark_mailbox_synced(std::string_view account_id, std::string_view mailbox_hash) const;
  // The same for several mailboxes in one transaction: a pass that settles hundreds of
  // unchanged mailboxes pays for one commit, not one each.
  Status mark_mailboxes_synced(std::string_view account_id, const std::vector<std::string>& mailbox_hashes) const;
  // The UIDVALIDITY under which the mailbox's cached messages were fetched; nothing when
  // none was recorded. Messages fetched under another UIDVALIDITY are other messages
  // whose UIDs (and so envelope hashes) the server may have reused.
  Result<std::optional<uint64_t>> mailbox_uidvalidity(std::string_view account_id,
                                                      std::string_view mailbox_hash) const;
  Status set_mailbox_uidvalidity(std::string_view account_id, std::string_view mailbox_hash,
                                 uint64_t uidvalidity) const;
  // The sync point of the mailbox's last completed pass; nothing when none was recorded.
  Result<std::optional<MailboxSyncPoint>> mailbox_sync_point(std::string_view account_id,
                                                            std::string_view mailbox_hash) const;
  // Every point recorded for the account's mailboxes, keyed by mailbox hash: one read for
  // a pass over many mailboxes.
  Result<std::map<std::string, MailboxSyncPoint>> mailbox_sync_points(std::string_view account_id) const;
  // Written only when a pass has completed, so a pass cut off half-way never leaves a
  // point that claims the store agrees with the server.
  Status set_mailbox_sync_point(std::string_view account_id, std::string_view mailbox_hash,
                                const MailboxSyncPoint& point) const;
  // Before a pass writes to the mailbox's cached messages, and after one that completed
  // without some of them: until a point is recorded again, the next pass is a full one.
  Status forget_mailbox_sync_point(std::string_view account_id, std::string_view mailbox_hash) const;

  // The account's cached mailboxes: hash to path.
  Result<std::map<std::string, std::string>> cached_mailbox_paths(std::string_view account_id) const;
  // Cached mailboxes the server's last listing lacked (without saying they are gone): kept
  // with their messages and queued changes, but left out of list_mailboxes, of the
  // account's listings and searches, and of the changes the queue hands out.
  Result<std::set<std::string>> unlisted_mailboxes(std::string_view account_id) const;
  // Hides (unlisted) or shows again cached mailboxes of the account; hashes of mailboxes
  // not cached are ignored.
  Status set_mailboxes_unlisted(std::string_view account_id, const std::set<std::string>& hashes,
                                bool unlisted) const;
  // Drops the account's cached mailboxes of these hashes (gone from the server), with their
  // messages, full-text rows, raw files, sync points and UIDVALIDITY; their queued changes
  // (from or into them) fail. Returns the paths of the dropped mailboxes.
  Result<std::vector<std::string>> remove_mailboxes(std::string_view account_id,
                                                    const std::unordered_set<std::string>& hashes) const;
  // Records where the account's mail comes from. When another origin was recorded and
  // same_mail is false (the caller logged in and the server's answers differ from the
  // cache), the account's whole cache goes (as above) and its queued changes fail, all in
  // one transaction; running ones are left to their worker, which compares the server's
  // answer with what they were queued under. With same_mail the cache stays and the
  // account's changes are re-addressed to the new origin. Raw files that no row names are
  // left to remove_orphan_raw_files.
  Result<OriginChange> adopt_account_origin(std::string_view account_id, const AccountOrigin& origin,
                                            bool same_mail) const;
  // The envelope hashes of the mailbox's newest cached messages, newest first, for asking a
  // server whether it holds the cached mail.
  Result<std::vector<std::string>> newest_envelope_hashes(std::string_view account_id,
                                                          std::string_view mailbox_hash, uint32_t limit) const;
  // Drops the cached messages of a mailbox the server numbers afresh (a new UIDVALIDITY),
  // fails the queued changes of the mailbox and records the new UIDVALIDITY, in one
  // transaction; returns how many messages went.
  Result<uint32_t> drop_renumbered_mailbox(std::string_view account_id, std::string_view mailbox_hash,
                                           uint64_t uidvalidity) const;
  // What a change of the message is checked against now: the address of the running
  // change (else what the store records for the message, for a caller outside the queue)
  // and what the store records under the message's name now.
  struct AddressToCheck {
    ChangeAddress addressed;
    std::optional<ChangeAddress> cached_now;  // nothing when the message is not cached
  };
  Result<AddressToCheck> address_to_check(std::string_view account_id, std::string_view mailbox_hash,
                                          std::string_view envelope_hash) const;
  // Whether the cache holds the mail of this origin (or of none recorded yet).
  Result<bool> account_origin_matches(std::string_view account_id, const AccountOrigin& origin) const;

  // Cache changes after an operation succeeded on the server.
  Status update_flags(std::string_view account_id, std::string_view mailbox_hash, std::string_view envelope_hash,
                      const FlagChanges& changes) const;
  // The row in the destination is keyed by destination_envelope_hash, the hash of the
  // message's UID there, so that later changes address the message where it now is; empty
  // keeps the source's hash. Queued and failed changes that still name the message by its
  // old hash in any other mailbox than the source (the destination, or one a queued move
  // from there leads to) are made to name it by the new one.
  Status move_cached_message(std::string_view account_id, std::string_view source_mailbox_hash,
                             std::string_view envelope_hash, std::string_view destination_mailbox_hash,
                             std::string_view destination_envelope_hash = {}) const;
  Status copy_cached_message(std::string_view account_id, std::string_view source_mailbox_hash,
                             std::string_view envelope_hash, std::string_view destination_mailbox_hash,
                             std::string_view destination_envelope_hash = {}) const;
  Status delete_cached_message(std::string_view account_id, std::string_view mailbox_hash,
                               std::string_view envelope_hash) const;
  // A change found the message gone from the server: its row leaves the cache (and so every
  // list) now, not at the mailbox's next full pass. Changes still queued for it find it gone
  // in their own turn. No row is no error.
  Status forget_message_gone_from_server(std::string_view account_id, std::string_view mailbox_hash,
                                         std::string_view envelope_hash) const;
  // The same for a row the server gave to another message under the same UID; the queued
  // changes of the row fail with the reason in the same transaction.
  Status drop_replaced_message(std::string_view account_id, std::string_view mailbox_hash,
                               std::string_view envelope_hash) const;

  // The hash of the account's cached mailbox that a selector names: a hash, or a path or
  // name compared ASCII case-insensitively; a blank selector picks the inbox.
  static Result<std::string> resolve_mailbox_hash_with_conn(sqlite::Connection& connection,
                                                            std::string_view account_id, std::string_view selector);

  // Removes a raw file no row names any more. Only files inside the mail directory are
  // ever removed; anything else is logged and left alone. what_failed is the log text
  // for a failed removal ("Unable to remove raw message").
  void remove_unreferenced_raw_file(const std::string& raw_path, std::string_view what_failed) const;

  // Removes the raw files (and temporary siblings) of the account's folder that no row
  // names: one scan of the raw-path index and one walk of the folder, only the mailbox
  // folder of the hash when it is not empty. Must not run beside a sync of the account,
  // whose batch may hold renamed files not yet named. Returns how many went.
  Result<uint32_t> remove_orphan_raw_files(std::string_view account_id, std::string_view mailbox_hash) const;
  // The same for every account folder of the mail directory; run at start-up.
  Result<uint32_t> remove_orphan_raw_files() const;

  // Reads, with the account's queued and running changes shown as done (reads.cc,
  // thread_reads.cc). Blank mailbox and query texts count as absent.
  Result<std::vector<MailboxRecord>> list_mailboxes(std::string_view account_id) const;
  Result<std::vector<MessageRecord>> list_messages(std::string_view account_id,
                                                   const std::optional<std::string>& mailbox, uint32_t limit,
                                                   uint32_t offset, const std::optional<std::string>& query) const;
  // A message with its raw bytes and HTML body. `given_up`, when set, is asked between the
  // steps (the row, the raw file, the HTML part); once it says yes the read stops with an
  // error, as a read for a caller who has gone is wasted.
  Result<MessageDetail> get_message(std::string_view account_id, std::string_view envelope_hash,
                                    const std::function<bool()>& given_up = {}) const;
  // The copies of the message that the account's lists show: the cached copies with the
  // queued and running changes laid over them (a queued move shows the message in its
  // destination under the key it had in its source), lowest mailbox hash first; headers
  // and body text only with_bodies.
  static Result<std::vector<MessageRecord>> shown_copies_with_conn(sqlite::Connection& connection,
                                                                   std::string_view account_id,
                                                                   std::string_view envelope_hash, bool with_bodies);
  Result<std::vector<ThreadRecord>> list_threads(std::string_view account_id,
                                                 const std::optional<std::string>& mailbox, uint32_t limit,
                                                 uint32_t offset, const std::optional<std::string>& query) const;
  Result<std::vector<MessageRecord>> get_thread(std::string_view account_id, std::string_view thread_id,
                                                const std::optional<std::string>& mailbox) const;

  // The queue of changes waiting for the server (pending_operations.cc).
  Result<PendingOperation> enqueue_set_flags_operation(std::string_view account_id, std::string_view mailbox_hash,
                                                       std::string_view envelope_hash, std::optional<bool> seen,
                                                       std::optional<bool> flagged) const;
  Result<PendingOperation> enqueue_copy_operation(std::string_view account_id, std::string_view source_mailbox_hash,
                                                  std::string_view destination, std::string_view envelope_hash) const;
  Result<PendingOperation> enqueue_move_operation(std::string_view account_id, std::string_view source_mailbox_hash,
                                                  std::string_view destination, std::string_view envelope_hash) const;
  Result<PendingOperation> enqueue_copy_or_move_operation(std::string_view account_id,
                                                          std::string_view source_mailbox_hash,
                                                          std::string_view destination,
                                                          std::string_view envelope_hash,
                                                          PendingOperationKind kind) const;
  Result<PendingOperation> enqueue_delete_operation(std::string_view account_id, std::string_view mailbox_hash,
                                                    std::string_view envelope_hash) const;
  Result<PendingOperation> enqueue_pending_operation(const NewPendingOperation& operation) const;
  static Result<PendingOperation> enqueue_pending_operation_with_conn(DurableConnection& connection,
                                                                      const NewPendingOperation& operation);
  Result<std::vector<PendingOperation>> list_pending_operations(const std::optional<std::string>& account_id,
                                                                bool include_finished, uint32_t limit) const;
  static Result<std::vector<PendingOperation>> active_pending_operations_with_conn(sqlite::Connection& connection,
                                                                                  std::string_view account_id);
  static Result<PendingOperation> pending_operation_with_conn(sqlite::Connection& connection, std::string_view id);
  Result<uint32_t> recover_interrupted_pending_operations() const;
  Result<std::optional<PendingOperation>> claim_next_pending_operation() const;
  // Whether claim_next_pending_operation would claim an operation now, read on the
  // caller's connection: a worker asks before it takes the writer's turn, so an idle
  // queue writes nothing.
  static Result<bool> pending_operation_due_with_conn(sqlite::Connection& connection);
  // Claims, beside the running flag change, up to limit other due flag changes of the same
  // account and mailbox with the same flag values that the claim order lets run now, so
  // that they go to the server together; empty for any other kind.
  Result<std::vector<PendingOperation>> claim_flag_batch(const PendingOperation& running, uint32_t limit) const;
  Result<PendingOperation> mark_pending_operation_succeeded(std::string_view id) const;
  // The same for several running operations of one account, in one transaction.
  Result<std::vector<PendingOperation>> mark_pending_operations_succeeded(const std::vector<std::string>& ids) const;
  // With last_attempt the operation fails now, whatever attempts it has left.
  Result<PendingOperation> mark_pending_operation_attempt_failed(std::string_view id, std::string_view error,
                                                                 bool last_attempt = false) const;
  // The running operation could not reach the server: queued again without counting the
  // attempt, after the next capped wait (pending_unreachable_delay_seconds).
  Result<PendingOperation> mark_pending_operation_unreachable(std::string_view id, std::string_view error) const;
  // Makes the account's changes that wait for an unreachable server due now (the server
  // answered a sync); returns how many.
  Result<uint32_t> wake_unreachable_pending_operations(std::string_view account_id) const;
  static Result<int64_t> wake_unreachable_with_conn(DurableConnection& connection, std::string_view account_id,
                                                    int64_t now);
  Result<PendingOperation> retry_pending_operation(std::string_view id) const;
  Result<uint32_t> cleanup_finished_pending_operations(int64_t cutoff) const;
  // What identifies the result of the running copy or move of the message (an opaque text
  // of the sync engine), stored with that operation before the server is asked, so that
  // after a stop the operation can tell whether the server made it. No running copy or
  // move of the message: nothing is stored.
  Status record_copy_mark(std::string_view account_id, std::string_view source_mailbox_hash,
                          std::string_view envelope_hash, std::string_view mark) const;
  // The mark stored with the operation; nothing when none was (the server was not asked).
  Result<std::optional<std::string>> pending_operation_copy_mark(std::string_view id) const;
  static Result<PendingOperation> row_to_pending_operation(const sqlite::Statement& row);
  static std::string_view pending_operation_columns();

  // The outbox of outgoing messages (outbox.cc).
  Result<std::string> enqueue_raw_message(std::string_view account_id, std::string_view raw_message) const;
  Result<std::vector<OutboxMessage>> pending_outbox(const std::optional<std::string>& account_id) const;
  Result<std::vector<OutboxMessage>> list_outbox(const std::optional<std::string>& account_id, bool include_sent,
                                                 uint32_t limit) const;
  // Saves the server's acceptance. A sent row keeps a note in last_error when one is given
  // (recipients the server refused while it took the message for the others); otherwise
  // last_error is cleared. With sent_copy_pending the Sent copy is still to be filed
  // (pending_sent_copies lists such rows, mark_outbox_sent_copy_done ends that).
  Status mark_outbox_sent(std::string_view id, const std::optional<std::string>& note = std::nullopt,
                          bool sent_copy_pending = false) const;
  // The same mark made ready now and committed later (OutboxSentMark), for the flush to
  // call before it hands the message over.
  Result<OutboxSentMark> prepare_outbox_sent(std::string_view id) const;
  Result<std::vector<OutboxMessage>> pending_sent_copies(const std::optional<std::string>& account_id) const;
  Status mark_outbox_sent_copy_done(std::string_view id) const;
  // A waiting row whose message is being handed to the server reads "sending" until the
  // outcome replaces it: the server may take minutes to answer the end of the message. A
  // row a stopped flush left "sending" waits like a queued one (the server's answer never
  // came, so it is sent again), and can be removed like one.
  Status mark_outbox_sending(std::string_view id) const;
  Status mark_outbox_failed(std::string_view id, std::string_view error) const;
  // The row with the id, if there is one.
  Result<std::optional<OutboxMessage>> outbox_message(std::string_view id) const;
  // Deletes the row with the id unless it was sent; answers whether a row was deleted.
  Result<bool> delete_unsent_outbox(std::string_view id) const;
  static Result<OutboxMessage> row_to_outbox(const sqlite::Statement& row);

 private:
  Status delete_cached_row(std::string_view account_id, std::string_view mailbox_hash, std::string_view envelope_hash,
                           bool gone_is_done, const std::optional<std::string>& fail_changes_with) const;
  void remove_raw_files_unless_named(sqlite::Connection& connection, const std::vector<std::string>& raw_paths) const;
  Result<uint32_t> remove_orphans_of_account(std::string_view account_id, std::string_view mailbox_hash,
                                             const std::unordered_set<std::string>& named) const;

  std::filesystem::path database_file_;
  std::filesystem::path mail_dir_;
  std::shared_ptr<StoreWriter> writer_;
  std::shared_ptr<ReaderPool> readers_;
};

// Whether the messages table has a column of exactly that name.
Result<bool> table_has_column(sqlite::Connection& connection, std::string_view column);
// Whether the table has a column of exactly that name.
Result<bool> table_has_column(sqlite::Connection& connection, std::string_view table, std::string_view column);

// The "No message `{}` for account `{}`" error.
Error missing_message_error(std::string_view envelope_hash, std::string_view account_id);

// Current time in whole Unix seconds.
int64_t unix_now();

}  // namespace wrenbox_core::mail_store
