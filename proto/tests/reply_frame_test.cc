// The bytes of a reply as the server sends them: gRPC's length prefix and an encoding that
// decodes to the response, with the response's large fields taken over rather than copied.
#include "wrenbox_server/reply_frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "wrenbox/v1/wrenbox.pb.h"

namespace wrenbox_server {
namespace {

namespace v1 = wrenbox::v1;

constexpr std::size_t kLarge = 3 * ReplyFrame::kTakenFieldBytes;

// Reads the whole frame out in reads of `chunk` bytes.
std::string read_all(ReplyFrame& frame, std::size_t chunk) {
  std::string bytes;
  std::string buffer(chunk, '\0');
  while (!frame.read_out()) {
    const std::size_t given = frame.read(reinterpret_cast<uint8_t*>(buffer.data()), chunk);
    if (given == 0) break;
    bytes.append(buffer, 0, given);
  }
  return bytes;
}

std::unique_ptr<google::protobuf::Message> small_reply() {
  auto reply = std::make_unique<v1::GetMessageResponse>();
  reply->mutable_summary()->set_subject("Short");
  reply->set_raw("Subject: Short\r\n\r\nHello\r\n");
  reply->set_body_text("Hello\n");
  return reply;
}

std::unique_ptr<google::protobuf::Message> large_message_reply() {
  auto reply = std::make_unique<v1::GetMessageResponse>();
  reply->mutable_summary()->set_subject("Long");
  reply->mutable_summary()->add_references("<a@example.org>");
  reply->set_raw(std::string(kLarge, 'r'));
  reply->set_body_text(std::string(kLarge + 1, 't'));
  reply->set_headers_json(R"([["Subject","Long"]])");
  reply->set_body_html(std::string(kLarge + 2, 'h'));
  return reply;
}

// Large text, but inside a nested record: encoded with the rest.
std::unique_ptr<google::protobuf::Message> nested_large_reply() {
  auto reply = std::make_unique<v1::ListMessagesResponse>();
  reply->add_messages()->set_subject(std::string(kLarge, 's'));
  reply->add_messages()->set_subject("Second");
  return reply;
}

TEST(ReplyFrameTest, AFrameDecodesToItsResponseAndTakesOnlyLargeTopLevelFields) {
  struct Case {
    const char* name;
    std::unique_ptr<google::protobuf::Message> (*make)();
    std::size_t taken;  // the bytes of the fields taken over
  };
  const Case cases[] = {
      {"small", small_reply, 0},
      {"large message", large_message_reply, 3 * kLarge + 3},
      {"large nested field", nested_large_reply, 0},
      {"empty", [] { return std::unique_ptr<google::protobuf::Message>(new v1::HealthResponse()); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = c.make();
    const std::string encoding = response->SerializeAsString();
    ReplyFrame frame(std::move(*response));
    ASSERT_EQ(frame.size(), 5 + encoding.size());
    // Each taken field costs its key and a length of a few bytes.
    EXPECT_LE(frame.copied() + c.taken, frame.size());
    EXPECT_GE(frame.copied() + c.taken + 16, frame.size());

    const std::string bytes = read_all(frame, 7000);
    EXPECT_TRUE(frame.read_out());
    ASSERT_EQ(bytes.size(), frame.size());
    const std::size_t length = (std::size_t{static_cast<uint8_t>(bytes[1])} << 24) |
                               (std::size_t{static_cast<uint8_t>(bytes[2])} << 16) |
                               (std::size_t{static_cast<uint8_t>(bytes[3])} << 8) | static_cast<uint8_t>(bytes[4]);
    EXPECT_EQ(bytes[0], 0) << "not compressed";
    EXPECT_EQ(length, encoding.size());
    auto decoded = c.make();
    decoded->Clear();
    ASSERT_TRUE(decoded->ParseFromString(bytes.substr(5)));
    EXPECT_EQ(decoded->SerializeAsString(), encoding) << "decodes to the response";
  }
}

TEST(ReplyFrameTest, ReadsOfAnySizeGiveTheSameBytes) {
  auto whole = large_message_reply();
  ReplyFrame one(std::move(*whole));
  const std::string expected = read_all(one, one.size());
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{16384}, std::size_t{kLarge + 7}}) {
    SCOPED_TRACE(chunk);
    auto response = large_message_reply();
    ReplyFrame frame(std::move(*response));
    EXPECT_EQ(read_all(frame, chunk), expected);
    uint8_t byte = 0;
    EXPECT_EQ(frame.read(&byte, 1), 0u) << "nothing after the end";
  }
}

}  // namespace
}  // namespace wrenbox_server
