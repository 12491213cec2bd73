#include "wrenbox_desktop/daemon_channel.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "wrenbox/v1/wrenbox.grpc.pb.h"
#include "wrenbox_client/client.h"
#include "wrenbox_desktop/endpoint.h"
#include "wrenbox_proto/byte_buffer.h"

namespace wrenbox_desktop_lib {
namespace {

// Each connection attempt may take 2 s; after a failure the next attempt comes within a
// second, so a restarted daemon is found again quickly.
constexpr int kConnectTimeoutMs = 2000;
constexpr int kInitialReconnectBackoffMs = 100;
constexpr int kMaxReconnectBackoffMs = 1000;

grpc::ChannelArguments shared_channel_arguments() {
  grpc::ChannelArguments arguments;
  // The daemon is on loopback: a proxy from the environment must never see its calls.
  arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // gRPC uses the minimum reconnect back-off as the time limit of a connection attempt.
  arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kConnectTimeoutMs);
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kInitialReconnectBackoffMs);
  arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  // gRPC's default (4 MiB) would keep a big message from opening.
  arguments.SetMaxReceiveMessageSize(wrenbox_client::kMaxReplyMessageBytes);
  return arguments;
}

constexpr std::string_view kMethodPrefix = "/wrenbox.v1.Wrenbox/";

void append_metadata(const std::multimap<grpc::string_ref, grpc::string_ref>& map,
                     std::vector<std::pair<std::string, std::string>>& out) {
  for (const auto& [key, value] : map) {
    out.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
}

}  // namespace

// Everything one call needs until it completes; the stub keeps the channel alive.
struct PendingCall {
  std::shared_ptr<grpc::GenericStub> stub;
  std::shared_ptr<CallsInFlight> calls;
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
  std::move_only_function<void(WrenboxClient::RawReply)> done;
};

void CallsInFlight::started(grpc::ClientContext* context) {
  std::lock_guard lock(mutex_);
  calls_.insert(context);
}

void CallsInFlight::finished(const grpc::ClientContext* context) {
  std::lock_guard lock(mutex_);
  calls_.erase(context);
  if (calls_.empty()) idle_.notify_all();
}

void CallsInFlight::cancel_and_wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  for (const auto* context : calls_) const_cast<grpc::ClientContext*>(context)->TryCancel();
  idle_.wait_for(lock, limit, [&] { return calls_.empty(); });
}

std::chrono::milliseconds CallDeadlines::for_method(std::string_view method) const {
  // The calls that wait on mail servers: a sync, and a flush that sends the outbox.
  return method == "Sync" || method == "FlushOutbox" ? mail_server_work : answer;
}

WrenboxClient::WrenboxClient(const std::shared_ptr<grpc::Channel>& channel, std::shared_ptr<CallsInFlight> calls,
                             CallDeadlines deadlines)
    : stub_(std::make_shared<grpc::GenericStub>(channel)), calls_(std::move(calls)), deadlines_(deadlines) {}

namespace {

void complete(PendingCall& call, grpc::Status status) {
  WrenboxClient::RawReply reply{std::move(status), std::move(call.response), {}};
  append_metadata(call.context.GetServerInitialMetadata(), reply.metadata);
  append_metadata(call.context.GetServerTrailingMetadata(), reply.metadata);
  call.done(std::move(reply));
}

}  // namespace

grpc::Status WrenboxClient::read_reply(const RawReply& raw, google::protobuf::Message& response) {
  return wrenbox_client::read_reply(raw.status, raw.buffer, response);
}

void WrenboxClient::call_raw(std::string_view method, std::string request,
                             std::move_only_function<void(RawReply)> done) const {
  auto* call = new PendingCall{stub_, calls_, {}, wrenbox_proto::byte_buffer_of(request), {}, std::move(done)};
  call->context.set_deadline(std::chrono::system_clock::now() + deadlines_.for_method(method));
  calls_->started(&call->context);
  call->stub->UnaryCall(&call->context, std::string(kMethodPrefix) + std::string(method), grpc::StubOptions(),
                        &call->request, &call->response, [call](grpc::Status status) {
                          std::unique_ptr<PendingCall> owned(call);
                          complete(*owned, std::move(status));
                          // The call's channel reference goes first, so that the owner
                          // waiting for the calls holds the last one.
                          auto calls = std::move(owned->calls);
                          const grpc::ClientContext* id = &owned->context;
                          owned.reset();
                          calls->finished(id);
                        });
}

DaemonChannel::EndpointSource DaemonChannel::default_endpoint_source() {
  return [] { return wrenbox_desktop_lib::endpoint(); };
}

std::expected<WrenboxClient, std::string> DaemonChannel::connect() {
  {
    std::lock_guard lock(mutex_);
    if (channel_) return WrenboxClient(channel_, calls_, deadlines_);
  }
  auto endpoint = source_();
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto target = grpc_target(*endpoint);
  if (!target) return std::unexpected(std::move(target.error()));
  auto built = grpc::CreateCustomChannel(*target, grpc::InsecureChannelCredentials(), shared_channel_arguments());
  std::lock_guard lock(mutex_);
  // Another caller may have won the race; its channel is the one everybody uses.
  if (!channel_) channel_ = std::move(built);
  return WrenboxClient(channel_, calls_, deadlines_);
}

DaemonChannel::~DaemonChannel() { calls_->cancel_and_wait(std::chrono::seconds(5)); }

std::shared_ptr<grpc::Channel> DaemonChannel::channel() const {
  std::lock_guard lock(mutex_);
  return channel_;
}

void DaemonChannel::reconnect_now() {
  if (auto shared = channel()) grpc::experimental::ChannelResetConnectionBackoff(shared.get());
}

bool daemon_healthy(std::string_view endpoint, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::system_clock::now() + limit;
  auto target = grpc_target(endpoint);
  if (!target) return false;
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // A connection of the probe's own, never one shared with another channel.
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(*target, grpc::InsecureChannelCredentials(), arguments);
  if (!channel->WaitForConnected(deadline)) return false;
  auto stub = wrenbox::v1::Wrenbox::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(deadline);
  wrenbox::v1::HealthResponse response;
  const auto status = stub->Health(&context, wrenbox::v1::HealthRequest(), &response);
  return status.ok() && response.status() == "ok";
}

}  // namespace wrenbox_desktop_lib
