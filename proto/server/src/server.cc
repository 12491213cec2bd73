#include "wrenbox_server/server.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpc/compression.h>
#include <grpc/impl/codegen/grpc_types.h>
#include <grpc/support/log.h>

#include <atomic>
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

// The wire type that the bytes of an unknown field carried. UnknownField's own type enum
// is numbered differently from the wire types (its 1 is fixed32, wire type 1 is fixed64).
std::string_view wire_type_name(google::protobuf::UnknownField::Type type) {
  using Unknown = google::protobuf::UnknownField;
  switch (type) {
    case Unknown::TYPE_VARINT:
      return "Varint";
    case Unknown::TYPE_FIXED64:
      return "SixtyFourBit";
    case Unknown::TYPE_LENGTH_DELIMITED:
      return "LengthDelimited";
    case Unknown::TYPE_GROUP:
      return "StartGroup";
    case Unknown::TYPE_FIXED32:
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
    case Type::TYPE_FIXED64:
    case Type::TYPE_SFIXED64:
    case Type::TYPE_DOUBLE:
      return "SixtyFourBit";
    case Type::TYPE_FIXED32:
    case Type::TYPE_SFIXED32:
    case Type::TYPE_FLOAT:
      return "ThirtyTwoBit";
    case Type::TYPE_GROUP:
      return "StartGroup";
    default:
      return "Varint";
  }
}

// Protocol Buffers reads a field key as 32 bits and drops the rest of a longer one, so a
// key above 2^32 - 1 would pass for some other field. Walks the message and its embedded
// messages for such a key and gives it; anything else malformed is left to the parser.
std::optional<uint64_t> oversized_key(std::string_view bytes, const google::protobuf::Descriptor* descriptor) {
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                                               static_cast<int>(bytes.size()));
  while (static_cast<std::size_t>(input.CurrentPosition()) < bytes.size()) {
    uint64_t key = 0;
    if (!input.ReadVarint64(&key)) return std::nullopt;
    if (key > UINT32_MAX) return key;
    uint64_t value = 0;
    uint32_t length = 0;
    switch (key & 7) {
      case 0:
        if (!input.ReadVarint64(&value)) return std::nullopt;
        break;
      case 1:
        if (!input.Skip(8)) return std::nullopt;
        break;
      case 5:
        if (!input.Skip(4)) return std::nullopt;
        break;
      case 2: {
        if (!input.ReadVarint32(&length)) return std::nullopt;
        const std::size_t start = static_cast<std::size_t>(input.CurrentPosition());
        if (length > bytes.size() - start) return std::nullopt;
        const auto* field = descriptor ? descriptor->FindFieldByNumber(static_cast<int>(key >> 3)) : nullptr;
        if (field && field->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE) {
          if (auto inner = oversized_key(bytes.substr(start, length), field->message_type())) return inner;
        }
        if (!input.Skip(static_cast<int>(length))) return std::nullopt;
        break;
      }
      case 3:
      case 4:
        break;  // a group's fields follow as keys of their own
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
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
// it, then starts the operation and answers with its response or status.
//
// The call is answered exactly once: by the operation's responder, by a fault in the
// request, or at once when the client cancels or its deadline passes, so that a client
// never waits on work it gave up on. The object lives until both gRPC is done with it
// (OnDone) and the operation has answered or dropped its responder, whichever comes last;
// an operation that answers after a cancellation answers into nothing.
class UnaryCall final : public grpc::ServerGenericBidiReactor, public CallCompletion {
 public:
  UnaryCall(std::shared_ptr<Wrenbox> service, std::unique_ptr<MethodCall> call, grpc::CallbackServerContext* context)
      : service_(std::move(service)), call_(std::move(call)), context_(context) {
    StartRead(&frame_);
  }

  void OnReadDone(bool ok) override {
    if (cancelled_) return;  // answered already
    if (!ok) {
      // A read also fails when the stream was reset (the daemon's frame guard resets a
      // request it refuses): that is no end of the body, and OnCancel answers it.
      if (!context_->IsCancelled()) end_of_body();
      return;
    }
    if (auto failure = check_frame()) {
      answer(std::move(*failure));
      return;
    }
    saw_message_ = true;
    frame_.Clear();
    StartRead(&frame_);
  }

  void OnCancel() override {
    cancelled_ = true;
    answer(grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"));
  }

  void finish(const google::protobuf::Message& response) override {
    if (claim_answer()) {
      response_ = wrenbox_proto::byte_buffer_of(response.SerializeAsString());
      StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
    }
    release();
  }

  void finish(grpc::Status status) override {
    answer(std::move(status));
    release();
  }

  bool cancelled() const override { return cancelled_; }

  void OnDone() override { release(); }

 private:
  // True for the first answer only.
  bool claim_answer() {
    std::lock_guard lock(answer_mutex_);
    return !std::exchange(answered_, true);
  }

  void answer(grpc::Status status) {
    if (claim_answer()) Finish(std::move(status));
  }

  // Drops one of the two owners: gRPC's, or the operation's.
  void release() {
    if (owners_.fetch_sub(1) == 1) delete this;
  }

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
    if (cancelled_) return;  // already answered; the operation is never started
    if (!saw_message_) {
      answer(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    ++owners_;
    call_->invoke(*service_, this);
  }

  std::shared_ptr<Wrenbox> service_;
  std::unique_ptr<MethodCall> call_;
  grpc::CallbackServerContext* context_;  // gRPC's, valid until OnDone
  grpc::ByteBuffer frame_;
  grpc::ByteBuffer response_;
  bool saw_message_ = false;
  std::atomic<bool> cancelled_ = false;
  std::atomic<int> owners_ = 1;  // gRPC until OnDone; the operation from invoke until it answers
  std::mutex answer_mutex_;      // guards answered_
  bool answered_ = false;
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
  if (auto key = oversized_key(bytes, message.GetDescriptor())) {
    return fmt::format("failed to decode Protobuf message: invalid key value: {}", *key);
  }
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
    if (route.path == path) return new UnaryCall(service_, route.make(), context);
  }
  return new UnmatchedPath();
}

}  // namespace wrenbox_server
