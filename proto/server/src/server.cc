#include "wrenbox_server/server.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpc/compression.h>
#include <grpc/impl/codegen/grpc_types.h>
#include <grpc/support/log.h>

#include <climits>
#include <mutex>

#include "wrenbox_core/log.h"
#include "wrenbox_proto/byte_buffer.h"

namespace wrenbox_server {
namespace {

namespace v1 = wrenbox::v1;

// gRPC's own receive limit. Ours (4 MiB) must answer first, with its own status and
// text, so gRPC's is set well above it; a message above this cap still gets gRPC's
// RESOURCE_EXHAUSTED, which keeps memory bounded.
constexpr int kTransportReceiveLimit = 64 * 1024 * 1024;

// ----- Decoding ------------------------------------------------------------------------

// Protocol Buffers reports why a parse failed (the field with invalid UTF-8) only through
// its log. While a decode runs on a thread, its log text is captured here; otherwise the
// library's lines go to our logger instead of raw standard error.
thread_local std::string* protobuf_log_capture = nullptr;

void forward_protobuf_log(google::protobuf::LogLevel, const char*, int, const std::string& message) {
  if (protobuf_log_capture != nullptr) {
    *protobuf_log_capture = message;
    return;
  }
  wrenbox_core::logging::warn("grpc", "Protocol Buffers: {}", message);
}

void install_protobuf_log_handler() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&forward_protobuf_log); });
}

// "String field 'wrenbox.v1.SyncRequest.account_id' contains invalid UTF-8 data ..." gives
// "SyncRequest.account_id: invalid string value: data is not UTF-8 encoded".
std::string decoding_reason(const std::string& log_text) {
  constexpr std::string_view kUtf8Prefix = "String field '";
  constexpr std::string_view kPackagePrefix = "wrenbox.v1.";
  if (log_text.starts_with(kUtf8Prefix) && log_text.find("invalid UTF-8") != std::string::npos) {
    std::string_view rest = std::string_view(log_text).substr(kUtf8Prefix.size());
    std::string_view field = rest.substr(0, rest.find('\''));
    if (field.starts_with(kPackagePrefix)) field.remove_prefix(kPackagePrefix.size());
    return fmt::format("{}: invalid string value: data is not UTF-8 encoded", field);
  }
  return "invalid wire format";
}

std::string_view wire_type_name(int wire_type) {
  switch (wire_type) {
    case 0:
      return "Varint";
    case 1:
      return "SixtyFourBit";
    case 2:
      return "LengthDelimited";
    case 3:
      return "StartGroup";
    case 4:
      return "EndGroup";
    case 5:
      return "ThirtyTwoBit";
  }
  return "unknown";
}

std::string_view expected_wire_type(const google::protobuf::FieldDescriptor& field) {
  using Type = google::protobuf::FieldDescriptor;
  switch (field.type()) {
    case Type::TYPE_STRING:
    case Type::TYPE_BYTES:
    case Type::TYPE_MESSAGE:
      return "LengthDelimited";
    default:
      return "Varint";
  }
}

// Protocol Buffers keeps a known field that arrives with the wrong wire type as an unknown
// field instead of failing; our protocol treats it as a decoding fault. Looks through the
// message and its embedded messages for such a field.
std::optional<std::string> misplaced_field(const google::protobuf::Message& message) {
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  const auto& unknown = reflection->GetUnknownFields(message);
  for (int i = 0; i < unknown.field_count(); ++i) {
    const auto& field = unknown.field(i);
    if (const auto* known = descriptor->FindFieldByNumber(field.number())) {
      return fmt::format("{}.{}: invalid wire type: {} (expected {})", descriptor->name(), known->name(),
                         wire_type_name(field.type()), expected_wire_type(*known));
    }
  }
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    if (field->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int j = 0; j < reflection->FieldSize(message, field); ++j) {
        if (auto fault = misplaced_field(reflection->GetRepeatedMessage(message, field, j))) return fault;
      }
    } else if (reflection->HasField(message, field)) {
      if (auto fault = misplaced_field(reflection->GetMessage(message, field))) return fault;
    }
  }
  return std::nullopt;
}

// ----- Methods -------------------------------------------------------------------------

// The typed half of one call: decodes the request and starts the operation.
class MethodCall {
 public:
  virtual ~MethodCall() = default;
  // The first message is the request; later ones must decode too but are dropped.
  virtual std::optional<std::string> decode(std::string_view bytes, bool first) = 0;
  virtual void invoke(Wrenbox& service, CallCompletion* completion) = 0;
};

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
    if (first) return decode_message(bytes, request_);
    Request discarded;
    return decode_message(bytes, discarded);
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
};

// ----- Reactors ------------------------------------------------------------------------

// One call of a method: reads the whole request body, checks and decodes every message in
// it, then starts the operation and answers with its response or status. gRPC owns the
// object and deletes it through OnDone once the answer has gone out; the operation's
// responder finishes the call exactly once, so it never outlives the reactor.
class UnaryCall final : public grpc::ServerGenericBidiReactor, public CallCompletion {
 public:
  UnaryCall(std::shared_ptr<Wrenbox> service, std::unique_ptr<MethodCall> call)
      : service_(std::move(service)), call_(std::move(call)) {
    StartRead(&frame_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      end_of_body();
      return;
    }
    if (auto failure = check_frame()) {
      Finish(std::move(*failure));
      return;
    }
    saw_message_ = true;
    frame_.Clear();
    StartRead(&frame_);
  }

  void finish(const google::protobuf::Message& response) override {
    response_ = wrenbox_proto::byte_buffer_of(response.SerializeAsString());
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void finish(grpc::Status status) override { Finish(std::move(status)); }

  void OnDone() override { delete this; }

 private:
  std::optional<grpc::Status> check_frame() {
    const std::size_t length = frame_.Length();
    if (length > kMaxRequestMessageBytes) {
      return grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                          fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                                      length, kMaxRequestMessageBytes));
    }
    if (auto fault = call_->decode(wrenbox_proto::bytes_of(frame_), !saw_message_)) {
      return grpc::Status(grpc::StatusCode::INTERNAL, std::move(*fault));
    }
    return std::nullopt;
  }

  void end_of_body() {
    if (!saw_message_) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    call_->invoke(*service_, this);
  }

  std::shared_ptr<Wrenbox> service_;
  std::unique_ptr<MethodCall> call_;
  grpc::ByteBuffer frame_;
  grpc::ByteBuffer response_;
  bool saw_message_ = false;
};

// A path that names no method: UNIMPLEMENTED without a message, body unread.
class UnmatchedPath final : public grpc::ServerGenericBidiReactor {
 public:
  UnmatchedPath() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

void forward_grpc_log(gpr_log_func_args* args) {
  namespace log = wrenbox_core::logging;
  const log::Level level = args->severity == GPR_LOG_SEVERITY_ERROR  ? log::Level::warn
                           : args->severity == GPR_LOG_SEVERITY_INFO ? log::Level::debug
                                                                     : log::Level::trace;
  log::log(level, "grpc", "gRPC: {}", args->message);
}

}  // namespace

void forward_library_logs() {
  install_protobuf_log_handler();
  gpr_set_log_function(&forward_grpc_log);
}

std::string_view method_path(std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

std::optional<std::string> decode_message(std::string_view bytes, google::protobuf::Message& message) {
  install_protobuf_log_handler();
  std::string log_text;
  protobuf_log_capture = &log_text;
  const bool parsed = message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  protobuf_log_capture = nullptr;
  if (!parsed) return "failed to decode Protobuf message: " + decoding_reason(log_text);
  if (auto fault = misplaced_field(message)) return "failed to decode Protobuf message: " + *fault;
  return std::nullopt;
}

WrenboxServer::WrenboxServer(std::shared_ptr<Wrenbox> service) : service_(std::move(service)) {
  install_protobuf_log_handler();
}

void WrenboxServer::configure(grpc::ServerBuilder& builder) {
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(kTransportReceiveLimit);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
}

grpc::ServerGenericBidiReactor* WrenboxServer::CreateReactor(grpc::GenericCallbackServerContext* context) {
  const std::string_view path = method_path(context->method());
  for (const auto& route : kRoutes) {
    if (route.path == path) return new UnaryCall(service_, route.make());
  }
  return new UnmatchedPath();
}

}  // namespace wrenbox_server
