#include "service.h"

#include <algorithm>
#include <thread>

#include "conventions.h"
#include "wrenbox_core/log.h"

namespace wrenboxd {
namespace {

namespace v1 = wrenbox::v1;
namespace log = wrenbox_core::logging;
using wrenbox_core::account_store::DaemonConfig;

template <typename Response>
void not_yet_available(wrenbox_server::Responder<Response>& respond) {
  respond.fail(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "This method is not available in this daemon yet"));
}

std::size_t handler_threads() { return std::max(4u, std::thread::hardware_concurrency()); }

}  // namespace

WrenboxService::WrenboxService(wrenbox_core::account_store::AccountStore account_store, IntervalSender interval_sender,
                               std::string version)
    : account_store_(std::move(account_store)),
      interval_sender_(std::move(interval_sender)),
      version_(std::move(version)),
      handler_pool_("grpc", handler_threads()),
      blocking_pool_("grpc", 16) {}

void WrenboxService::health(v1::HealthRequest, Reply<v1::HealthResponse> respond) {
  v1::HealthResponse response;
  response.set_status("ok");
  respond.reply(response);
}

void WrenboxService::get_version(v1::GetVersionRequest, Reply<v1::GetVersionResponse> respond) {
  v1::GetVersionResponse response;
  response.set_version(version_);
  respond.reply(response);
}

void WrenboxService::get_daemon_settings(v1::GetDaemonSettingsRequest, Reply<v1::GetDaemonSettingsResponse> respond) {
  handler_pool_.submit([this, respond = std::move(respond)]() mutable {
    auto config = account_store_.daemon_config();
    if (!config) {
      respond.fail(internal(config.error()));
      return;
    }
    v1::GetDaemonSettingsResponse response;
    response.mutable_settings()->set_inbox_fetch_interval_seconds(config->sync_interval.seconds);
    respond.reply(response);
  });
}

void WrenboxService::update_daemon_settings(v1::UpdateDaemonSettingsRequest request,
                                            Reply<v1::UpdateDaemonSettingsResponse> respond) {
  handler_pool_.submit(
      [this, seconds = request.inbox_fetch_interval_seconds(), respond = std::move(respond)]() mutable {
        // The stored table is read first: a broken file fails even an out-of-range request.
        auto current = account_store_.daemon_config();
        if (!current) {
          respond.fail(internal(current.error()));
          return;
        }
        DaemonConfig updated{current->listen_addr, wrenbox_core::Duration::from_seconds(seconds)};
        if (auto valid = updated.validate(); !valid) {
          respond.fail(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, valid.error().message()));
          return;
        }
        if (auto saved = account_store_.save_daemon_config(updated); !saved) {
          respond.fail(internal(saved.error()));
          return;
        }
        interval_sender_.send_replace(std::chrono::seconds(seconds));
        log::info("daemon", "Updated automatic INBOX fetch interval seconds={}", seconds);
        v1::UpdateDaemonSettingsResponse response;
        response.mutable_settings()->set_inbox_fetch_interval_seconds(seconds);
        respond.reply(response);
      });
}

void WrenboxService::sync(v1::SyncRequest, Reply<v1::SyncResponse> respond) { not_yet_available(respond); }
void WrenboxService::list_accounts(v1::ListAccountsRequest, Reply<v1::ListAccountsResponse> respond) {
  not_yet_available(respond);
}
void WrenboxService::list_mailboxes(v1::ListMailboxesRequest, Reply<v1::ListMailboxesResponse> respond) {
  not_yet_available(respond);
}
void WrenboxService::list_messages(v1::ListMessagesRequest, Reply<v1::ListMessagesResponse> respond) {
  not_yet_available(respond);
}
void WrenboxService::list_threads(v1::ListThreadsRequest, Reply<v1::ListThreadsResponse> respond) {
  not_yet_available(respond);
}
void WrenboxService::get_thread(v1::GetThreadRequest, Reply<v1::GetThreadResponse> respond) {
  not_yet_available(respond);
}
void WrenboxService::get_message(v1::GetMessageRequest, Reply<v1::GetMessageResponse> respond) {
  not_yet_available(respond);
}
void WrenboxService::set_flags(v1::SetFlagsRequest, Reply<v1::SetFlagsResponse> respond) { not_yet_available(respond); }
void WrenboxService::copy_message(v1::CopyMessageRequest, Reply<v1::CopyMessageResponse> respond) {
  not_yet_available(respond);
}
void WrenboxService::move_message(v1::MoveMessageRequest, Reply<v1::MoveMessageResponse> respond) {
  not_yet_available(respond);
}
void WrenboxService::delete_message(v1::DeleteMessageRequest, Reply<v1::DeleteMessageResponse> respond) {
  not_yet_available(respond);
}
void WrenboxService::list_pending_operations(v1::ListPendingOperationsRequest,
                                             Reply<v1::ListPendingOperationsResponse> respond) {
  not_yet_available(respond);
}
void WrenboxService::retry_pending_operation(v1::RetryPendingOperationRequest,
                                             Reply<v1::RetryPendingOperationResponse> respond) {
  not_yet_available(respond);
}
void WrenboxService::enqueue_send(v1::EnqueueSendRequest, Reply<v1::EnqueueSendResponse> respond) {
  not_yet_available(respond);
}
void WrenboxService::list_outbox(v1::ListOutboxRequest, Reply<v1::ListOutboxResponse> respond) {
  not_yet_available(respond);
}
void WrenboxService::flush_outbox(v1::FlushOutboxRequest, Reply<v1::FlushOutboxResponse> respond) {
  not_yet_available(respond);
}

}  // namespace wrenboxd
