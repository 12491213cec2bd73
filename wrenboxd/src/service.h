#pragma once

#include <array>
#include <memory>
#include <string>

#include "account_lanes.h"
#include "cache_revision.h"
#include "client_pool.h"
#include "interval_channel.h"
#include "wrenbox_core/account_store.h"
#include "wrenbox_core/configured_accounts.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mutation_queue/mutation_queue.h"
#include "wrenbox_core/send_queue/send_queue.h"
#include "wrenbox_core/sync/sync_engine.h"
#include "wrenbox_core/thread_pool.h"
#include "wrenbox_server/wrenbox.h"

namespace wrenboxd {

inline constexpr std::string_view kVersion = "0.1.2";

// How many Sync (or FlushOutbox) calls of one account may wait behind the running one;
// past that a call is answered RESOURCE_EXHAUSTED at once.
inline constexpr std::size_t kMaxWaitingPerAccount = 16;

// Everything the request handlers work on, built once at start-up.
struct ServiceParts {
  wrenbox_core::mail_store::MailStore mail_store;              // the reads of the mail cache and the outbox
  wrenbox_core::account_store::AccountStore account_store;     // the settings methods and the reads' accounts
  wrenbox_core::sync::SyncEngine sync_engine;                  // Sync; shares its IMAP sessions with the periodic task
  wrenbox_core::mutation_queue::MutationQueue mutation_queue;  // started; queued changes, retries, the list
  // EnqueueSend and FlushOutbox; its flush lock is shared with the periodic flush's copy.
  wrenbox_core::send_queue::SendQueue send_queue;
  IntervalSender interval_sender;  // UpdateDaemonSettings
  std::string version;             // GetVersion
};

// The daemon's implementation of wrenbox.v1.Wrenbox: everything the request handlers
// need, built once at start-up and shared by every call through the server.
//
// Handlers check their fields on gRPC's callback thread (no I/O) and run every file,
// store and network call on the service's own pools, never on gRPC's threads:
// `handler_pool` for the short calls (accounts file, single store reads and writes),
// `blocking_pool` for the heavy reads (message and thread lists, a whole thread),
// `small_message_pool` and `message_pool` for a message with its raw file (small ones
// and large ones apart), and `network_lanes` for Sync and FlushOutbox: one lane per
// method and account (and one for the calls that name no account), so that a long
// synchronisation never holds up a read or a settings call, and an account whose server
// stalls never holds up another account's Sync or any flush.
//
// Thread safety: the fields never change after construction; the stores are values of
// paths, and the reads' accounts, the mutation queue, the send queue's flush lock, the
// interval channel and the pools guard themselves, so all handlers may run at once on any threads without a
// lock.
class WrenboxService final : public wrenbox_server::Wrenbox {
 public:
  explicit WrenboxService(ServiceParts parts);

  void health(wrenbox::v1::HealthRequest request, Reply<wrenbox::v1::HealthResponse> respond) override;
  void get_version(wrenbox::v1::GetVersionRequest request, Reply<wrenbox::v1::GetVersionResponse> respond) override;
  void get_daemon_settings(wrenbox::v1::GetDaemonSettingsRequest request,
                           Reply<wrenbox::v1::GetDaemonSettingsResponse> respond) override;
  void update_daemon_settings(wrenbox::v1::UpdateDaemonSettingsRequest request,
                              Reply<wrenbox::v1::UpdateDaemonSettingsResponse> respond) override;

  void sync(wrenbox::v1::SyncRequest request, Reply<wrenbox::v1::SyncResponse> respond) override;
  void list_accounts(wrenbox::v1::ListAccountsRequest request,
                     Reply<wrenbox::v1::ListAccountsResponse> respond) override;
  void list_mailboxes(wrenbox::v1::ListMailboxesRequest request,
                      Reply<wrenbox::v1::ListMailboxesResponse> respond) override;
  void list_messages(wrenbox::v1::ListMessagesRequest request,
                     Reply<wrenbox::v1::ListMessagesResponse> respond) override;
  void list_threads(wrenbox::v1::ListThreadsRequest request, Reply<wrenbox::v1::ListThreadsResponse> respond) override;
  void get_thread(wrenbox::v1::GetThreadRequest request, Reply<wrenbox::v1::GetThreadResponse> respond) override;
  void get_message(wrenbox::v1::GetMessageRequest request, Reply<wrenbox::v1::GetMessageResponse> respond) override;
  void set_flags(wrenbox::v1::SetFlagsRequest request, Reply<wrenbox::v1::SetFlagsResponse> respond) override;
  void copy_message(wrenbox::v1::CopyMessageRequest request, Reply<wrenbox::v1::CopyMessageResponse> respond) override;
  void move_message(wrenbox::v1::MoveMessageRequest request, Reply<wrenbox::v1::MoveMessageResponse> respond) override;
  void delete_message(wrenbox::v1::DeleteMessageRequest request,
                      Reply<wrenbox::v1::DeleteMessageResponse> respond) override;
  void list_pending_operations(wrenbox::v1::ListPendingOperationsRequest request,
                               Reply<wrenbox::v1::ListPendingOperationsResponse> respond) override;
  void retry_pending_operation(wrenbox::v1::RetryPendingOperationRequest request,
                               Reply<wrenbox::v1::RetryPendingOperationResponse> respond) override;
  void enqueue_send(wrenbox::v1::EnqueueSendRequest request, Reply<wrenbox::v1::EnqueueSendResponse> respond) override;
  void list_outbox(wrenbox::v1::ListOutboxRequest request, Reply<wrenbox::v1::ListOutboxResponse> respond) override;
  void flush_outbox(wrenbox::v1::FlushOutboxRequest request, Reply<wrenbox::v1::FlushOutboxResponse> respond) override;
  void delete_outbox_message(wrenbox::v1::DeleteOutboxMessageRequest request,
                             Reply<wrenbox::v1::DeleteOutboxMessageResponse> respond) override;

  // The reads held back in the pools for a client that has gone are let go at once; only
  // a pool that holds such a read is woken.
  void calls_abandoned(std::span<const uint64_t> clients) override;
  // The read pools' threads are woken once for the calls the server starts together.
  void starting_calls() override;
  void calls_started() override;

  // How many times each read pool woke a thread to look through its waiting calls again,
  // for tests.
  struct PoolWakeups {
    std::size_t lists = 0;
    std::size_t messages = 0;
  };
  PoolWakeups pool_wakeups() const {
    return {blocking_pool_.counts().wakeups, message_pool_.counts().wakeups + small_message_pool_.counts().wakeups};
  }
  // Every read pool's threads wait for a call, for tests.
  bool read_pools_settled() const {
    return blocking_pool_.settled() && message_pool_.settled() && small_message_pool_.settled();
  }
  // What the listing pool has done: calls handed to it, the wakes that cost, calls started;
  // for tests.
  ClientPool::Counts list_calls() const { return blocking_pool_.counts(); }

 private:
  // The read pools, each told of the calls the server starts together and of the clients
  // that left.
  std::array<ClientPool*, 3> read_pools() { return {&blocking_pool_, &message_pool_, &small_message_pool_}; }

  ServiceParts parts_;
  CacheRevision cache_revision_;  // Health's; guards itself
  // The reads' accounts, the sync engine's (so a replayed change goes by the same version
  // of the file); guards itself. Declared before the pools whose work uses it.
  std::shared_ptr<wrenbox_core::account_store::ConfiguredAccounts> configured_accounts_;
  wrenbox_core::ThreadPool handler_pool_;
  ClientPool blocking_pool_;
  // GetMessage apart: a message's reply is built in several copies of its bytes, so few at
  // a time bound the memory many readers take, and those readers never hold up listings.
  ClientPool message_pool_;
  // Every GetMessage starts here with a look at the message's size; a small one is read
  // here too, a large one moves to message_pool_. Small replies thus never wait behind
  // large ones, and take little memory however many run. Declared after message_pool_,
  // into which its work submits: its threads are joined first.
  ClientPool small_message_pool_;
  AccountLanes network_lanes_;
};

}  // namespace wrenboxd
