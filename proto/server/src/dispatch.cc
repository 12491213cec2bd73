#include "wrenbox_server/dispatch.h"

#include <fmt/format.h>

#include "wrenbox_proto/decode.h"

namespace wrenbox_server {
namespace {

template <typename T>
struct OperationTraits;
template <typename Req, typename Resp>
struct OperationTraits<void (Wrenbox::*)(Req, Responder<Resp>)> {
  using Request = Req;
  using Response = Resp;
};

template <auto operation>
class TypedCall final : public MethodCall {
  using Request = typename OperationTraits<decltype(operation)>::Request;
  using Response = typename OperationTraits<decltype(operation)>::Response;

 public:
  std::optional<std::string> decode(std::string_view bytes, bool first) override {
    if (first) return wrenbox_proto::decode_message(bytes, request_);
    Request discarded;
    return wrenbox_proto::decode_message(bytes, discarded);
  }
  void invoke(Wrenbox& service, CallCompletion* completion) override {
    (service.*operation)(std::move(request_), Responder<Response>(completion));
  }

 private:
  Request request_;
};

template <auto operation>
std::unique_ptr<MethodCall> make_call() {
  return std::make_unique<TypedCall<operation>>();
}

struct Route {
  std::string_view path;
  std::unique_ptr<MethodCall> (*make)();
};

constexpr Route kRoutes[] = {
    {"/wrenbox.v1.Wrenbox/Health", &make_call<&Wrenbox::health>},
    {"/wrenbox.v1.Wrenbox/GetVersion", &make_call<&Wrenbox::get_version>},
    {"/wrenbox.v1.Wrenbox/GetDaemonSettings", &make_call<&Wrenbox::get_daemon_settings>},
    {"/wrenbox.v1.Wrenbox/UpdateDaemonSettings", &make_call<&Wrenbox::update_daemon_settings>},
    {"/wrenbox.v1.Wrenbox/Sync", &make_call<&Wrenbox::sync>},
    {"/wrenbox.v1.Wrenbox/ListAccounts", &make_call<&Wrenbox::list_accounts>},
    {"/wrenbox.v1.Wrenbox/ListMailboxes", &make_call<&Wrenbox::list_mailboxes>},
    {"/wrenbox.v1.Wrenbox/ListMessages", &make_call<&Wrenbox::list_messages>},
    {"/wrenbox.v1.Wrenbox/ListThreads", &make_call<&Wrenbox::list_threads>},
    {"/wrenbox.v1.Wrenbox/GetThread", &make_call<&Wrenbox::get_thread>},
    {"/wrenbox.v1.Wrenbox/GetMessage", &make_call<&Wrenbox::get_message>},
    {"/wrenbox.v1.Wrenbox/SetFlags", &make_call<&Wrenbox::set_flags>},
    {"/wrenbox.v1.Wrenbox/CopyMessage", &make_call<&Wrenbox::copy_message>},
    {"/wrenbox.v1.Wrenbox/MoveMessage", &make_call<&Wrenbox::move_message>},
    {"/wrenbox.v1.Wrenbox/DeleteMessage", &make_call<&Wrenbox::delete_message>},
    {"/wrenbox.v1.Wrenbox/ListPendingOperations", &make_call<&Wrenbox::list_pending_operations>},
    {"/wrenbox.v1.Wrenbox/RetryPendingOperation", &make_call<&Wrenbox::retry_pending_operation>},
    {"/wrenbox.v1.Wrenbox/EnqueueSend", &make_call<&Wrenbox::enqueue_send>},
    {"/wrenbox.v1.Wrenbox/ListOutbox", &make_call<&Wrenbox::list_outbox>},
    {"/wrenbox.v1.Wrenbox/FlushOutbox", &make_call<&Wrenbox::flush_outbox>},
    {"/wrenbox.v1.Wrenbox/DeleteOutboxMessage", &make_call<&Wrenbox::delete_outbox_message>},
};

}  // namespace

std::unique_ptr<MethodCall> method_call(std::string_view request_path) {
  const std::string_view path = method_path(request_path);
  for (const auto& route : kRoutes) {
    if (route.path == path) return route.make();
  }
  return nullptr;
}

std::string_view method_path(std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

std::string too_large_text(std::size_t length) {
  return fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes", length,
                     kMaxRequestMessageBytes);
}

}  // namespace wrenbox_server
