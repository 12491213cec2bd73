/*
 * Answers the daemon's gRPC calls from the account store, the mail store and the queues. A handler
 * checks its required fields first and fails the call at once if one is missing; otherwise it
 * moves the fields into a lambda and returns. Short calls run on handler_pool_, listings and
 * message reads on pools with a share per client, and sync and flush in network lanes. There the
 * core result is turned into a response, or its error into a gRPC status. Reads by account first
 * check that the account is configured, and the last three methods pass the server's notices about
 * calls and clients on to the read pools.
 */
#include "service.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <tuple>

#include "conventions.h"
#include "convert.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/text.h"

namespace wrenboxd {
namespace {

namespace v1 = wrenbox::v1;
namespace log = wrenbox_core::logging;
namespace mail = wrenbox_core::mail_store;
using wrenbox_core::Result;
using wrenbox_core::account_store::ConfiguredAccounts;
using wrenbox_core::account_store::DaemonConfig;

// The page sizes a limit of 0 stands for.
constexpr uint32_t kDefaultMessagePage = 50;
constexpr uint32_t kDefaultOperationPage = 100;
constexpr uint32_t kDefaultOutboxPage = 50;

// How many GetMessage calls build their replies at once, and how many of them one client
// may have: a client's backlog of large reads leaves threads to the others.
constexpr std::size_t kMessageReaders = 4;
// With four readers and two per client, a single client can hold half of them at most, so two stay
// free for the others.
constexpr std::size_t kMessageReadersPerClient = 2;
// A message of at most this many bytes is read apart from the larger ones, by as many
// readers again: its reply (the raw bytes, the text and the HTML, each a few times over
// while it is built) stays within a few MiB.
constexpr std::size_t kSmallMessageBytes = 1024 * 1024;
// These readers are separate from the four above, so a run of large messages does not take threads
// from the small ones, and the other way round.
constexpr std::size_t kSmallMessageReaders = 4;
constexpr std::size_t kSmallMessageReadersPerClient = 2;
// The same for the listings.
constexpr std::size_t kListReaders = 16;
// It takes four clients, each using its full share of 4, to occupy all 16 readers.
constexpr std::size_t kListReadersPerClient = 4;

// Zero stands for an unset limit: limit_or(0, 50) gives 50, while limit_or(200, 50) stays 200. No
// upper bound is applied here.
uint32_t limit_or(uint32_t limit, uint32_t fallback) { return limit == 0 ? fallback : limit; }

// The standard lets hardware_concurrency return 0 when the count is unknown; the floor of four
// covers that case and small machines.
std::size_t handler_threads() { return std::max(4u, std::thread::hardware_concurrency()); }

// Runs a short call on the pool and answers with its reply or its status; not at all when
// its client has gone before its turn. Dropped unrun at shutdown, the responder still
// answers.
template <typename Response, typename Work>
void answer_on(wrenbox_core::ThreadPool& pool, wrenbox_server::Responder<Response> respond, Work work) {
  // The responder and the work move into the task because the handler returns before it runs.
  // Whatever the work uses must therefore be owned by it or live as long as the service.
  pool.submit([respond = std::move(respond), work = std::move(work)]() mutable {
    if (!respond.cancelled()) respond(work());
  });
}
template <typename Response, typename Work>
void answer_on(ClientPool& pool, wrenbox_server::Responder<Response> respond, Work work) {
  const uint64_t client = respond.client();
  auto call = std::make_shared<wrenbox_server::Responder<Response>>(std::move(respond));
  pool.submit(
      client, [call, work = std::move(work)]() mutable { (*call)(work()); },
      [probe = std::weak_ptr(call)] {
        const auto call = probe.lock();
        return call && call->cancelled();
      });
}

// The size of the message GetMessage reads (the first copy the account shows, as the
// read takes it), as its row records it: a cheap look before the read, which costs its
// bytes. None when there is no such message or the look failed; the read then says why.
std::optional<uint64_t> stored_size(const mail::MailStore& store, std::string_view account_id,
                                    std::string_view envelope_hash) {
  auto connection = store.connect();
  if (!connection) return std::nullopt;
  // The account is not checked against the configuration here. The read that follows does that
  // through of_configured and reports the error, so this look needs no error of its own.
  auto copies = mail::MailStore::shown_copies_with_conn(*connection, account_id, envelope_hash, false);
  if (!copies || copies->empty()) return std::nullopt;
  return copies->front().size;
}

// The reply of a call whose core result is converted record by record.
template <typename Response, typename Record, typename Add>
std::expected<Response, grpc::Status> converted(std::string_view method, Result<std::vector<Record>> records,
                                                Add add) {
  // The method name goes into the status, so each caller passes its own RPC name. No response is
  // built when the read failed.
  if (!records) return std::unexpected(internal(method, records.error()));
  Response response;
  // The records are moved out one at a time and keep the order in which the store returned them.
  // The add callback decides which repeated field receives them.
  for (Record& record : *records) add(response, std::move(record));
  return response;
}

// The reply of a queued change: the stored operation's id.
template <typename Response>
std::expected<Response, grpc::Status> operation_id(std::string_view method, Result<mail::PendingOperation> operation) {
  // The change functions share this path: on success the client gets the id and no outcome, and it
  // can look the operation up through ListPendingOperations.
  if (!operation) return std::unexpected(internal(method, operation.error()));
  Response response;
  response.set_operation_id(std::move(operation->id));
  return response;
}

// The lane of a network call: "<method>/<account>", or "<method>" alone for every
// account ("/" never appears in an account id).
std::string lane_name(std::string_view method, const std::optional<std::string>& account_id) {
  // For example, "sync" with account `work` gives "sync/work", and without an account "sync".
  // These are different lanes, so the names alone do not order a call for every account against a
  // call for one of them.
  return account_id ? fmt::format("{}/{}", method, *account_id) : std::string(method);
}

std::string busy_text(std::string_view method, const std::optional<std::string>& account_id) {
  return account_id ? fmt::format("Too many {} requests are waiting for account `{}`", method, *account_id)
                    : fmt::format("Too many {} requests are waiting for every account", method);
}

// A read of an account the file does not have answers as every other command does, not as
// an account with nothing cached: a mistyped id must not read as an empty mailbox. An
// account that only a half-edited file lacks is still read (ConfiguredAccounts).
template <typename Value>
Result<Value> of_configured(ConfiguredAccounts& accounts, const std::string& account_id,
                            std::move_only_function<Result<Value>()> read) {
  // The check comes before the read, so an unknown account never reaches the store. The error is
  // passed on unchanged and the caller turns it into a status.
  if (auto known = accounts.require(account_id); !known) return wrenbox_core::fail(std::move(known.error()));
  return read();
}

// The same for a read whose account is optional: absent, every account's rows are read.
template <typename Value>
Result<Value> of_configured(ConfiguredAccounts& accounts, const std::optional<std::string>& account_id,
                            std::move_only_function<Result<Value>()> read) {
  if (!account_id) return read();
  // Dereferencing the optional selects the overload above, which takes a plain string; passing the
  // optional itself would call this one again.
  return of_configured<Value>(accounts, *account_id, std::move(read));
}

// Keeps "not given" apart from "given as false", which the bare protobuf value cannot do: an
// absent field reads as false as well.
std::optional<bool> optional_flag(bool present, bool value) {
  return present ? std::optional<bool>(value) : std::nullopt;
}

}  // namespace

// Several members are built from parts_, so it must be declared ahead of them in the class:
// members are initialised in declaration order, whatever the order of this list. The three reader
// pools all draw on wrenbox_server::reply_budget(), while the handler pool has only its thread
// count. The lanes are given the limit on calls waiting for one account.
WrenboxService::WrenboxService(ServiceParts parts)
    : parts_(std::move(parts)),
      cache_revision_(parts_.mail_store.database_file()),
      configured_accounts_(parts_.sync_engine.configured_accounts()),
      handler_pool_("grpc", handler_threads()),
      blocking_pool_("grpc", kListReaders, kListReadersPerClient, wrenbox_server::reply_budget()),
      message_pool_("grpc", kMessageReaders, kMessageReadersPerClient, wrenbox_server::reply_budget()),
      small_message_pool_("grpc", kSmallMessageReaders, kSmallMessageReadersPerClient, wrenbox_server::reply_budget()),
      network_lanes_(kMaxWaitingPerAccount) {}

void WrenboxService::health(v1::HealthRequest, Reply<v1::HealthResponse> respond) {
  // The revision reads the database: off the server's I/O thread. A daemon whose cache
  // cannot be read is still up; its clients, given no revision, read their lists instead.
  answer_on(handler_pool_, std::move(respond), [this]() -> std::expected<v1::HealthResponse, grpc::Status> {
    v1::HealthResponse response;
    response.set_status("ok");
    // A failed revision is only logged: the response goes out with status "ok" and the field
    // unset, so a client has to treat the revision as optional.
    if (auto revision = cache_revision_.current()) {
      response.set_cache_revision(std::move(*revision));
    } else {
      log::warn("grpc", "{}", revision.error().chain_text());
    }
    return response;
  });
}

// Answered directly, without a pool, since it only copies a string held in memory.
void WrenboxService::get_version(v1::GetVersionRequest, Reply<v1::GetVersionResponse> respond) {
  v1::GetVersionResponse response;
  response.set_version(parts_.version);
  respond.reply(std::move(response));
}

void WrenboxService::get_daemon_settings(v1::GetDaemonSettingsRequest, Reply<v1::GetDaemonSettingsResponse> respond) {
  answer_on(handler_pool_, std::move(respond), [this]() -> std::expected<v1::GetDaemonSettingsResponse, grpc::Status> {
    // The settings come from the account store on every call and not from the interval channel, so
    // the reply shows what is stored.
    auto config = parts_.account_store.daemon_config();
    if (!config) return std::unexpected(internal("GetDaemonSettings", config.error()));
    v1::GetDaemonSettingsResponse response;
    response.mutable_settings()->set_inbox_fetch_interval_seconds(config->sync_interval.seconds);
    return response;
  });
}

void WrenboxService::update_daemon_settings(v1::UpdateDaemonSettingsRequest request,
                                            Reply<v1::UpdateDaemonSettingsResponse> respond) {
  // The steps run in a fixed order: read, validate, save, then announce. A failure at any of the
  // first three returns early, and the interval channel is left untouched.
  answer_on(handler_pool_, std::move(respond),
            [this, seconds = request.inbox_fetch_interval_seconds()]()
                -> std::expected<v1::UpdateDaemonSettingsResponse, grpc::Status> {
              // The stored table is read first: a broken file fails even an out-of-range request.
              auto current = parts_.account_store.daemon_config();
              if (!current) return std::unexpected(internal("UpdateDaemonSettings", current.error()));
              // Only the interval is replaced. The listen address is carried over from the stored
              // configuration, because the save takes a whole DaemonConfig and would otherwise
              // lose it.
              DaemonConfig updated{current->listen_addr, wrenbox_core::Duration::from_seconds(seconds)};
              if (auto valid = updated.validate(); !valid) {
                // A value that fails validation is the caller's mistake and gets INVALID_ARGUMENT;
                // trouble reading or saving the configuration goes through internal() instead.
                return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, valid.error().message()));
              }
              if (auto saved = parts_.account_store.save_daemon_config(updated); !saved) {
                return std::unexpected(internal("UpdateDaemonSettings", saved.error()));
              }
              // Sent only once the save has succeeded, so a waiting timer never runs on an
              // interval that was not stored. The receiver restarts its wait from this moment: 200
              // s into a 300 s wait, a new value of 60 brings the tick 60 s from now.
              parts_.interval_sender.send_replace(std::chrono::seconds(seconds));
              log::info("daemon", "Updated automatic INBOX fetch interval seconds={}", seconds);
              v1::UpdateDaemonSettingsResponse response;
              response.mutable_settings()->set_inbox_fetch_interval_seconds(seconds);
              return response;
            });
}

// ----- Sync ---------------------------------------------------------------------------

void WrenboxService::sync(v1::SyncRequest request, Reply<v1::SyncResponse> respond) {
  // Logged before the fields are moved out of the request below; afterwards their contents could
  // no longer be relied on.
  log::info("grpc", "Sync request account={} mailbox={}", empty_as_star(request.account_id()),
            empty_as_star(request.mailbox()));
  // An empty account id means every account here, unlike in the reads by account, where it is an
  // error.
  auto account_id = empty_to_none(std::move(*request.mutable_account_id()));
  const std::string lane = lane_name("sync", account_id);
  run_in_lane<wrenbox_core::sync::SyncReport, v1::SyncResponse>(
      network_lanes_, lane, busy_text("Sync", account_id), "Sync",
      [engine = parts_.sync_engine, account_id = std::move(account_id),
       mailbox = empty_to_none(std::move(*request.mutable_mailbox()))] {
        return engine.sync(account_id, mailbox);
      },
      [](wrenbox_core::sync::SyncReport report) {
        v1::SyncResponse response;
        response.set_accounts_synced(report.accounts_synced);
        response.set_mailboxes_synced(report.mailboxes_synced);
        response.set_messages_seen(report.messages_seen);
        response.set_messages_stored(report.messages_stored);
        return response;
      },
      std::move(respond));
}

// ----- Reads --------------------------------------------------------------------------

void WrenboxService::list_accounts(v1::ListAccountsRequest, Reply<v1::ListAccountsResponse> respond) {
  answer_on(handler_pool_, std::move(respond), [this] {
    // This listing needs no account check, as the configured accounts are themselves the result.
    return converted<v1::ListAccountsResponse>("ListAccounts", configured_accounts_->accounts(),
                                               [](auto& response, auto record) {
                                                 *response.add_accounts() = account(std::move(record));
                                               });
  });
}

void WrenboxService::list_mailboxes(v1::ListMailboxesRequest request, Reply<v1::ListMailboxesResponse> respond) {
  // Checked before anything is queued, so a missing id is answered at once and takes no pool
  // thread.
  auto account_id = require_value("account_id", std::move(*request.mutable_account_id()));
  if (!account_id) return respond.fail(account_id.error());
  answer_on(handler_pool_, std::move(respond),
            [store = parts_.mail_store, accounts = configured_accounts_.get(), account_id = std::move(*account_id)] {
              auto mailboxes = of_configured<std::vector<mail::MailboxRecord>>(
                  *accounts, account_id, [&] { return store.list_mailboxes(account_id); });
              return converted<v1::ListMailboxesResponse>(
                  "ListMailboxes", std::move(mailboxes),
                  [](auto& response, auto record) { *response.add_mailboxes() = mailbox(std::move(record)); });
            });
}

namespace {

// The fields of a message or thread listing, checked and defaulted.
struct PagedRead {
  std::string account_id;
  std::optional<std::string> mailbox;
  uint32_t limit = 0;
  uint32_t offset = 0;
  std::optional<std::string> query;
};

// A template because the message and thread requests are unrelated types with the same field
// names. The account id is the only field that can fail. A request with limit 0 and offset 50
// yields 50 and 50, the second default page.
template <typename Request>
std::expected<PagedRead, grpc::Status> paged_read(Request& request) {
  auto account_id = require_value("account_id", std::move(*request.mutable_account_id()));
  if (!account_id) return std::unexpected(account_id.error());
  return PagedRead{std::move(*account_id), non_empty(request.mailbox()),
                   limit_or(request.limit(), kDefaultMessagePage), request.offset(), non_empty(request.query())};
}

}  // namespace

void WrenboxService::list_messages(v1::ListMessagesRequest request, Reply<v1::ListMessagesResponse> respond) {
  auto read = paged_read(request);
  if (!read) return respond.fail(read.error());
  run_blocking<std::vector<mail::MessageRecord>, v1::ListMessagesResponse>(
      blocking_pool_, "ListMessages",
      [store = parts_.mail_store, accounts = configured_accounts_.get(), r = std::move(*read)](const ClientGone&) {
        return of_configured<std::vector<mail::MessageRecord>>(*accounts, r.account_id, [&] {
          return store.list_messages(r.account_id, r.mailbox, r.limit, r.offset, r.query);
        });
      },
      [](std::vector<mail::MessageRecord> records) {
        v1::ListMessagesResponse response;
        // Room for all records is made in one go, since their number is known. Protobuf counts
        // repeated fields in int, hence the cast.
        response.mutable_messages()->Reserve(static_cast<int>(records.size()));
        for (auto& record : records) *response.add_messages() = message_summary(std::move(record));
        return response;
      },
      std::move(respond));
}

// Both ids are checked first. The stored size then picks the pool: a message of exactly 1048576
// bytes still counts as small, one byte more sends it to message_pool_. Since the two pools have
// separate threads, small messages do not queue behind large ones.
void WrenboxService::get_message(v1::GetMessageRequest request, Reply<v1::GetMessageResponse> respond) {
  auto account_id = require_value("account_id", std::move(*request.mutable_account_id()));
  if (!account_id) return respond.fail(account_id.error());
  auto envelope_hash = require_value("envelope_hash", std::move(*request.mutable_envelope_hash()));
  if (!envelope_hash) return respond.fail(envelope_hash.error());
  // Measured by the message's size, not by the method: a message's reply is about its raw
  // bytes and what is drawn from them.
  run_blocking_by_size<mail::MessageDetail, v1::GetMessageResponse>(
      small_message_pool_, message_pool_, kSmallMessageBytes,
      [store = parts_.mail_store, account_id = *account_id, envelope_hash = *envelope_hash] {
        return stored_size(store, account_id, envelope_hash);
      },
      "GetMessage",
      // Copied, not moved: the measure above takes them too, and arguments are evaluated
      // in no set order.
      [store = parts_.mail_store, accounts = configured_accounts_.get(), account_id = *account_id,
       envelope_hash = *envelope_hash](const ClientGone& gone) {
        // Unlike the listings, this read hands the client-gone signal on to the store, as it may
        // have many bytes to fetch for a client that has since left.
        return of_configured<mail::MessageDetail>(*accounts, account_id,
                                                  [&] { return store.get_message(account_id, envelope_hash, gone); });
      },
      [omit_raw = request.omit_raw()](mail::MessageDetail detail) {
        v1::GetMessageResponse response;
        // The text and the headers are taken out before the message is moved into message_summary,
        // and each is left as a defined empty string. Reading them after that move would not be
        // reliable.
        response.set_body_text(std::exchange(detail.message.body_text, {}));
        response.set_headers_json(std::exchange(detail.message.headers_json, {}));
        *response.mutable_summary() = message_summary(std::move(detail.message));
        // With omit_raw set, the raw field stays unset, while the text, headers, summary and HTML
        // are sent as usual.
        if (!omit_raw) response.set_raw(std::move(detail.raw));
        response.set_body_html(std::move(detail.html_body));
        return response;
      },
      std::move(respond));
}

void WrenboxService::list_threads(v1::ListThreadsRequest request, Reply<v1::ListThreadsResponse> respond) {
  auto read = paged_read(request);
  if (!read) return respond.fail(read.error());
  run_blocking<std::vector<mail::ThreadRecord>, v1::ListThreadsResponse>(
      blocking_pool_, "ListThreads",
      [store = parts_.mail_store, accounts = configured_accounts_.get(), r = std::move(*read)](const ClientGone&) {
        return of_configured<std::vector<mail::ThreadRecord>>(*accounts, r.account_id, [&] {
          return store.list_threads(r.account_id, r.mailbox, r.limit, r.offset, r.query);
        });
      },
      [](std::vector<mail::ThreadRecord> records) {
        v1::ListThreadsResponse response;
        response.mutable_threads()->Reserve(static_cast<int>(records.size()));
        for (auto& record : records) *response.add_threads() = thread_summary(std::move(record));
        return response;
      },
      std::move(respond));
}

// A thread is read without limit or offset, so the reply holds every message the store returns for
// it. The mailbox is optional, while the account and thread ids are required.
void WrenboxService::get_thread(v1::GetThreadRequest request, Reply<v1::GetThreadResponse> respond) {
  auto account_id = require_value("account_id", std::move(*request.mutable_account_id()));
  if (!account_id) return respond.fail(account_id.error());
  auto thread_id = require_value("thread_id", std::move(*request.mutable_thread_id()));
  if (!thread_id) return respond.fail(thread_id.error());
  run_blocking<std::vector<mail::MessageRecord>, v1::GetThreadResponse>(
      blocking_pool_, "GetThread",
      [store = parts_.mail_store, account_id = std::move(*account_id), thread_id = std::move(*thread_id),
       accounts = configured_accounts_.get(), mailbox = non_empty(request.mailbox())](const ClientGone&) {
        return of_configured<std::vector<mail::MessageRecord>>(
            *accounts, account_id, [&] { return store.get_thread(account_id, thread_id, mailbox); });
      },
      [](std::vector<mail::MessageRecord> records) {
        v1::GetThreadResponse response;
        for (auto& record : records) *response.add_messages() = message_summary(std::move(record));
        return response;
      },
      std::move(respond));
}

// ----- Changes and pending operations -------------------------------------------------

void WrenboxService::set_flags(v1::SetFlagsRequest request, Reply<v1::SetFlagsResponse> respond) {
  auto account_id = require_value("account_id", std::move(*request.mutable_account_id()));
  if (!account_id) return respond.fail(account_id.error());
  auto mailbox_hash = require_value("mailbox_hash", std::move(*request.mutable_mailbox_hash()));
  if (!mailbox_hash) return respond.fail(mailbox_hash.error());
  auto envelope_hash = require_value("envelope_hash", std::move(*request.mutable_envelope_hash()));
  if (!envelope_hash) return respond.fail(envelope_hash.error());
  answer_on(handler_pool_, std::move(respond),
            [queue = parts_.mutation_queue, account_id = std::move(*account_id),
             mailbox_hash = std::move(*mailbox_hash), envelope_hash = std::move(*envelope_hash),
             seen = optional_flag(request.has_seen(), request.seen()),
             flagged = optional_flag(request.has_flagged(), request.flagged())] {
              return operation_id<v1::SetFlagsResponse>(
                  "SetFlags", queue.enqueue_set_flags(account_id, mailbox_hash, envelope_hash, seen, flagged));
            });
}

namespace {

// The four required fields of a copy or a move, in their checking order.
struct CopyFields {
  // The members follow the checking order, but the loop in copy_fields assigns them by pointer, so
  // reordering them here would not change which error comes first.
  std::string account_id, source_mailbox_hash, destination_mailbox, envelope_hash;
};

template <typename Request>
std::expected<CopyFields, grpc::Status> copy_fields(Request& request) {
  CopyFields fields;
  // Each tuple pairs a field's name for the error, its text in the request and its destination.
  // The list is walked from first to last, so if both source_mailbox_hash and envelope_hash are
  // missing, the error names source_mailbox_hash. By then account_id has already been moved out of
  // the request, which must not be used again after a failure.
  for (auto [name, text, target] : {
           std::tuple{"account_id", request.mutable_account_id(), &fields.account_id},
           std::tuple{"source_mailbox_hash", request.mutable_source_mailbox_hash(), &fields.source_mailbox_hash},
           std::tuple{"destination_mailbox", request.mutable_destination_mailbox(), &fields.destination_mailbox},
           std::tuple{"envelope_hash", request.mutable_envelope_hash(), &fields.envelope_hash},
       }) {
    auto value = require_value(name, std::move(*text));
    if (!value) return std::unexpected(value.error());
    *target = std::move(*value);
  }
  return fields;
}

}  // namespace

// Copy and move take the same four fields and differ only in the queue method called and the
// response type. Note the mixed identifiers: the source is given by its hash, the destination by
// the destination_mailbox field.
void WrenboxService::copy_message(v1::CopyMessageRequest request, Reply<v1::CopyMessageResponse> respond) {
  auto fields = copy_fields(request);
  if (!fields) return respond.fail(fields.error());
  answer_on(handler_pool_, std::move(respond), [queue = parts_.mutation_queue, f = std::move(*fields)] {
    return operation_id<v1::CopyMessageResponse>(
        "CopyMessage", queue.enqueue_copy_message(f.account_id, f.source_mailbox_hash, f.destination_mailbox, f.envelope_hash));
  });
}

void WrenboxService::move_message(v1::MoveMessageRequest request, Reply<v1::MoveMessageResponse> respond) {
  auto fields = copy_fields(request);
  if (!fields) return respond.fail(fields.error());
  answer_on(handler_pool_, std::move(respond), [queue = parts_.mutation_queue, f = std::move(*fields)] {
    return operation_id<v1::MoveMessageResponse>(
        "MoveMessage", queue.enqueue_move_message(f.account_id, f.source_mailbox_hash, f.destination_mailbox, f.envelope_hash));
  });
}

// Takes the same ids as SetFlags, because the message is addressed within one mailbox and not
// across the account.
void WrenboxService::delete_message(v1::DeleteMessageRequest request, Reply<v1::DeleteMessageResponse> respond) {
  auto account_id = require_value("account_id", std::move(*request.mutable_account_id()));
  if (!account_id) return respond.fail(account_id.error());
  auto mailbox_hash = require_value("mailbox_hash", std::move(*request.mutable_mailbox_hash()));
  if (!mailbox_hash) return respond.fail(mailbox_hash.error());
  auto envelope_hash = require_value("envelope_hash", std::move(*request.mutable_envelope_hash()));
  if (!envelope_hash) return respond.fail(envelope_hash.error());
  answer_on(handler_pool_, std::move(respond),
            [queue = parts_.mutation_queue, account_id = std::move(*account_id),
             mailbox_hash = std::move(*mailbox_hash), envelope_hash = std::move(*envelope_hash)] {
              return operation_id<v1::DeleteMessageResponse>(
                  "DeleteMessage", queue.enqueue_delete_message(account_id, mailbox_hash, envelope_hash));
            });
}

void WrenboxService::list_pending_operations(v1::ListPendingOperationsRequest request,
                                             Reply<v1::ListPendingOperationsResponse> respond) {
  answer_on(handler_pool_, std::move(respond),
            [queue = parts_.mutation_queue, accounts = configured_accounts_.get(),
             account_id = non_empty(request.account_id()), include_finished = request.include_finished(),
             limit = limit_or(request.limit(), kDefaultOperationPage)] {
              return converted<v1::ListPendingOperationsResponse>(
                  "ListPendingOperations",
                  of_configured<std::vector<mail::PendingOperation>>(
                      *accounts, account_id, [&] { return queue.list(account_id, include_finished, limit); }),
                  [](auto& response, auto record) {
                    *response.add_operations() = pending_operation(std::move(record));
                  });
            });
}

void WrenboxService::retry_pending_operation(v1::RetryPendingOperationRequest request,
                                             Reply<v1::RetryPendingOperationResponse> respond) {
  // This local hides the operation_id helper for the rest of the method. The helper is not needed
  // here, as the reply carries the whole operation and not just its id.
  auto operation_id = require_value("operation_id", std::move(*request.mutable_operation_id()));
  if (!operation_id) return respond.fail(operation_id.error());
  answer_on(handler_pool_, std::move(respond),
            [queue = parts_.mutation_queue,
             operation_id = std::move(*operation_id)]() -> std::expected<v1::RetryPendingOperationResponse, grpc::Status> {
              auto operation = queue.retry(operation_id);
              if (!operation) return std::unexpected(internal("RetryPendingOperation", operation.error()));
              v1::RetryPendingOperationResponse response;
              *response.mutable_operation() = pending_operation(std::move(*operation));
              return response;
            });
}

// ----- Outbox -------------------------------------------------------------------------

void WrenboxService::enqueue_send(v1::EnqueueSendRequest request, Reply<v1::EnqueueSendResponse> respond) {
  auto account_id = require_value("account_id", std::move(*request.mutable_account_id()));
  if (!account_id) return respond.fail(account_id.error());
  std::optional<std::string> from;
  // A sender of nothing but white space counts as absent and leaves `from` empty for the queue to
  // handle. The test looks at the blank text only; a sender that is given is passed on as it was
  // written.
  if (!wrenbox_core::is_blank(request.from())) from = std::move(*request.mutable_from());
  std::optional<std::string> in_reply_to = non_empty(request.in_reply_to());
  // The whole request moves into the lambda, which still reads its recipients, subject, body and
  // references. The account id and sender were moved out of it earlier, so the lambda must use its
  // own captures for those two.
  answer_on(handler_pool_, std::move(respond),
            [queue = parts_.send_queue, account_id = std::move(*account_id), from = std::move(from),
             in_reply_to = std::move(in_reply_to), request = std::move(request)]() -> std::expected<v1::EnqueueSendResponse, grpc::Status> {
              // enqueue_text is given vectors, so the repeated protobuf fields are copied into
              // them; the order of recipients and references is kept.
              const std::vector<std::string> to(request.to().begin(), request.to().end());
              const std::vector<std::string> references(request.references().begin(), request.references().end());
              auto outbox_id =
                  queue.enqueue_text(account_id, from, to, request.subject(), request.body(), in_reply_to, references);
              if (!outbox_id) return std::unexpected(internal("EnqueueSend", outbox_id.error()));
              v1::EnqueueSendResponse response;
              response.set_outbox_id(std::move(*outbox_id));
              return response;
            });
}

void WrenboxService::list_outbox(v1::ListOutboxRequest request, Reply<v1::ListOutboxResponse> respond) {
  answer_on(handler_pool_, std::move(respond),
            [store = parts_.mail_store, accounts = configured_accounts_.get(),
             account_id = empty_to_none(std::move(*request.mutable_account_id())), include_sent = request.include_sent(),
             limit = limit_or(request.limit(), kDefaultOutboxPage)] {
              return converted<v1::ListOutboxResponse>(
                  "ListOutbox",
                  of_configured<std::vector<mail::OutboxMessage>>(
                      *accounts, account_id, [&] { return store.outbox().list_outbox(account_id, include_sent, limit); }),
                  [](auto& response, auto record) { *response.add_entries() = outbox_entry(std::move(record)); });
            });
}

void WrenboxService::flush_outbox(v1::FlushOutboxRequest request, Reply<v1::FlushOutboxResponse> respond) {
  auto account_id = empty_to_none(std::move(*request.mutable_account_id()));
  // The prefix differs from that of a sync, so "flush/work" and "sync/work" are separate lanes and
  // a flush does not queue behind a long synchronisation of the same account.
  const std::string lane = lane_name("flush", account_id);
  run_in_lane<wrenbox_core::send_queue::FlushReport, v1::FlushOutboxResponse>(
      network_lanes_, lane, busy_text("FlushOutbox", account_id), "FlushOutbox",
      [queue = parts_.send_queue, account_id = std::move(account_id)] { return queue.flush(account_id); },
      [](wrenbox_core::send_queue::FlushReport report) { return flush_outbox_response(std::move(report)); },
      std::move(respond));
}

void WrenboxService::delete_outbox_message(v1::DeleteOutboxMessageRequest request,
                                           Reply<v1::DeleteOutboxMessageResponse> respond) {
  auto outbox_id = require_value("outbox_id", std::move(*request.mutable_outbox_id()));
  if (!outbox_id) return respond.fail(outbox_id.error());
  // The removal waits for no flush: a message being sent, or sent, is refused at once.
  answer_on(handler_pool_, std::move(respond),
            [queue = parts_.send_queue,
             outbox_id = std::move(*outbox_id)]() -> std::expected<v1::DeleteOutboxMessageResponse, grpc::Status> {
              auto removed = queue.remove_unsent(outbox_id);
              if (!removed) return std::unexpected(internal("DeleteOutboxMessage", removed.error()));
              // The response has no fields: an OK status is the whole answer, and a refused
              // removal arrives as an error.
              return v1::DeleteOutboxMessageResponse();
            });
}

// Must be paired with calls_started, which releases the wakes held here. Both walk read_pools(),
// so a pool added there takes part in the two steps alike.
void WrenboxService::starting_calls() {
  for (ClientPool* pool : read_pools()) pool->hold_wakes();
}

void WrenboxService::calls_started() {
  for (ClientPool* pool : read_pools()) pool->release_wakes();
}

// Every read pool is given the full list, since one client may have calls waiting in several of
// them, such as a listing and a GetMessage.
void WrenboxService::calls_abandoned(std::span<const uint64_t> clients) {
  for (ClientPool* pool : read_pools()) pool->clients_left(clients);
}

}  // namespace wrenboxd
