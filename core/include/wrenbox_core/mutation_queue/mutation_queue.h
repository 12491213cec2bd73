#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wrenbox_core/error.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mail_store/pending_operation.h"
#include "wrenbox_core/mail_store/records.h"
#include "wrenbox_core/notifier.h"
#include "wrenbox_core/sync/sync_engine.h"

namespace wrenbox_core::mutation_queue {

using mail_store::FlagChanges;
using mail_store::MailStore;
using mail_store::PendingOperation;

// What the workers need of the server side: the four remote operations, each blocking
// until the server and the cache have the change or an error says why not. The daemon
// uses the synchronisation engine's (remote_operations_of); tests may give their own.
//
// Thread safety: implementations must accept calls from several workers at once (for
// different accounts; one account's operations never overlap).
class RemoteOperations {
 public:
  virtual ~RemoteOperations() = default;
  virtual Status set_flags(std::string_view account_id, std::string_view mailbox_hash,
                           std::string_view envelope_hash, const FlagChanges& changes) = 0;
  virtual Status copy_message(std::string_view account_id, std::string_view source_mailbox_hash,
                              std::string_view destination, std::string_view envelope_hash) = 0;
  virtual Status move_message(std::string_view account_id, std::string_view source_mailbox_hash,
                              std::string_view destination, std::string_view envelope_hash) = 0;
  virtual Status delete_message(std::string_view account_id, std::string_view mailbox_hash,
                                std::string_view envelope_hash) = 0;
  // The same flag change for several messages of one mailbox at once; gives the envelopes
  // it left out (their changes are then tried alone). An implementation without a batched
  // form leaves them all out.
  virtual Result<std::vector<std::string>> set_flags_many(std::string_view account_id, std::string_view mailbox_hash,
                                                          const std::vector<std::string>& envelope_hashes,
                                                          const FlagChanges& changes) {
    (void)account_id;
    (void)mailbox_hash;
    (void)changes;
    return envelope_hashes;
  }
  // The same copy or move, or delete, for several messages of one mailbox at once; gives
  // the envelopes it left out, as set_flags_many. Without a batched form all are left out.
  virtual Result<std::vector<std::string>> copy_or_move_many(std::string_view account_id,
                                                             std::string_view source_mailbox_hash,
                                                             std::string_view destination,
                                                             const std::vector<std::string>& envelope_hashes,
                                                             bool move) {
    (void)account_id;
    (void)source_mailbox_hash;
    (void)destination;
    (void)move;
    return envelope_hashes;
  }
  virtual Result<std::vector<std::string>> delete_many(std::string_view account_id, std::string_view mailbox_hash,
                                                       const std::vector<std::string>& envelope_hashes) {
    (void)account_id;
    (void)mailbox_hash;
    return envelope_hashes;
  }
  // Asked before replaying a change an earlier try may have carried out: true when the
  // server already has the result (and the cache now follows it).
  virtual Result<bool> already_done(const PendingOperation& operation) {
    (void)operation;
    return false;
  }

  // One try of a change, or of changes of one kind and mailbox together (their envelopes
  // left out as above), by the calls above. `ended` is asked once the try holds the
  // account's session, before the server is asked anything: a change it names fails with
  // sync::kChangeEndedText, or leaves the batch. These take no session of their own, so
  // they ask it first; the engine's ask it under the session.
  virtual Status run_change(const PendingOperation& operation, const sync::EndedChanges& ended);
  virtual Result<std::vector<std::string>> run_changes(const std::vector<PendingOperation>& operations,
                                                       const sync::EndedChanges& ended);
};

// The engine's SyncEngine::set_flags, copy_message, move_message and delete_message.
std::shared_ptr<RemoteOperations> remote_operations_of(sync::SyncEngine engine);

// The replay of queued changes on the IMAP server. Towards the RPC handlers it queues
// changes (store first, then a wake-up), lists them and retries failed ones; towards the
// server it runs four worker threads that claim the next due operation, carry it out
// through the remote operations and record the outcome (success, a retry after a delay,
// or final failure; the store decides which). An error marked unreachable (the server
// could not be reached) is not an attempt: the operation waits, doubling the wait up to
// five minutes, and is due at once when the account's server answers again (another
// operation succeeds, or a sync). So does a batch whose own write before the server was
// asked found the store refusing it (held by another program, full): given back whole, it
// goes whole again, not split into changes tried one by one. Nor is a batch whose folder
// (or destination) its try found gone from the server: its changes fail together, naming
// the folder, as the store has already failed the folder's other changes. An outcome the
// store refuses (a full disk, the database held by another program) is written again
// until the store takes it, or until the grace of a stop of the mail work runs out
// (net/stop.h): a change reads "running" only while a worker carries it out, and the
// account's later changes wait no longer than the store. A claimed change may end while its
// try waits for the account's session (a sync that drops its folder as gone fails the
// changes claimed for it): the try reads its status once it holds the session, and one
// that has ended is neither made nor recorded again. A wait for the server is logged as a
// warning once for the account and its reason, until one of its changes goes to the
// server again; each change's wait goes to the debug log.
//
// Workers wait for the wake-up notifier or 500 ms, whichever comes first, so a change
// queued while they are idle starts at once and a due retry is noticed within 500 ms.
// While the store refuses the claim's write (a full disk, another program holding it),
// each worker pauses before it tries again, doubling the pause up to a bound of a few
// seconds (StoreWait), and the queue logs once that the store refuses and once that it
// takes writes again, not every refused claim: the log would fill the full disk.
// An idle worker only reads, on a connection of its own: it takes the store writer's
// turn to claim only when an operation is due, so an empty queue writes nothing.
//
// Thread safety: copies share the workers, the notifier and the started flag; every
// member may be called from any thread. start() runs once per queue (later calls do
// nothing); stop() stops claiming and returns once every operation a worker was carrying
// out has recorded its outcome. The last copy to go away stops the workers the same way.
class MutationQueue {
 public:
  static constexpr size_t kWorkerCount = 4;
  static constexpr std::chrono::milliseconds kIdleWait{500};
  // Most flag changes of one mailbox a worker sends to the server together.
  static constexpr uint32_t kFlagBatchLimit = 200;
  // Most copies, moves or deletes of one mailbox it sends together: one command's UIDs, as
  // the IMAP backend sends them in its batched FETCHes, so a line stays short enough for
  // any server.
  static constexpr uint32_t kMessageBatchLimit = 500;
  // Succeeded operations completed longer ago than this are deleted at start (7 days).
  static constexpr int64_t kSucceededRetentionSeconds = 604800;

  // How long a worker pauses after the store refused its claim: `first` after the first
  // refusal, twice the last pause after each further one, never longer than `longest`,
  // which bounds how late the queue goes on once the store takes writes again.
  struct StoreWait {
    std::chrono::milliseconds first = kIdleWait;
    std::chrono::milliseconds longest{4000};
  };

  MutationQueue(MailStore store, sync::SyncEngine engine);
  MutationQueue(MailStore store, std::shared_ptr<RemoteOperations> remote);
  MutationQueue(MailStore store, std::shared_ptr<RemoteOperations> remote, StoreWait store_wait);

  // Puts interrupted ("running") operations back in the queue, deletes old succeeded
  // ones, starts the four workers and wakes them. An error of the first two steps is
  // returned and no worker starts. Only the first call on any copy does anything.
  Status start() const;
  // Stops claiming, wakes idle workers and waits until every worker has recorded the
  // outcome of the operation it was carrying out (bounded by the IMAP time-out of that
  // operation, and, while the store refuses the outcome, by the grace of the mail work's
  // stop, which the daemon makes first). Idempotent; the queue cannot be started again
  // afterwards.
  void stop() const;

  // The wake-up the workers wait on, for code that queues changes without this class.
  std::shared_ptr<Notifier> notifier() const;

  Result<PendingOperation> enqueue_set_flags(std::string_view account_id, std::string_view mailbox_hash,
                                             std::string_view envelope_hash, std::optional<bool> seen,
                                             std::optional<bool> flagged) const;
  Result<PendingOperation> enqueue_copy_message(std::string_view account_id, std::string_view source_mailbox_hash,
                                                std::string_view destination, std::string_view envelope_hash) const;
  Result<PendingOperation> enqueue_move_message(std::string_view account_id, std::string_view source_mailbox_hash,
                                                std::string_view destination, std::string_view envelope_hash) const;
  Result<PendingOperation> enqueue_delete_message(std::string_view account_id, std::string_view mailbox_hash,
                                                  std::string_view envelope_hash) const;
  Result<std::vector<PendingOperation>> list(const std::optional<std::string>& account_id, bool include_finished,
                                             uint32_t limit) const;
  Result<PendingOperation> retry(std::string_view operation_id) const;

  // Logs "Queued operation ..." and wakes every idle worker.
  void wake_workers(const PendingOperation& operation) const;

 private:
  struct Shared;
  Result<PendingOperation> woken(Result<PendingOperation> stored) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace wrenbox_core::mutation_queue
