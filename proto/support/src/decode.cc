#include "wrenbox_proto/decode.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpc/support/log.h>

#include <climits>
#include <mutex>

#include "wrenbox_core/log.h"

namespace wrenbox_proto {
namespace {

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

}  // namespace wrenbox_proto
