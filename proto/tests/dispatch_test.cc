// The dispatch of calls to the service, exercised through the daemon's HTTP/2 server on
// loopback, with a real gRPC client that sends raw message frames, so that empty bodies, extra messages and
// undecodable bytes can be produced on demand. The service behind them is a stub that
// records which operation ran.
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "wrenbox_core/thread_pool.h"
#include "wrenbox_server/dispatch.h"
#include "wrenbox_server/http2_server.h"

namespace {

namespace v1 = wrenbox::v1;
using wrenbox_server::Responder;

// Answers every operation with a small, recognisable response.
class StubService final : public wrenbox_server::Wrenbox {
 public:
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  void health(v1::HealthRequest, Reply<v1::HealthResponse> respond) override {
    record("health");
    v1::HealthResponse response;
    response.set_status("ok");
    respond.reply(response);
  }
  void get_version(v1::GetVersionRequest, Reply<v1::GetVersionResponse> respond) override {
    record("get_version");
    // Answered later, from a thread gRPC does not own.
    pool_.submit([respond = std::move(respond)]() mutable {
      v1::GetVersionResponse response;
      response.set_version("stub");
      respond.reply(response);
    });
  }
  void get_daemon_settings(v1::GetDaemonSettingsRequest, Reply<v1::GetDaemonSettingsResponse> respond) override {
    record("get_daemon_settings");
    respond.reply({});
  }
  void update_daemon_settings(v1::UpdateDaemonSettingsRequest, Reply<v1::UpdateDaemonSettingsResponse> r) override {
    answer_empty("update_daemon_settings", r);
  }
  void sync(v1::SyncRequest request, Reply<v1::SyncResponse> respond) override {
    record("sync");
    v1::SyncResponse response;
    response.set_accounts_synced(static_cast<uint32_t>(request.account_id().size()));
    respond.reply(response);
  }
  void list_accounts(v1::ListAccountsRequest, Reply<v1::ListAccountsResponse> r) override {
    answer_empty("list_accounts", r);
  }
  void list_mailboxes(v1::ListMailboxesRequest, Reply<v1::ListMailboxesResponse> r) override {
    answer_empty("list_mailboxes", r);
  }
  void list_messages(v1::ListMessagesRequest, Reply<v1::ListMessagesResponse> r) override {
    answer_empty("list_messages", r);
  }
  void list_threads(v1::ListThreadsRequest, Reply<v1::ListThreadsResponse> r) override {
    answer_empty("list_threads", r);
  }
  void get_thread(v1::GetThreadRequest, Reply<v1::GetThreadResponse> r) override { answer_empty("get_thread", r); }
  void get_message(v1::GetMessageRequest, Reply<v1::GetMessageResponse> r) override { answer_empty("get_message", r); }
  void set_flags(v1::SetFlagsRequest, Reply<v1::SetFlagsResponse> r) override { answer_empty("set_flags", r); }
  void copy_message(v1::CopyMessageRequest, Reply<v1::CopyMessageResponse> r) override {
    answer_empty("copy_message", r);
  }
  void move_message(v1::MoveMessageRequest, Reply<v1::MoveMessageResponse> r) override {
    answer_empty("move_message", r);
  }
  void delete_message(v1::DeleteMessageRequest, Reply<v1::DeleteMessageResponse> respond) override {
    record("delete_message");
    respond.fail(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, ""));
  }
  void list_pending_operations(v1::ListPendingOperationsRequest, Reply<v1::ListPendingOperationsResponse> r) override {
    answer_empty("list_pending_operations", r);
  }
  void retry_pending_operation(v1::RetryPendingOperationRequest, Reply<v1::RetryPendingOperationResponse> r) override {
    answer_empty("retry_pending_operation", r);
  }
  void enqueue_send(v1::EnqueueSendRequest, Reply<v1::EnqueueSendResponse> r) override {
    answer_empty("enqueue_send", r);
  }
  void list_outbox(v1::ListOutboxRequest, Reply<v1::ListOutboxResponse>) override {
    record("list_outbox");  // the responder is dropped unanswered
  }
  void flush_outbox(v1::FlushOutboxRequest, Reply<v1::FlushOutboxResponse> r) override {
    answer_empty("flush_outbox", r);
  }
  void delete_outbox_message(v1::DeleteOutboxMessageRequest, Reply<v1::DeleteOutboxMessageResponse> r) override {
    answer_empty("delete_outbox_message", r);
  }

 private:
  void record(std::string name) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(name));
  }
  template <typename Response>
  void answer_empty(std::string name, Responder<Response>& respond) {
    record(std::move(name));
    respond.reply(Response());
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  wrenbox_core::ThreadPool pool_{"stub", 1};
};

struct RawReply {
  grpc::Status status;
  std::optional<std::string> body;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int port = 0;
    {
      wrenbox_core::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::listen(socket.get(), SOMAXCONN), 0);
      ASSERT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
      port = ntohs(address.sin_port);
      auto started = wrenbox_server::Http2Server::start(service_, std::move(socket));
      ASSERT_TRUE(started);
      http2_server_ = std::move(*started);
    }
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    channel_ =
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), arguments);
  }
  void TearDown() override {
    channel_.reset();
    if (http2_server_) http2_server_->stop();
  }

  // Sends the given messages as the request body (any number, any bytes) and reads the
  // answer.
  RawReply call(const std::string& path, const std::vector<std::string>& messages,
                std::optional<grpc_compression_algorithm> compression = std::nullopt) {
    grpc::GenericStub stub(channel_);
    grpc::CompletionQueue queue;
    grpc::ClientContext context;
    if (compression) context.set_compression_algorithm(*compression);
    auto stream = stub.PrepareCall(&context, path, &queue);
    auto step = [&queue] {
      void* tag = nullptr;
      bool ok = false;
      EXPECT_TRUE(queue.Next(&tag, &ok));
      return ok;
    };
    stream->StartCall(nullptr);
    step();
    for (const auto& message : messages) {
      grpc::Slice slice(message);
      grpc::ByteBuffer buffer(&slice, 1);
      stream->Write(buffer, nullptr);
      if (!step()) break;
    }
    stream->WritesDone(nullptr);
    step();
    RawReply reply;
    grpc::ByteBuffer response;
    stream->Read(&response, nullptr);
    if (step()) {
      std::vector<grpc::Slice> slices;
      EXPECT_TRUE(response.Dump(&slices).ok());
      reply.body.emplace();
      for (const auto& s : slices) reply.body->append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    stream->Finish(&reply.status, nullptr);
    step();
    queue.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok)) {
    }
    return reply;
  }

  std::shared_ptr<StubService> service_ = std::make_shared<StubService>();
  std::unique_ptr<wrenbox_server::Http2Server> http2_server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(DispatchTest, MethodPathsReachTheirOperation) {
  RawReply reply = call("/wrenbox.v1.Wrenbox/Health", {""});
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  v1::HealthResponse health;
  ASSERT_TRUE(health.ParseFromString(*reply.body));
  EXPECT_EQ(health.status(), "ok");

  reply = call("/wrenbox.v1.Wrenbox/GetVersion", {""});
  ASSERT_TRUE(reply.status.ok());
  v1::GetVersionResponse version;
  ASSERT_TRUE(version.ParseFromString(*reply.body));
  EXPECT_EQ(version.version(), "stub");

  // An all-default response is still one frame, of length 0.
  reply = call("/wrenbox.v1.Wrenbox/GetDaemonSettings", {""});
  ASSERT_TRUE(reply.status.ok());
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(service_->calls(), (std::vector<std::string>{"health", "get_version", "get_daemon_settings"}));
}

TEST_F(DispatchTest, AllTwentyOnePathsAreRouted) {
  const char* methods[] = {"Health",
                           "GetVersion",
                           "GetDaemonSettings",
                           "UpdateDaemonSettings",
                           "Sync",
                           "ListAccounts",
                           "ListMailboxes",
                           "ListMessages",
                           "ListThreads",
                           "GetThread",
                           "GetMessage",
                           "SetFlags",
                           "CopyMessage",
                           "MoveMessage",
                           "DeleteMessage",
                           "ListPendingOperations",
                           "RetryPendingOperation",
                           "EnqueueSend",
                           "ListOutbox",
                           "FlushOutbox",
                           "DeleteOutboxMessage"};
  for (const char* method : methods) {
    RawReply reply = call(std::string("/wrenbox.v1.Wrenbox/") + method, {""});
    EXPECT_NE(reply.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << method;
  }
  EXPECT_EQ(service_->calls().size(), 21u);
}

TEST_F(DispatchTest, UnknownPathsAreUnimplementedWithoutMessage) {
  for (const char* path : {"/wrenbox.v1.Wrenbox/health", "/wrenbox.v1.Wrenbox/Health/", "/wrenbox.v1.Wrenbox/",
                           "/other.v1.Service/Health", "/wrenbox.v1.Wrenbox/%48ealth"}) {
    RawReply reply = call(path, {""});
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
    EXPECT_EQ(reply.status.error_message(), "") << path;
    EXPECT_FALSE(reply.body) << path;
  }
  EXPECT_TRUE(service_->calls().empty());
}

TEST_F(DispatchTest, QueryStringIsNotPartOfThePath) {
  EXPECT_EQ(wrenbox_server::method_path("/wrenbox.v1.Wrenbox/Health?probe=1"), "/wrenbox.v1.Wrenbox/Health");
  EXPECT_EQ(wrenbox_server::method_path(""), "/");
  EXPECT_EQ(wrenbox_server::method_path("?x"), "/");
  RawReply reply = call("/wrenbox.v1.Wrenbox/Health?probe=1", {""});
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(service_->calls(), std::vector<std::string>{"health"});
}

TEST_F(DispatchTest, EmptyBodyIsAMissingRequest) {
  for (const char* method : {"Health", "GetVersion", "GetDaemonSettings", "ListAccounts"}) {
    RawReply reply = call(std::string("/wrenbox.v1.Wrenbox/") + method, {});
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL) << method;
    EXPECT_EQ(reply.status.error_message(), "Missing request message.") << method;
  }
  EXPECT_TRUE(service_->calls().empty());
}

TEST_F(DispatchTest, RequestSizeLimit) {
  // A HealthRequest made of one unknown length-delimited field: key, 4-byte length, data.
  auto request_of_size = [](std::size_t total) {
    const std::size_t data = total - 5;
    std::string message = "\x12";
    std::size_t v = data;
    for (int i = 0; i < 4; ++i, v >>= 7) message += static_cast<char>((v & 0x7f) | (i < 3 ? 0x80 : 0));
    message.append(data, 'x');
    return message;
  };
  RawReply at_limit = call("/wrenbox.v1.Wrenbox/Health", {request_of_size(4194304)});
  EXPECT_TRUE(at_limit.status.ok()) << at_limit.status.error_message();

  RawReply over = call("/wrenbox.v1.Wrenbox/Health", {request_of_size(4194305)});
  EXPECT_EQ(over.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(over.status.error_message(),
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
  EXPECT_EQ(service_->calls(), std::vector<std::string>{"health"});
}

TEST_F(DispatchTest, UndecodableRequestsNeverReachTheOperation) {
  RawReply reply = call("/wrenbox.v1.Wrenbox/Sync", {std::string("\x0a\x01\xff", 3)});
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(reply.status.error_message(),
            "failed to decode Protobuf message: SyncRequest.account_id: invalid string value: data is not UTF-8 "
            "encoded");

  reply = call("/wrenbox.v1.Wrenbox/Sync", {std::string("\x0a\x05"
                                                        "ab",
                                                        4)});
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(reply.status.error_message().starts_with("failed to decode Protobuf message: "));

  // A later message must decode too, though only the first is used.
  reply = call("/wrenbox.v1.Wrenbox/Sync", {"\x0a\x02"
                                            "ab",
                                            std::string("\x0a\x01\xff", 3)});
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(service_->calls().empty());
}

TEST_F(DispatchTest, TwoMessagesAreAnsweredFromTheFirst) {
  RawReply reply = call("/wrenbox.v1.Wrenbox/Sync", {"\x0a\x02"
                                                     "ab",
                                                     "\x0a\x04"
                                                     "abcd"});
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  v1::SyncResponse response;
  ASSERT_TRUE(response.ParseFromString(*reply.body));
  EXPECT_EQ(response.accounts_synced(), 2u);
}

TEST_F(DispatchTest, OperationStatusesPassThrough) {
  RawReply reply = call("/wrenbox.v1.Wrenbox/DeleteMessage", {""});
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(reply.status.error_message(), "");
  EXPECT_FALSE(reply.body);

  // An operation that drops its responder still ends the call.
  reply = call("/wrenbox.v1.Wrenbox/ListOutbox", {""});
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(reply.status.error_message(), "The request was dropped");
}

TEST_F(DispatchTest, CompressedRequestsAreRefused) {
  // Refused by the server before the operation is called.
  RawReply reply = call("/wrenbox.v1.Wrenbox/Health", {"\x12\x03xyz"}, GRPC_COMPRESS_GZIP);
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(service_->calls().empty());
}

}  // namespace
