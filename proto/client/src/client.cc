/*
 * Carries calls to the daemon over gRPC and turns their failures into one-line texts.
 * resolve_endpoint finds or completes a URL; connect has grpc_target check it and make a gRPC
 * target of it, then drives a new channel until it is ready or has failed. The public call methods
 * are generated by a macro and go through the call template, which sends the request as bytes,
 * blocks for the result and lets read_reply judge it. A failed call ends as an RpcStatus with its
 * own copies of status and metadata, so it outlives the call's context.
 */
#include "wrenbox_client/client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <future>

#include "wrenbox_core/account_store.h"
#include "wrenbox_core/paths.h"
#include "wrenbox_core/text.h"
#include "wrenbox_proto/byte_buffer.h"
#include "wrenbox_proto/decode.h"

namespace wrenbox_client {
namespace {

namespace v1 = wrenbox::v1;
using wrenbox_core::Result;

// Indexed by the numeric gRPC status code, 0 to 16, so the order is fixed: entry 3 must be
// "InvalidArgument", entry 14 "Unavailable".
constexpr std::array<const char*, 17> kCodeNames = {
    "Ok",         "Cancelled",          "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
    "Unimplemented", "Internal",         "Unavailable", "DataLoss", "Unauthenticated"};

// Writes each byte in decimal, so the bytes 08 ff give "[8, 255]". The unsigned loop variable
// matters: with a signed char, ff would print as -1.
std::string bytes_text(std::string_view bytes) {
  std::string out = "[";
  for (unsigned char byte : bytes) {
    if (out.size() > 1) out += ", ";
    out += std::to_string(byte);
  }
  return out + "]";
}

// Binary entries ("-bin" keys) are shown as bytes, text entries quoted.
std::string metadata_text(const std::vector<std::pair<std::string, std::string>>& metadata) {
  std::string out = "{";
  for (const auto& [key, value] : metadata) {
    // A size above 1 means that an entry already follows the opening brace, so no comma is put
    // before the first one.
    if (out.size() > 1) out += ", ";
    // Qualified: std::quoted is found by argument-dependent lookup as well.
    out += wrenbox_client::quoted(key) + ": " +
           (key.ends_with("-bin") ? bytes_text(value) : wrenbox_client::quoted(value));
  }
  return out + "}";
}

void append_metadata(std::vector<std::pair<std::string, std::string>>& out,
                     const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  for (const auto& [key, value] : metadata) {
    // The status details travel in this entry; they are shown as the details already.
    if (key == "grpc-status-details-bin") continue;
    // The references point into memory held by the call's context, which is gone once the call
    // returns; the entries must therefore be copied. They need not end in a null byte, hence the
    // explicit sizes.
    out.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
}

// Call this only after the RPC has finished, since the trailing metadata does not exist before
// that. Headers are appended first, then trailers.
RpcStatus rpc_status(const grpc::Status& status, const grpc::ClientContext& context) {
  RpcStatus out;
  out.code = status.error_code();
  out.message = status.error_message();
  out.details = status.error_details();
  append_metadata(out.metadata, context.GetServerInitialMetadata());
  append_metadata(out.metadata, context.GetServerTrailingMetadata());
  return out;
}

// Accepts printable ASCII from 0x21 to 0x7e except the listed characters; a space, a control
// character or a byte of non-ASCII text is refused.
bool is_uri_character(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

// At most five digits are read, so the value cannot pass 99999 and the sum cannot overflow before
// the range check. "65535" passes, "65536" does not, and "host:" fails here because its port text
// is empty.
Result<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return wrenbox_core::fail("invalid port");
  unsigned value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return wrenbox_core::fail("invalid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return wrenbox_core::fail("invalid port");
  return static_cast<uint16_t>(value);
}

// Splits "host[:port]" or "[v6]:port"; the host keeps its brackets.
Result<std::pair<std::string_view, std::string_view>> split_authority(std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) return wrenbox_core::fail("user information is not allowed");
  // Brackets are handled first because an IPv6 address contains colons itself: "[::1]:4477" gives
  // "[::1]" and "4477". A closing bracket at index 1 means "[]", an empty address.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return wrenbox_core::fail("invalid IPv6 address");
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return wrenbox_core::fail("invalid authority");
    return std::pair{authority.substr(0, close + 1), rest.empty() ? rest : rest.substr(1)};
  }
  // Splits at the first colon. An IPv6 address without brackets therefore does not get through:
  // "::1" yields an empty host, which grpc_target refuses.
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return std::pair{authority, std::string_view("80")};
  return std::pair{authority.substr(0, colon), authority.substr(colon + 1)};
}

std::shared_ptr<grpc::Channel> open_channel(const std::string& target) {
  grpc::ChannelArguments args;
  // Loopback calls must never be handed to a proxy named in the environment.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Replaces gRPC's own, much smaller default limit for received messages; for sending, -1 means
  // no limit.
  args.SetMaxReceiveMessageSize(kMaxReplyMessageBytes);
  args.SetMaxSendMessageSize(-1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // Offer and accept identity only: replies arrive uncompressed or not at all.
  args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  // A connection of its own, not one shared through gRPC's process-wide pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

}  // namespace

std::string status_code_name(grpc::StatusCode code) {
  auto index = static_cast<size_t>(code);
  // Codes beyond the table keep their number, so 17 prints as "Code(17)".
  if (index < kCodeNames.size()) return kCodeNames[index];
  return "Code(" + std::to_string(index) + ")";
}

std::string quoted(std::string_view text) {
  // Repairing the text first lets the loop rely on well-formed sequences, so that a 0xc2 below is
  // a lead byte with its second byte behind it.
  std::string valid = wrenbox_core::to_valid_utf8(text);
  std::string out = "\"";
  for (size_t i = 0; i < valid.size(); ++i) {
    auto c = static_cast<unsigned char>(valid[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xa0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(valid[++i]));  // C1 control
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// With code UNAVAILABLE, message "down" and nothing else, this gives: status: Unavailable,
// message: "down", details: [], metadata: {}.
std::string RpcStatus::display_text() const {
  return "status: " + status_code_name(code) + ", message: " + wrenbox_client::quoted(message) +
         ", details: " + bytes_text(details) + ", metadata: " + metadata_text(metadata);
}

wrenbox_core::Error RpcStatus::to_error() const { return wrenbox_core::Error(display_text()); }

Result<std::string> resolve_endpoint(std::optional<std::string> endpoint) {
  std::string text;
  if (endpoint) {
    text = std::move(*endpoint);
  } else {
    auto paths = wrenbox_core::paths::WrenboxPaths::discover();
    if (!paths) return std::unexpected(std::move(paths.error()));
    wrenbox_core::account_store::AccountStore store(paths->accounts_file);
    auto daemon = store.daemon_config();
    if (!daemon) return std::unexpected(std::move(daemon.error()));
    text = "http://" + daemon->listen_addr;
  }
  if (text.starts_with("http://") || text.starts_with("https://")) return text;
  return "http://" + text;
}

Result<std::string> grpc_target(const std::string& endpoint) {
  if (endpoint.starts_with("https://")) {
    return wrenbox_core::fail(
        "https endpoints are not supported: the daemon serves cleartext gRPC on a local address; use http://");
  }
  if (!endpoint.starts_with("http://")) return wrenbox_core::fail("invalid URI: the scheme must be http://");
  // Runs before the URL is taken apart, so the splitting below sees printable ASCII only.
  for (unsigned char c : endpoint) {
    if (!is_uri_character(c)) return wrenbox_core::fail("invalid URI: invalid URI character");
  }
  std::string_view rest = std::string_view(endpoint).substr(7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view after = rest.substr(authority.size());
  if (!after.empty() && after != "/") return wrenbox_core::fail("invalid URI: a path is not allowed");
  auto parts = split_authority(authority);
  if (!parts) return wrenbox_core::fail(std::move(parts.error()).context("invalid URI"));
  if (parts->first.empty()) return wrenbox_core::fail("invalid URI: the host is missing");
  auto port = parse_port(parts->second);
  if (!port) return wrenbox_core::fail(std::move(port.error()).context("invalid URI"));
  // The explicit scheme keeps gRPC from taking a host name for a scheme: a bare "unix:80" would
  // mean a socket path. The port is written from its parsed number, so "00080" becomes 80.
  return "dns:///" + std::string(parts->first) + ":" + std::to_string(*port);
}

// The parameter has been moved from, so the stub is made from the member; this needs channel_ to
// be declared before stub_.
WrenboxClient::WrenboxClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(v1::Wrenbox::NewStub(channel_)) {}

Result<WrenboxClient> WrenboxClient::connect(const std::string& endpoint) {
  auto target = grpc_target(endpoint);
  if (!target) return std::unexpected(std::move(target.error()));
  WrenboxClient client(open_channel(*target));
  // Drive the channel until it is up or has failed once: a daemon that is not there
  // fails the command now, with gRPC's reason, instead of after endless reconnecting.
  grpc_connectivity_state state = client.channel_->GetState(true);
  // GetState(true) also asks an idle channel to start connecting. WaitForStateChange returns once
  // the state differs from the one passed in, so each round must wait on the value it last read.
  // The wait has no deadline of its own; a first failure ends the loop.
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) break;
    client.channel_->WaitForStateChange(state, gpr_inf_future(GPR_CLOCK_REALTIME));
    state = client.channel_->GetState(true);
  }
  if (state == GRPC_CHANNEL_READY) return client;
  // gRPC keeps the reason of a failed connection for the calls it fails: a call on a
  // channel in failure is refused on the spot without reaching any server, with that
  // reason as its message. Should the channel have come up meanwhile, the call is an
  // ordinary health check and the client is good.
  grpc::ClientContext context;
  // With waiting turned on, this call would sit through the reconnecting without a deadline.
  context.set_wait_for_ready(false);
  v1::HealthResponse reply;
  grpc::Status status = client.stub_->Health(&context, v1::HealthRequest(), &reply);
  if (status.ok()) return client;
  // Reached for a refused connection and equally for a server that came up meanwhile but failed
  // the health call.
  return wrenbox_core::fail(status.error_message());
}

grpc::Status read_reply(const grpc::Status& status, const grpc::ByteBuffer& buffer,
                        google::protobuf::Message& reply) {
  // The call's own failure comes first: a failed call usually has no reply, and the check below
  // would then hide the real reason.
  if (!status.ok()) return status;
  // gRPC lets a unary call end well without any reply message; the buffer then stays
  // unset, unlike for an empty message.
  if (!buffer.Valid()) return grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message.");
  // The daemon's decoder: one set of rules and texts for requests and replies alike.
  if (auto fault = wrenbox_proto::decode_message(wrenbox_proto::bytes_of(buffer), reply)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, *fault);
  }
  return grpc::Status::OK;
}


// Uses the generic stub so that the reply arrives undecoded and read_reply can tell a missing
// reply from a broken one. Defined in this source file, the template can be used only by the
// methods generated below.
template <typename Reply>
CallResult<Reply> WrenboxClient::call(std::string_view method, const google::protobuf::Message& request) {
  grpc::GenericStub stub(channel_);
  grpc::ClientContext context;
  const grpc::ByteBuffer request_buffer = wrenbox_proto::byte_buffer_of(request.SerializeAsString());
  grpc::ByteBuffer reply_buffer;
  std::promise<grpc::Status> finished;
  // gRPC works on the context and both buffers through pointers while the call runs. They stay
  // valid because this function does not go on, or return, before the callback has set the
  // promise.
  stub.UnaryCall(&context, "/wrenbox.v1.Wrenbox/" + std::string(method), grpc::StubOptions(), &request_buffer,
                 &reply_buffer, [&finished](grpc::Status status) { finished.set_value(std::move(status)); });
  Reply reply;
  // The wait is part of evaluating the arguments, so read_reply looks at the buffer only after
  // gRPC has filled it.
  grpc::Status status = read_reply(finished.get_future().get(), reply_buffer, reply);
  // A reply that could not be decoded also ends here, with code INTERNAL and the metadata of the
  // call that delivered it.
  if (!status.ok()) return std::unexpected(rpc_status(status, context));
  return reply;
}

// #Method turns the name into the last part of the RPC path, so Health is called as
// "/wrenbox.v1.Wrenbox/Health". The compiler checks the message types but not this name: a
// misspelt one builds and fails only when called.
#define WRENBOX_CLIENT_CALL(function, Method, Request, Reply)                  \
  CallResult<v1::Reply> WrenboxClient::function(const v1::Request& request) { \
    return call<v1::Reply>(#Method, request);                                  \
  }

WRENBOX_CLIENT_CALL(health, Health, HealthRequest, HealthResponse)
WRENBOX_CLIENT_CALL(get_version, GetVersion, GetVersionRequest, GetVersionResponse)
WRENBOX_CLIENT_CALL(sync, Sync, SyncRequest, SyncResponse)
WRENBOX_CLIENT_CALL(list_accounts, ListAccounts, ListAccountsRequest, ListAccountsResponse)
WRENBOX_CLIENT_CALL(list_mailboxes, ListMailboxes, ListMailboxesRequest, ListMailboxesResponse)
WRENBOX_CLIENT_CALL(list_messages, ListMessages, ListMessagesRequest, ListMessagesResponse)
WRENBOX_CLIENT_CALL(get_message, GetMessage, GetMessageRequest, GetMessageResponse)
WRENBOX_CLIENT_CALL(set_flags, SetFlags, SetFlagsRequest, SetFlagsResponse)
WRENBOX_CLIENT_CALL(copy_message, CopyMessage, CopyMessageRequest, CopyMessageResponse)
WRENBOX_CLIENT_CALL(move_message, MoveMessage, MoveMessageRequest, MoveMessageResponse)
WRENBOX_CLIENT_CALL(delete_message, DeleteMessage, DeleteMessageRequest, DeleteMessageResponse)
WRENBOX_CLIENT_CALL(list_pending_operations, ListPendingOperations, ListPendingOperationsRequest,
                    ListPendingOperationsResponse)
WRENBOX_CLIENT_CALL(retry_pending_operation, RetryPendingOperation, RetryPendingOperationRequest,
                    RetryPendingOperationResponse)
WRENBOX_CLIENT_CALL(enqueue_send, EnqueueSend, EnqueueSendRequest, EnqueueSendResponse)
WRENBOX_CLIENT_CALL(list_outbox, ListOutbox, ListOutboxRequest, ListOutboxResponse)
WRENBOX_CLIENT_CALL(flush_outbox, FlushOutbox, FlushOutboxRequest, FlushOutboxResponse)
WRENBOX_CLIENT_CALL(delete_outbox_message, DeleteOutboxMessage, DeleteOutboxMessageRequest, DeleteOutboxMessageResponse)

#undef WRENBOX_CLIENT_CALL

}  // namespace wrenbox_client
