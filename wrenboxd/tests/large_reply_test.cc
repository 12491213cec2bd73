// What the daemon holds for the reply of a large message: the message's bytes once. A
// GetMessage reply carries the raw bytes, the text and the HTML, tens of MiB for a large
// mail; the server sends them as the operation's response carried them, and copies only
// the rest (the summary, the headers), so that a reply is never held twice, as a response
// and as the bytes that go out, while many clients read. The service and server run in
// the test's process (InProcessDaemon), whose count of copied reply bytes is read; the
// client is a bare HTTP/2 client over loopback, which gets the reply's bytes as sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/in_process_daemon.h"
#include "support/mail_daemon.h"
#include "support/raw_http2_client.h"

namespace wrenboxd {
namespace {

namespace v1 = wrenbox::v1;
namespace mail = wrenbox_core::mail_store;
using testing::InProcessDaemon;
using testing::RawHttp2Client;

constexpr std::size_t kMessageBytes = 2 * 1024 * 1024;
// The summary and the headers of the reply, with room to spare: far below the message.
constexpr std::size_t kSmallPartBytes = 16 * 1024;

struct StoredMessage {
  std::string raw;
  std::string text;
};

// A single-part HTML message of about `size` bytes in the seeded INBOX, with its stored
// text: a reply to GetMessage then carries three large fields.
StoredMessage store_html_message(mail::MailStore& store, std::string_view envelope_hash, std::size_t size) {
  StoredMessage stored;
  std::string html = "<html><body>\r\n";
  for (int i = 0; html.size() < size; ++i) {
    html += "<p>Line " + std::to_string(i) + " of a long message.</p>\r\n";
    stored.text += "Line " + std::to_string(i) + " of a long message.\n";
  }
  html += "</body></html>\r\n";
  stored.raw = testing::large_message_head(envelope_hash, "text/html; charset=utf-8") + html;
  testing::store_large_message_raw(store, envelope_hash, stored.raw, stored.text);
  return stored;
}

TEST(LargeReplyTest, ALargeMessagesReplyHoldsItsBytesOnce) {
  InProcessDaemon daemon;
  const StoredMessage stored = store_html_message(daemon.store(), testing::kLargeMessage, kMessageBytes);

  RawHttp2Client client(daemon.address());
  const auto answer = client.call("GetMessage", testing::framed_get_message(testing::kLargeMessage));
  ASSERT_TRUE(answer.ended) << "the call was not answered";
  ASSERT_EQ(answer.status(), 0) << answer.message();
  ASSERT_GT(answer.body.size(), 5u);
  v1::GetMessageResponse reply;
  ASSERT_TRUE(reply.ParseFromString(answer.body.substr(5))) << "the reply does not decode";
  EXPECT_EQ(reply.raw(), stored.raw);
  EXPECT_EQ(reply.body_text(), stored.text);
  EXPECT_TRUE(reply.body_html().starts_with("<html><body>\n<p>Line 0 of a long message.</p>\n"));
  EXPECT_GT(reply.body_html().size(), kMessageBytes * 9 / 10);
  EXPECT_EQ(reply.summary().subject(), "Large");
  EXPECT_EQ(reply.headers_json(), R"([["Subject","Large"]])");

  const auto counts = daemon.server().reply_counts();
  EXPECT_EQ(counts.replies, 1u);
  EXPECT_EQ(counts.bytes, answer.body.size());
  EXPECT_LT(counts.copied, kSmallPartBytes) << "of a reply of " << counts.bytes << " bytes";
}

}  // namespace
}  // namespace wrenboxd
