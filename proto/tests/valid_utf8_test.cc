// What the daemon serves is valid UTF-8 in every string field, whatever a mail server sent:
// the repair of responses as they are answered.
#include "wrenbox_server/valid_utf8.h"

#include <gtest/gtest.h>

#include "wrenbox/v1/wrenbox.pb.h"
#include "wrenbox_server/wrenbox.h"

namespace wrenbox_server {
namespace {

// Stands in for the server (a fake: these calls have no connection): keeps the response a
// call was answered with.
template <typename Response>
class KeptCompletion final : public CallCompletion {
 public:
  void finish(google::protobuf::Message&& response) override { kept = std::move(dynamic_cast<Response&>(response)); }
  void finish(grpc::Status) override {}
  Response kept;
};

TEST(ValidUtf8Test, InvalidStringsAreRepairedInNestedAndRepeatedFieldsAndBytesAreKept) {
  wrenbox::v1::GetMessageResponse response;
  response.mutable_summary()->set_subject("Caf\xe9");
  response.mutable_summary()->add_references("<ok@example.org>");
  response.mutable_summary()->add_references("<bad\xff@example.org>");
  response.set_raw("raw \xe9 bytes");
  response.set_body_text("fine \u00e9");
  ASSERT_TRUE(has_invalid_utf8(response));

  KeptCompletion<wrenbox::v1::GetMessageResponse> completion;
  Responder<wrenbox::v1::GetMessageResponse>(&completion).reply(std::move(response));
  const auto& served = completion.kept;
  EXPECT_EQ(served.summary().subject(), "Caf\uFFFD");
  EXPECT_EQ(served.summary().references(0), "<ok@example.org>");
  EXPECT_EQ(served.summary().references(1), "<bad\uFFFD@example.org>");
  EXPECT_EQ(served.raw(), "raw \xe9 bytes");
  EXPECT_EQ(served.body_text(), "fine \u00e9");
  EXPECT_FALSE(has_invalid_utf8(served));
}

TEST(ValidUtf8Test, AValidResponseIsServedAsItIs) {
  wrenbox::v1::ListMailboxesResponse response;
  response.add_mailboxes()->set_path("Entw\u00fcrfe");
  const std::string encoding = response.SerializeAsString();
  EXPECT_FALSE(has_invalid_utf8(response));

  KeptCompletion<wrenbox::v1::ListMailboxesResponse> completion;
  Responder<wrenbox::v1::ListMailboxesResponse>(&completion).reply(std::move(response));
  EXPECT_EQ(completion.kept.SerializeAsString(), encoding);
}

}  // namespace
}  // namespace wrenbox_server
