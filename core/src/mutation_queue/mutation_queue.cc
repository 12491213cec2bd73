#include "wrenbox_core/mutation_queue/mutation_queue.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "wrenbox_core/log.h"
#include "wrenbox_core/net/stop.h"

namespace wrenbox_core::mutation_queue {
namespace {

namespace log = logging;
constexpr std::string_view kTarget = "mutation";

using mail_store::PendingOperationKind;

std::vector<std::string> envelopes_of(const std::vector<PendingOperation>& operations) {
  std::vector<std::string> envelopes;
  for (const auto& operation : operations) envelopes.push_back(operation.envelope_hash);
  return envelopes;
}

class EngineRemoteOperations final : public RemoteOperations {
 public:
  explicit EngineRemoteOperations(sync::SyncEngine engine) : engine_(std::move(engine)) {}
  Status set_flags(std::string_view account_id, std::string_view mailbox_hash, std::string_view envelope_hash,
                   const FlagChanges& changes) override {
    return engine_.set_flags(account_id, mailbox_hash, envelope_hash, changes);
  }
  Status copy_message(std::string_view account_id, std::string_view source_mailbox_hash,
                      std::string_view destination, std::string_view envelope_hash) override {
    return engine_.copy_message(account_id, source_mailbox_hash, destination, envelope_hash);
  }
  Status move_message(std::string_view account_id, std::string_view source_mailbox_hash,
                      std::string_view destination, std::string_view envelope_hash) override {
    return engine_.move_message(account_id, source_mailbox_hash, destination, envelope_hash);
  }
  Status delete_message(std::string_view account_id, std::string_view mailbox_hash,
                        std::string_view envelope_hash) override {
    return engine_.delete_message(account_id, mailbox_hash, envelope_hash);
  }
  Result<std::vector<std::string>> set_flags_many(std::string_view account_id, std::string_view mailbox_hash,
                                                  const std::vector<std::string>& envelope_hashes,
                                                  const FlagChanges& changes) override {
    return engine_.set_flags_many(account_id, mailbox_hash, envelope_hashes, changes);
  }
  Result<std::vector<std::string>> copy_or_move_many(std::string_view account_id, std::string_view source_mailbox_hash,
                                                     std::string_view destination,
                                                     const std::vector<std::string>& envelope_hashes,
                                                     bool move) override {
    return engine_.copy_or_move_many(account_id, source_mailbox_hash, destination, envelope_hashes, move);
  }
  Result<std::vector<std::string>> delete_many(std::string_view account_id, std::string_view mailbox_hash,
                                               const std::vector<std::string>& envelope_hashes) override {
    return engine_.delete_many(account_id, mailbox_hash, envelope_hashes);
  }
  Result<bool> already_done(const PendingOperation& operation) override {
    return engine_.finish_if_already_done(operation);
  }
  Status run_change(const PendingOperation& operation, const sync::EndedChanges& ended) override {
    switch (operation.kind) {
      case PendingOperationKind::set_flags:
        return engine_.set_flags(operation.account_id, operation.source_mailbox_hash, operation.envelope_hash,
                                 FlagChanges{operation.seen, operation.flagged}, ended);
      case PendingOperationKind::copy_message:
        return engine_.copy_message(operation.account_id, operation.source_mailbox_hash,
                                    operation.destination_selector(), operation.envelope_hash, ended);
      case PendingOperationKind::move_message:
        return engine_.move_message(operation.account_id, operation.source_mailbox_hash,
                                    operation.destination_selector(), operation.envelope_hash, ended);
      case PendingOperationKind::delete_message:
        return engine_.delete_message(operation.account_id, operation.source_mailbox_hash, operation.envelope_hash,
                                      ended);
    }
    return fail("Unknown pending operation kind");
  }
  Result<std::vector<std::string>> run_changes(const std::vector<PendingOperation>& operations,
                                               const sync::EndedChanges& ended) override {
    const PendingOperation& first = operations.front();
    const auto envelopes = envelopes_of(operations);
    switch (first.kind) {
      case PendingOperationKind::set_flags:
        return engine_.set_flags_many(first.account_id, first.source_mailbox_hash, envelopes,
                                      FlagChanges{first.seen, first.flagged}, ended);
      case PendingOperationKind::copy_message:
      case PendingOperationKind::move_message:
        return engine_.copy_or_move_many(first.account_id, first.source_mailbox_hash, first.destination_selector(),
                                         envelopes, first.kind == PendingOperationKind::move_message, ended);
      case PendingOperationKind::delete_message:
        return engine_.delete_many(first.account_id, first.source_mailbox_hash, envelopes, ended);
    }
    return fail("Unknown pending operation kind");
  }

 private:
  sync::SyncEngine engine_;
};

// Sleeps for the duration unless a stop is requested first.
void sleep_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never_notified;
  std::unique_lock lock(mutex);
  never_notified.wait_for(lock, stop, duration, [] { return false; });
}

// Whether a later try could still find a message the server was found not to hold. Not
// when the folder no longer lists it, nor when nothing answers at its UID: under the
// numbering the replay checked, a UID is never given again, so the message is gone from
// that folder for good. A copy the server's answer named no copy of is looked for by the
// next try, which finds it if the server made it after all.
bool retry_may_find(Error::Gone why) {
  switch (why) {
    case Error::Gone::kNotInFolder:
    case Error::Gone::kNotAtUid:
      return false;
    case Error::Gone::kCopyUnnamed:
      return true;
  }
  return true;
}

// A failure that is final: tried again, the change could only fail again. A change the
// server no longer answers for would name whichever message now holds the old UID; one the
// folder does not allow (its rights, its PERMANENTFLAGS) is refused the same way each time;
// a message gone from its folder is gone at the first try, one that a try may still find
// at the last; either way its cached row stands for nothing then.
bool no_retry_mends(const PendingOperation& operation, const Error& error) {
  switch (error.kind()) {
    case Error::Kind::kNeverRetry:
    case Error::Kind::kNotPermitted:
      return true;
    case Error::Kind::kMessageGone:
      return (error.gone() && !retry_may_find(*error.gone())) || operation.attempts >= operation.max_attempts;
    default:
      return false;
  }
}

// A try that never put the change to the server is no try of it, and waits as for a
// server out of reach (its attempt given back, woken by the next sync that reaches the
// server): the server was out of reach; or it refused, calling the fault passing, what the
// try asked before the change (the listing it starts from); or the change's mailbox is
// missing from the server's listing without the server having said it is gone. A refusal
// for now of a command that may have made the change is a try like any other.
bool waits_without_a_try(const Error& error) {
  switch (error.kind()) {
    case Error::Kind::kUnreachable:
    case Error::Kind::kUnlisted:
      return true;
    case Error::Kind::kRefusedForNow:
      return !error.asked_server();
    default:
      return false;
  }
}

// The store refused a write (another program held it past the busy wait, the disk is
// full): nothing is wrong with the change, and the same write a little later may pass.
bool store_refused(const Error& error) {
  return error.kind() == Error::Kind::kBusy || error.kind() == Error::Kind::kStorageFull;
}

// The outcome of a claimed change, written for as long as the store refuses it (a full
// disk, another program holding the database past the busy time-out) and, after a stop,
// while its grace lasts (net::keep_recording): a change reads "running" only while a worker
// carries it out, so a refused write must neither hold back the account's later changes
// until the next start nor leave a change the server made to be made again. Gives the last
// try's result.
template <typename Write>
auto recorded_once_taken(std::string_view what, const Write& write) -> decltype(write()) {
  std::optional<decltype(write())> result;
  (void)net::keep_recording(kTarget, what, [&]() -> Status {
    result = write();
    if (!*result) return fail(result->error());
    return {};
  });
  return std::move(*result);
}

std::string outcome_of(const PendingOperation& operation) {
  return fmt::format("the outcome of operation id={}", operation.id);
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

// What every copy of a queue shares. The worker threads refer to it, so it stops and
// joins them before anything else of it goes away.
struct MutationQueue::Shared {
  Shared(MailStore store_in, std::shared_ptr<RemoteOperations> remote_in, StoreWait store_wait_in)
      : store(std::move(store_in)), remote(std::move(remote_in)), store_wait(store_wait_in) {}
  ~Shared() { stop_workers(); }

  void worker_loop(size_t number, std::stop_token stop);
  // A claim's outcome as the workers' shared view of the store: whether it refuses writes
  // now. Logs only the turns, whichever worker sees them first.
  void note_store_refusing(const Error& error);
  void note_store_taking();
  void process_operation(size_t number, const PendingOperation& operation);
  void process_batch(size_t number, const std::vector<PendingOperation>& operations);
  Status run_remote(const PendingOperation& operation, bool batch_may_have_made_it,
                    const sync::EndedChanges& ended = {});
  // One change's try and its outcome recorded, unless it ended while the try waited.
  void try_alone(const PendingOperation& operation, bool batch_may_have_made_it,
                 std::chrono::steady_clock::time_point started_at);
  Status guarded(std::string_view kind, const std::function<Status()>& run);
  void record(const PendingOperation& operation, const Status& outcome,
              std::chrono::steady_clock::time_point started_at);
  void forget_gone_message(const PendingOperation& operation);
  // Changes that no retry can mend, for one reason: failed together.
  void fail_together(const std::vector<PendingOperation>& operations, const Error& error,
                     std::chrono::steady_clock::time_point started_at);
  // Changes given back without an attempt counted (the server out of reach, the store
  // refusing their write before the server was asked) wait, together, for `waits_for`;
  // the error says whether the try had asked the server.
  void give_back(const std::vector<PendingOperation>& operations, const Error& error, std::string_view waits_for);
  // Whether a wait of the account's changes for this reason is the first since one of its
  // changes last went to the server: only that one is logged as a warning. A server out of
  // reach holds back every change of the account, thousands at a start, and their waits
  // begin again at each back-off: one line says it, the rest go to the debug log.
  bool first_wait(const std::string& account_id, const std::string& reason);
  // A change of the account went to the server (made, or refused by it): its next wait is
  // news again.
  void note_went_through(const std::string& account_id);
  void stop_workers();

  MailStore store;
  std::shared_ptr<RemoteOperations> remote;
  const StoreWait store_wait;
  std::shared_ptr<Notifier> wake_signal = std::make_shared<Notifier>();
  std::atomic<bool> started{false};
  std::atomic<bool> store_refusing{false};  // the last claim the store refused was not followed by one it took
  std::mutex waits_mutex;              // guards waits_logged
  std::set<std::pair<std::string, std::string>> waits_logged;  // account, reason (first_wait)
  std::mutex workers_mutex;            // guards workers
  std::vector<std::jthread> workers;   // declared last: joined first
};

void MutationQueue::Shared::stop_workers() {
  std::vector<std::jthread> stopping;
  {
    std::lock_guard lock(workers_mutex);
    stopping.swap(workers);
  }
  if (stopping.empty()) return;
  for (auto& worker : stopping) worker.request_stop();
  log::debug(kTarget, "Stopping mutation workers");
  // An idle worker waits on the notifier with its stop token and returns at once; a busy
  // one finishes its operation, records the outcome and then sees the stop.
  for (auto& worker : stopping) worker.join();
  log::debug(kTarget, "Mutation workers stopped");
}

// Whether an operation is due, read on the worker's own connection (opened again after
// a failure): looking costs no write and no turn at the store's writer.
Result<bool> operation_due(const MailStore& store, std::optional<mail_store::ChangeQueue::DueLook>& look) {
  if (!look) {
    auto opened = store.connect();
    if (!opened) return fail(std::move(opened.error()));
    auto kept = mail_store::ChangeQueue::DueLook::on(std::move(*opened));
    if (!kept) return fail(std::move(kept.error()));
    look = std::move(*kept);
  }
  auto due = look->due();
  if (!due) look.reset();
  return due;
}

void MutationQueue::Shared::note_store_refusing(const Error& error) {
  if (store_refusing.exchange(true)) return;
  log::error(kTarget, "Mutation workers cannot claim changes while the store refuses writes; they try again with "
             "growing pauses of at most {} ms: {}", store_wait.longest.count(), error.chain_text());
}

void MutationQueue::Shared::note_store_taking() {
  if (!store_refusing.exchange(false)) return;
  log::info(kTarget, "The store takes writes again; mutation workers claim changes again");
}

void MutationQueue::Shared::worker_loop(size_t number, std::stop_token stop) {
  std::optional<mail_store::ChangeQueue::DueLook> look;
  std::chrono::milliseconds refused_pause{0};  // the last pause after a refused claim; 0 after a taken one
  while (!stop.stop_requested()) {
    // Marked before looking, so a change queued after the look wakes the wait below.
    const uint64_t mark = wake_signal->mark();
    auto due = operation_due(store, look);
    Result<std::optional<PendingOperation>> claimed = std::nullopt;
    if (!due)
      claimed = fail(std::move(due.error()));
    else if (*due)
      claimed = store.changes().claim_next_pending_operation();
    if (!claimed && store_refused(claimed.error())) {
      // Nothing is wrong with the queue; only the store cannot take the claim now, and may
      // not for hours (a full disk): pause longer each time, log only the turn.
      note_store_refusing(claimed.error());
      refused_pause = refused_pause.count() == 0 ? store_wait.first : std::min(refused_pause * 2, store_wait.longest);
      sleep_unless_stopped(refused_pause, stop);
      continue;
    }
    if (!claimed) {
      log::error(kTarget, "Mutation worker {} could not claim an operation: {}", number,
                 claimed.error().chain_text());
      sleep_unless_stopped(kIdleWait, stop);
      continue;
    }
    refused_pause = std::chrono::milliseconds{0};
    // Only a change claimed tells that the store takes writes again: a claim that found
    // nothing due wrote nothing.
    if (*claimed) note_store_taking();
    if (!*claimed) {
      wake_signal->wait_since(mark, kIdleWait, stop);
      continue;
    }
    // Changes of the same kind and mailbox that may run now go to the server together.
    const uint32_t limit =
        (*claimed)->kind == PendingOperationKind::set_flags ? kFlagBatchLimit : kMessageBatchLimit;
    auto batch = store.changes().claim_batch(**claimed, limit - 1);
    if (!batch) {
      log::error(kTarget, "Mutation worker {} could not claim changes beside {}: {}", number, (*claimed)->id,
                 batch.error().chain_text());
    }
    if (batch && !batch->empty()) {
      batch->insert(batch->begin(), **claimed);
      process_batch(number, *batch);
    } else {
      process_operation(number, **claimed);
    }
  }
}

// An earlier try of the operation ended without its outcome known (a stop while it ran, a
// lost connection after the server was asked, an error after the server acted): it may
// have happened already.
namespace {
bool may_have_happened(const PendingOperation& operation) { return operation.outcome_unknown; }
// What a try's failure says of the server's part in it, as the queue keeps it.
mail_store::Asked asked_of(const Error& error) {
  return error.asked_server() ? mail_store::Asked::yes : mail_store::Asked::no;
}

// The changes among these whose rows no longer read running, by id, with what they read
// ("removed" for a row gone): read again from the store, one look-up by key a change on one
// statement, since a batch holds hundreds. A row that cannot be read counts as running, so
// the change goes on as before.
Result<std::map<std::string, std::string>> ended_statuses(const MailStore& store,
                                                          const std::vector<PendingOperation>& operations) {
  auto connection = store.connect();
  if (!connection) return fail(std::move(connection.error()));
  auto query = connection->prepare("SELECT status FROM pending_operations WHERE id = ?1");
  if (!query) return fail(std::move(query.error()));
  std::map<std::string, std::string> ended;
  for (const auto& operation : operations) {
    query->reset();
    query->bind_all(operation.id);
    auto row = query->step();
    std::string status = "removed";
    if (row && *row) {
      sqlite::RowReader read(*query);
      status = read.text(0);
      if (read.error()) row = fail(*read.error());
    }
    if (!row) {
      log::warn(kTarget, "Reading whether a change still runs failed id={}: {}", operation.id,
                row.error().chain_text());
      continue;
    }
    if (status != mail_store::kPendingRunning) ended.emplace(operation.id, std::move(status));
  }
  return ended;
}

// Whether the store ended the change while the batch it went with ran: a mailbox it leads
// into or out of, dropped as gone from the server, takes its running changes along. Such a
// change is not tried alone: its end stands, and a try could still carry it out (a folder
// made again under the name). When the store cannot tell, the change is tried as before.
bool ended_while_batch_ran(const MailStore& store, const PendingOperation& operation) {
  auto ended = ended_statuses(store, {operation});
  if (!ended) {
    log::warn(kTarget, "Reading whether a change still runs failed id={}: {}", operation.id,
              ended.error().chain_text());
    return false;
  }
  if (ended->empty()) return false;
  log::info(kTarget, "Operation ended while its batch ran; not tried alone id={} status={}", operation.id,
            ended->begin()->second);
  return true;
}

}  // namespace

Status RemoteOperations::run_change(const PendingOperation& operation, const sync::EndedChanges& ended) {
  if (ended) {
    auto gone = ended();
    if (!gone) return fail(std::move(gone.error()).context("Reading whether the change still runs failed"));
    if (gone->contains(operation.envelope_hash))
      return fail(Error(std::string(sync::kChangeEndedText), Error::Kind::kNeverRetry));
  }
  switch (operation.kind) {
    case PendingOperationKind::set_flags:
      return set_flags(operation.account_id, operation.source_mailbox_hash, operation.envelope_hash,
                       FlagChanges{operation.seen, operation.flagged});
    case PendingOperationKind::copy_message:
      return copy_message(operation.account_id, operation.source_mailbox_hash, operation.destination_selector(),
                          operation.envelope_hash);
    case PendingOperationKind::move_message:
      return move_message(operation.account_id, operation.source_mailbox_hash, operation.destination_selector(),
                          operation.envelope_hash);
    case PendingOperationKind::delete_message:
      return delete_message(operation.account_id, operation.source_mailbox_hash, operation.envelope_hash);
  }
  return fail("Unknown pending operation kind");
}

Result<std::vector<std::string>> RemoteOperations::run_changes(const std::vector<PendingOperation>& operations,
                                                               const sync::EndedChanges& ended) {
  std::vector<PendingOperation> open;
  std::vector<std::string> left_out;
  if (ended) {
    auto gone = ended();
    if (!gone) return fail(std::move(gone.error()).context("Reading whether the changes still run failed"));
    for (const auto& operation : operations) {
      if (gone->contains(operation.envelope_hash))
        left_out.push_back(operation.envelope_hash);
      else
        open.push_back(operation);
    }
  } else {
    open = operations;
  }
  if (open.empty()) return left_out;
  const PendingOperation& first = open.front();
  const auto envelopes = envelopes_of(open);
  Result<std::vector<std::string>> done = left_out;
  switch (first.kind) {
    case PendingOperationKind::set_flags:
      done = set_flags_many(first.account_id, first.source_mailbox_hash, envelopes,
                            FlagChanges{first.seen, first.flagged});
      break;
    case PendingOperationKind::copy_message:
    case PendingOperationKind::move_message:
      done = copy_or_move_many(first.account_id, first.source_mailbox_hash, first.destination_selector(), envelopes,
                               first.kind == PendingOperationKind::move_message);
      break;
    case PendingOperationKind::delete_message:
      done = delete_many(first.account_id, first.source_mailbox_hash, envelopes);
      break;
  }
  if (!done) return done;
  left_out.insert(left_out.end(), done->begin(), done->end());
  return left_out;
}

namespace {

std::vector<PendingOperation> not_ended(const std::vector<PendingOperation>& operations,
                                        const std::set<std::string>& ended_ids) {
  std::vector<PendingOperation> open;
  for (const auto& operation : operations)
    if (!ended_ids.contains(operation.id)) open.push_back(operation);
  return open;
}

// Which of the changes of one try have ended, by their envelopes, read again from the
// store when the try holds the account's session; those it finds ended are noted in
// `ended_ids`.
sync::EndedChanges ended_among(const MailStore& store, const std::vector<PendingOperation>& operations,
                               std::set<std::string>& ended_ids) {
  return [&store, &operations, &ended_ids]() -> Result<std::set<std::string>> {
    auto statuses = ended_statuses(store, operations);
    if (!statuses) return fail(std::move(statuses.error()));
    std::set<std::string> ended;
    for (const auto& operation : operations) {
      const auto found = statuses->find(operation.id);
      if (found == statuses->end()) continue;
      log::info(kTarget, "Operation ended while its try waited for the account's session; not made id={} status={}",
                operation.id, found->second);
      ended.insert(operation.envelope_hash);
      ended_ids.insert(operation.id);
    }
    return ended;
  };
}

}  // namespace

// batch_may_have_made_it: besides an earlier try, the batch it was part of may have made it
// before it failed (a server may refuse a command after changing some of its messages).
// `ended` is asked once the try holds the session (RemoteOperations::run_change).
Status MutationQueue::Shared::run_remote(const PendingOperation& operation, bool batch_may_have_made_it,
                                         const sync::EndedChanges& ended) {
  if (batch_may_have_made_it || may_have_happened(operation)) {
    auto done = remote->already_done(operation);
    if (!done) return fail(std::move(done.error()));
    if (*done) {
      log::info(kTarget, "Operation was already done on the server id={} kind={}", operation.id,
                mail_store::as_str(operation.kind));
      return {};
    }
  }
  return remote->run_change(operation, ended);
}

Status MutationQueue::Shared::guarded(std::string_view kind, const std::function<Status()>& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context(fmt::format("Remote {} operation panicked", kind)));
  }
}

void MutationQueue::Shared::process_operation(size_t number, const PendingOperation& operation) {
  const auto started_at = std::chrono::steady_clock::now();
  log::debug(kTarget, "Worker {} starting operation id={} kind={} attempt={}/{}", number, operation.id,
             mail_store::as_str(operation.kind), operation.attempts, operation.max_attempts);
  try_alone(operation, false, started_at);
  // Idle workers claim again at once, e.g. the account's next operation this one held back.
  wake_signal->notify_waiters();
}

// A drop of its folder may end the change while its try waits for the session: then its
// end stands, recorded by the store, and nothing of it is made or recorded here.
void MutationQueue::Shared::try_alone(const PendingOperation& operation, bool batch_may_have_made_it,
                                      std::chrono::steady_clock::time_point started_at) {
  std::set<std::string> ended_ids;
  const std::vector<PendingOperation> trying{operation};
  Status outcome = guarded(mail_store::as_str(operation.kind), [&] {
    return run_remote(operation, batch_may_have_made_it, ended_among(store, trying, ended_ids));
  });
  if (!ended_ids.empty()) return;
  if (!outcome && batch_may_have_made_it) outcome = fail(std::move(outcome.error()).after_asking());
  record(operation, outcome, started_at);
}

// Each change of a batch reports for itself: those the server made succeed together, those
// the batch left out are tried alone, so only their own attempts count.
void MutationQueue::Shared::process_batch(size_t number, const std::vector<PendingOperation>& operations) {
  const auto started_at = std::chrono::steady_clock::now();
  const PendingOperation& first = operations.front();
  const auto kind = mail_store::as_str(first.kind);
  log::debug(kTarget, "Worker {} starting {} changes together kind={} account={} mailbox={}", number,
             operations.size(), kind, first.account_id, first.source_mailbox_hash);
  std::vector<std::string> left_out;
  // Changes a drop ended while the try waited for the session leave the batch; the store
  // recorded their end, which the check below finds.
  std::set<std::string> ended_ids;
  const Status outcome = guarded(kind, [&]() -> Status {
    auto done = remote->run_changes(operations, ended_among(store, operations, ended_ids));
    if (!done) return fail(std::move(done.error()));
    left_out = std::move(*done);
    return {};
  });
  if (outcome) {
    note_went_through(first.account_id);
    std::vector<std::string> ids;
    for (const auto& operation : operations) {
      if (std::find(left_out.begin(), left_out.end(), operation.envelope_hash) == left_out.end())
        ids.push_back(operation.id);
      else if (!ended_while_batch_ran(store, operation))
        try_alone(operation, false, started_at);
    }
    const auto mark_succeeded = [&] { return store.changes().mark_pending_operations_succeeded(ids); };
    auto recorded = ids.empty() ? Result<std::vector<PendingOperation>>()
                                : recorded_once_taken(fmt::format("the success of {} changes together account={}",
                                                                  ids.size(), first.account_id),
                                                      mark_succeeded);
    if (!recorded) {
      log::error(kTarget, "Changes succeeded together but status persistence failed: {}",
                 recorded.error().chain_text());
    } else {
      // One the store ended while the batch ran keeps that end, which the store logged.
      for (const auto& done : *recorded)
        if (done.status == mail_store::kPendingSucceeded)
          log::info(kTarget, "Operation succeeded id={} kind={} attempt={} elapsed_ms={}", done.id, kind,
                    done.attempts, elapsed_ms(started_at));
    }
  } else if (waits_without_a_try(outcome.error())) {
    give_back(not_ended(operations, ended_ids), outcome.error(), "the server");
  } else if (const bool may_be_made = outcome.error().asked_server();
             !may_be_made && store_refused(outcome.error())) {
    // The batch's own write before the server was asked (its marks) met the store held
    // or full: nothing reached the server and nothing judged the changes. Split, each
    // would go alone once the store is free; given back, they go together again.
    give_back(not_ended(operations, ended_ids), outcome.error(), "the store");
  } else if (!may_be_made && outcome.error().kind() == Error::Kind::kNeverRetry) {
    // Nothing of the batch reached the server, and no try of any of them alone could (their
    // folder is gone from it): they end together, in one write, not a try each.
    fail_together(not_ended(operations, ended_ids), outcome.error(), started_at);
  } else {
    // The server refused the changes together: each is tried alone, so only the attempts
    // of those it refuses count. A copy, move or delete the server was asked for is first
    // checked for being done: the server may have made it before it refused the command.
    // One whose try alone fails still may have been made by the batch.
    log::debug(kTarget, "Changes together failed, trying each alone: {}", outcome.error().chain_text());
    for (const auto& operation : operations) {
      if (ended_while_batch_ran(store, operation)) continue;
      try_alone(operation, may_be_made, started_at);
    }
  }
  wake_signal->notify_waiters();
}

void MutationQueue::Shared::record(const PendingOperation& operation, const Status& outcome,
                                   std::chrono::steady_clock::time_point started_at) {
  const auto kind = mail_store::as_str(operation.kind);
  if (outcome || !waits_without_a_try(outcome.error())) note_went_through(operation.account_id);
  if (outcome) {
    if (auto recorded = recorded_once_taken(
            outcome_of(operation), [&] { return store.changes().mark_pending_operation_succeeded(operation.id); });
        !recorded) {
      log::error(kTarget, "Remote operation {} succeeded but status persistence failed: {}", operation.id,
                 recorded.error().chain_text());
    } else if (recorded->status == mail_store::kPendingSucceeded) {
      log::info(kTarget, "Operation succeeded id={} kind={} attempt={} elapsed_ms={}", operation.id, kind,
                recorded->attempts, elapsed_ms(started_at));
    }
  } else if (waits_without_a_try(outcome.error())) {
    give_back({operation}, outcome.error(), "the server");
  } else {
    const std::string error = outcome.error().chain_text();
    const bool final_failure = no_retry_mends(operation, outcome.error());
    // The row of a message the server no longer holds goes before its change is seen to
    // fail, so a list reloaded for that failure no longer shows it.
    if (outcome.error().kind() == Error::Kind::kMessageGone && final_failure) forget_gone_message(operation);
    auto recorded = recorded_once_taken(outcome_of(operation), [&] {
      return store.changes().mark_pending_operation_attempt_failed(operation.id, error, final_failure,
                                                                   asked_of(outcome.error()));
    });
    if (!recorded) {
      log::error(kTarget, "Operation {} failed and failure persistence also failed: operation_error={}; "
                 "persistence_error={}", operation.id, error, recorded.error().chain_text());
    } else if (recorded->status == mail_store::kPendingFailed) {
      log::error(kTarget, "Operation failed permanently id={} kind={} attempts={} elapsed_ms={} error={}",
                 operation.id, kind, recorded->attempts, elapsed_ms(started_at), error);
    } else {
      log::warn(kTarget, "Operation will retry id={} kind={} attempt={}/{} next_attempt_at={} error={}", operation.id,
                kind, recorded->attempts, recorded->max_attempts, recorded->next_attempt_at, error);
    }
  }
}

void MutationQueue::Shared::give_back(const std::vector<PendingOperation>& operations, const Error& error,
                                      std::string_view waits_for) {
  if (operations.empty()) return;
  const std::string text = error.chain_text();
  std::vector<std::string> ids;
  for (const auto& operation : operations) ids.push_back(operation.id);
  const std::string what = operations.size() == 1
                               ? outcome_of(operations.front())
                               : fmt::format("the wait of {} changes together account={}", operations.size(),
                                             operations.front().account_id);
  auto recorded =
      recorded_once_taken(what, [&] {
        return store.changes().mark_pending_operations_unreachable(ids, text, asked_of(error));
      });
  if (!recorded) {
    log::error(kTarget, "Changes could not reach {} and recording their wait failed ({}): "
               "operation_error={}; persistence_error={}", waits_for, what, text, recorded.error().chain_text());
    return;
  }
  std::vector<const PendingOperation*> waiting;
  for (const auto& change : *recorded)
    if (change.status == mail_store::kPendingQueued) waiting.push_back(&change);
  if (waiting.empty()) return;
  const PendingOperation& first = *waiting.front();
  // Out of reach is one reason whatever each try met (a cut connection, a refused port) and
  // whichever kind of change met it; another wait (a folder missing from the listing, a
  // refusal for now) is one by its words.
  const bool news = first_wait(first.account_id, error.kind() == Error::Kind::kUnreachable
                                                     ? fmt::format("{} out of reach", waits_for)
                                                     : fmt::format("{}: {}", waits_for, text));
  for (const auto* change : waiting) {
    const auto level = news && waiting.size() == 1 ? log::Level::warn : log::Level::debug;
    log::log(level, kTarget, "Operation waits for {} id={} kind={} waits={} next_attempt_at={} error={}", waits_for,
             change->id, mail_store::as_str(change->kind), change->unreachable_waits, change->next_attempt_at, text);
  }
  if (waiting.size() == 1) return;
  log::log(news ? log::Level::warn : log::Level::debug, kTarget,
           "Operations wait for {} account={} count={} kind={} mailbox={} waits={} next_attempt_at={} error={}",
           waits_for, first.account_id, waiting.size(), mail_store::as_str(first.kind), first.source_mailbox_hash,
           first.unreachable_waits, first.next_attempt_at, text);
}

bool MutationQueue::Shared::first_wait(const std::string& account_id, const std::string& reason) {
  std::lock_guard lock(waits_mutex);
  return waits_logged.emplace(account_id, reason).second;
}

void MutationQueue::Shared::note_went_through(const std::string& account_id) {
  std::lock_guard lock(waits_mutex);
  std::erase_if(waits_logged, [&](const auto& logged) { return logged.first == account_id; });
}

void MutationQueue::Shared::fail_together(const std::vector<PendingOperation>& operations, const Error& error,
                                          std::chrono::steady_clock::time_point started_at) {
  if (operations.empty()) return;
  const std::string text = error.chain_text();
  std::vector<std::string> ids;
  for (const auto& operation : operations) ids.push_back(operation.id);
  const std::string what = fmt::format("the failure of {} changes together account={}", operations.size(),
                                       operations.front().account_id);
  auto recorded =
      recorded_once_taken(what, [&] { return store.changes().mark_pending_operations_failed(ids, text); });
  if (!recorded) {
    log::error(kTarget, "Changes failed together and failure persistence also failed ({}): operation_error={}; "
               "persistence_error={}", what, text, recorded.error().chain_text());
    return;
  }
  for (const auto& failed : *recorded)
    log::error(kTarget, "Operation failed permanently id={} kind={} attempts={} elapsed_ms={} error={}", failed.id,
               mail_store::as_str(failed.kind), failed.attempts, elapsed_ms(started_at), text);
}

// The list must not go on showing (and opening) a message the server said is gone.
void MutationQueue::Shared::forget_gone_message(const PendingOperation& operation) {
  auto forgotten = store.cache().forget_message_gone_from_server(operation.account_id, operation.source_mailbox_hash,
                                                                 operation.envelope_hash);
  if (!forgotten) {
    log::error(kTarget, "Dropping the cached row of a message gone from the server failed id={} account={} "
               "mailbox={} envelope={}: {}", operation.id, operation.account_id, operation.source_mailbox_hash,
               operation.envelope_hash, forgotten.error().chain_text());
    return;
  }
  log::info(kTarget, "Message is no longer on the server; dropped its cached row account={} mailbox={} envelope={}",
            operation.account_id, operation.source_mailbox_hash, operation.envelope_hash);
}

MutationQueue::MutationQueue(MailStore store, sync::SyncEngine engine)
    : MutationQueue(std::move(store), remote_operations_of(std::move(engine))) {}

MutationQueue::MutationQueue(MailStore store, std::shared_ptr<RemoteOperations> remote)
    : MutationQueue(std::move(store), std::move(remote), StoreWait{}) {}

MutationQueue::MutationQueue(MailStore store, std::shared_ptr<RemoteOperations> remote, StoreWait store_wait)
    : shared_(std::make_shared<Shared>(std::move(store), std::move(remote), store_wait)) {}

std::shared_ptr<RemoteOperations> remote_operations_of(sync::SyncEngine engine) {
  return std::make_shared<EngineRemoteOperations>(std::move(engine));
}

Status MutationQueue::start() const {
  if (shared_->started.exchange(true)) return {};
  auto recovered = shared_->store.changes().recover_interrupted_pending_operations();
  if (!recovered) return fail(std::move(recovered.error()));
  if (*recovered > 0) log::warn(kTarget, "Recovered {} interrupted pending operation(s)", *recovered);
  auto cleaned =
      shared_->store.changes().cleanup_finished_pending_operations(mail_store::change_clock_now() - kSucceededRetentionSeconds);
  if (!cleaned) return fail(std::move(cleaned.error()));
  if (*cleaned > 0) log::debug(kTarget, "Cleaned up {} old completed operation(s)", *cleaned);
  {
    std::lock_guard lock(shared_->workers_mutex);
    Shared* shared = shared_.get();
    for (size_t number = 0; number < kWorkerCount; ++number) {
      shared_->workers.emplace_back([shared, number](std::stop_token stop) { shared->worker_loop(number, stop); });
    }
  }
  shared_->wake_signal->notify_waiters();
  return {};
}

void MutationQueue::stop() const { shared_->stop_workers(); }

std::shared_ptr<Notifier> MutationQueue::notifier() const { return shared_->wake_signal; }

Result<PendingOperation> MutationQueue::woken(Result<PendingOperation> stored) const {
  if (stored) wake_workers(*stored);
  return stored;
}

Result<PendingOperation> MutationQueue::enqueue_set_flags(std::string_view account_id, std::string_view mailbox_hash,
                                                          std::string_view envelope_hash, std::optional<bool> seen,
                                                          std::optional<bool> flagged) const {
  return woken(
      shared_->store.changes().enqueue_set_flags_operation(account_id, mailbox_hash, envelope_hash, seen, flagged));
}

Result<PendingOperation> MutationQueue::enqueue_copy_message(std::string_view account_id,
                                                             std::string_view source_mailbox_hash,
                                                             std::string_view destination,
                                                             std::string_view envelope_hash) const {
  return woken(
      shared_->store.changes().enqueue_copy_operation(account_id, source_mailbox_hash, destination, envelope_hash));
}

Result<PendingOperation> MutationQueue::enqueue_move_message(std::string_view account_id,
                                                             std::string_view source_mailbox_hash,
                                                             std::string_view destination,
                                                             std::string_view envelope_hash) const {
  return woken(
      shared_->store.changes().enqueue_move_operation(account_id, source_mailbox_hash, destination, envelope_hash));
}

Result<PendingOperation> MutationQueue::enqueue_delete_message(std::string_view account_id,
                                                               std::string_view mailbox_hash,
                                                               std::string_view envelope_hash) const {
  return woken(shared_->store.changes().enqueue_delete_operation(account_id, mailbox_hash, envelope_hash));
}

Result<std::vector<PendingOperation>> MutationQueue::list(const std::optional<std::string>& account_id,
                                                          bool include_finished, uint32_t limit) const {
  return shared_->store.changes().list_pending_operations(account_id, include_finished, limit);
}

Result<PendingOperation> MutationQueue::retry(std::string_view operation_id) const {
  return woken(shared_->store.changes().retry_pending_operation(operation_id));
}

void MutationQueue::wake_workers(const PendingOperation& operation) const {
  log::info(kTarget, "Queued operation id={} kind={} account={} mailbox={} envelope={}", operation.id,
            mail_store::as_str(operation.kind), operation.account_id, operation.source_mailbox_hash,
            operation.envelope_hash);
  shared_->wake_signal->notify_waiters();
}

}  // namespace wrenbox_core::mutation_queue
