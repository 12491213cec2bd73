#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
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
#include "wrenbox_core/mail_store/records.h"
#include "wrenbox_core/mail_store/store_connections.h"
#include "wrenbox_core/mail_store/waiting_copies.h"
#include "wrenbox_core/sqlite.h"

namespace wrenbox_core::mail_store {

// Why a sync or a change cannot reach a mailbox the server no longer has, in words that
// name it by the path the cache knew it by: "Mailbox `<path>` is no longer on the server",
// or "The mailbox is no longer on the server" when no path is known any more.
std::string mailbox_gone_text(const std::optional<std::string>& path);
// Why a change of such a mailbox, or into it, ended failed once the mailbox was dropped:
// mailbox_gone_text followed by "; the change was not applied".
std::string mailbox_gone_change_text(const std::optional<std::string>& path);

// Envelope hash text to flags, for comparing the cache with the server.
using FlagMap = std::unordered_map<std::string, uint32_t>;

// The cache of the servers' mail: mailboxes, messages and their flags, the identities the
// servers gave the messages, sync points, UIDVALIDITY, unlisted and removed mailboxes,
// and the raw message files, <mail_dir>/<account id>/<mailbox hash>/<envelope hash>.eml.
// It holds what synchronisation writes and what a change that succeeded on the server
// changes. What a sync writes it can fetch again, so those writes use the writer's
// ordinary connection (StoreConnections::connect_writer, synchronous NORMAL); a write that
// also fails or re-addresses queued changes in the same transaction (a mailbox gone, a
// mailbox numbered afresh, a replaced message, a moved message) lives here, where its
// main effect is, and is made on a durable connection (connect_durable), since it changes
// the change queue too. Reads take a read connection of their own.
//
// Thread safety: a copy of the store's connections (StoreConnections); every member may
// be called from any number of threads at once, except where a member says otherwise.
class MessageCache {
 public:
  explicit MessageCache(StoreConnections connections) : connections_(std::move(connections)) {}

  // <mail_dir>/<account>/<mailbox hash>/<envelope hash>.eml. Fails unless the account id is
  // a safe folder name and both hashes are decimal numbers, so the path stays inside
  // the mail directory.
  Result<std::filesystem::path> raw_path(std::string_view account_id, std::string_view mailbox_hash,
                                         std::string_view envelope_hash) const;

  // Row readers over the column orders every record query selects (see the .cc).
  static Result<MailboxRecord> row_to_mailbox(const sqlite::Statement& row);
  static Result<MessageRecord> row_to_message(const sqlite::Statement& row);

  // Writes from synchronisation.
  // Writes the records the store does not hold as they are; a record equal to its row
  // (updated_at aside) is not written again. A record without its counts
  // (MailboxRecord::counts_given) leaves the row's total and unseen as they are.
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
    friend class MessageCache;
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
  Result<uint32_t> update_cached_message_flags_batch(std::string_view account_id, std::string_view mailbox_hash,
                                                     const std::vector<std::pair<std::string, uint32_t>>& flags) const;
  Result<uint32_t> delete_cached_messages_not_in(std::string_view account_id, std::string_view mailbox_hash,
                                                 const std::unordered_set<std::string>& keep) const;
  // A pass of the mailbox's own completed: the mailbox counts as synced, and as no longer
  // behind the account's listing (set_mailboxes_behind_listing).
  Status mark_mailbox_synced(std::string_view account_id, std::string_view mailbox_hash) const;
  // The same for several mailboxes in one transaction: a pass that settles hundreds of
  // unchanged mailboxes pays for one commit, not one each.
  Status mark_mailboxes_synced(std::string_view account_id, const std::vector<std::string>& mailbox_hashes) const;
  // What the account's listing told of each synced mailbox it judged (mailbox hash, and
  // whether it showed the mailbox ahead of the cache): the next pass of a mailbox's own
  // catches it up (mark_mailbox_synced). A mailbox never synced is left as it is; a row
  // already so writes nothing, so a listing that changed nothing leaves the store alone.
  Status set_mailboxes_behind_listing(std::string_view account_id,
                                      const std::vector<std::pair<std::string, bool>>& behind) const;
  // The UIDVALIDITY under which the mailbox's cached messages were fetched; nothing when
  // none was recorded. Messages fetched under another UIDVALIDITY are other messages
  // whose UIDs (and so envelope hashes) the server may have reused.
  Result<std::optional<uint64_t>> mailbox_uidvalidity(std::string_view account_id, std::string_view mailbox_hash) const;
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
  // The same, each with since when the server's listings lacked it without a word of its
  // name (Unix seconds; nothing while the server only refused its name for now): what
  // sync::judge_presence reads of a hidden mailbox.
  Result<std::map<std::string, std::optional<int64_t>>> unlisted_mailbox_marks(std::string_view account_id) const;
  // Hides (unlisted) or shows again cached mailboxes of the account; hashes of mailboxes
  // not cached are ignored.
  Status set_mailboxes_unlisted(std::string_view account_id, const std::set<std::string>& hashes, bool unlisted) const;
  // Hides cached mailboxes of the account, or keeps them hidden, each with the time its
  // absence was first seen (see unlisted_mailbox_marks); hashes of mailboxes not cached
  // are ignored.
  Status hide_mailboxes(std::string_view account_id,
                        const std::map<std::string, std::optional<int64_t>>& absent_since) const;
  // Drops the account's cached mailboxes of these hashes (gone from the server), with their
  // messages, full-text rows, raw files, sync points and UIDVALIDITY; their queued changes
  // (from or into them) fail. Returns the paths of the dropped mailboxes. It changes the
  // change queue too, in the same transaction, so it is written durably.
  Result<std::vector<std::string>> remove_mailboxes(std::string_view account_id,
                                                    const std::unordered_set<std::string>& hashes) const;

  // The envelope hashes of the mailbox's newest cached messages, newest first, for asking a
  // server whether it holds the cached mail.
  Result<std::vector<std::string>> newest_envelope_hashes(std::string_view account_id, std::string_view mailbox_hash,
                                                          uint32_t limit) const;
  // Drops the cached messages of a mailbox the server numbers afresh (a new UIDVALIDITY),
  // fails the queued changes of the mailbox and records the new UIDVALIDITY, in one
  // transaction; returns how many messages went. Durable, as it fails queued changes.
  Result<uint32_t> drop_renumbered_mailbox(std::string_view account_id, std::string_view mailbox_hash,
                                           uint64_t uidvalidity) const;

  // Cache changes after an operation succeeded on the server.
  Status update_flags(std::string_view account_id, std::string_view mailbox_hash, std::string_view envelope_hash,
                      const FlagChanges& changes) const;
  // The row in the destination is keyed by destination_envelope_hash, the hash of the
  // message's UID there, so that later changes address the message where it now is; empty
  // keeps the source's hash. Queued and failed changes that name the waiting copy this
  // move or copy made are made to name the placed message, and the store keeps where the
  // waiting copy's key leads (follow_placed_copy). The move and the copy are written
  // durably, as they may rewrite queued changes in the same transaction.
  Status move_cached_message(std::string_view account_id, std::string_view source_mailbox_hash,
                             std::string_view envelope_hash, std::string_view destination_mailbox_hash,
                             std::string_view destination_envelope_hash = {}) const;
  Status copy_cached_message(std::string_view account_id, std::string_view source_mailbox_hash,
                             std::string_view envelope_hash, std::string_view destination_mailbox_hash,
                             std::string_view destination_envelope_hash = {}) const;
  // The same moves or copies for several messages of one mailbox to one destination, in
  // one transaction: (envelope hash, destination envelope hash) each.
  Status transfer_cached_messages(std::string_view account_id, std::string_view source_mailbox_hash,
                                  std::string_view destination_mailbox_hash,
                                  const std::vector<std::pair<std::string, std::string>>& placed, bool move) const;
  Status delete_cached_message(std::string_view account_id, std::string_view mailbox_hash,
                               std::string_view envelope_hash) const;
  // The same for several messages of the mailbox, in one transaction.
  Status delete_cached_messages(std::string_view account_id, std::string_view mailbox_hash,
                                const std::vector<std::string>& envelope_hashes) const;
  // A change found the message gone from the server: its row leaves the cache (and so every
  // list) now, not at the mailbox's next full pass. Changes still queued for it find it gone
  // in their own turn. No row is no error.
  Status forget_message_gone_from_server(std::string_view account_id, std::string_view mailbox_hash,
                                         std::string_view envelope_hash) const;
  // The same for a row the server gave to another message under the same UID; the queued
  // changes of the row fail with the reason in the same transaction. The three removals of
  // a row are written durably, as they may fail queued changes with it.
  Status drop_replaced_message(std::string_view account_id, std::string_view mailbox_hash,
                               std::string_view envelope_hash) const;

  // The hash of the account's cached mailbox that a selector names: a hash, or a path or
  // name compared ASCII case-insensitively; a blank selector picks the inbox.
  static Result<std::string> resolve_mailbox_hash_with_conn(sqlite::Connection& connection, std::string_view account_id,
                                                            std::string_view selector);

  // Where a key that the lists gave for a message in the mailbox leads now that a copy or
  // move of it ran (follow_placed_copy): the message's place, (mailbox, key), in the
  // mailbox the copy was placed in. Nothing when no copy or move placed it, or that mailbox
  // was numbered afresh since.
  static Result<std::optional<MessageKey>> followed_key_with_conn(sqlite::Connection& connection,
                                                                   std::string_view account_id,
                                                                   std::string_view mailbox_hash,
                                                                   std::string_view envelope_hash);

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

 private:
  Result<std::vector<MailboxRecord>> mailboxes_not_stored(const std::vector<MailboxRecord>& mailboxes) const;
  Status delete_cached_rows(std::string_view account_id, std::string_view mailbox_hash,
                            const std::vector<std::string>& envelope_hashes, bool gone_is_done,
                            const std::optional<std::string>& fail_changes_with) const;
  void remove_raw_files_unless_named(sqlite::Connection& connection, const std::vector<std::string>& raw_paths) const;
  Result<uint32_t> remove_orphans_of_account(std::string_view account_id, std::string_view mailbox_hash,
                                             const std::unordered_set<std::string>& named) const;

  StoreConnections connections_;
};

}  // namespace wrenbox_core::mail_store
