// What the daemon serves is valid UTF-8 in every string field, whatever a mail server sent:
// the repair of responses before they go out.
#include "wrenbox_server/valid_utf8.h"

#include <gtest/gtest.h>

#include "wrenbox/v1/wrenbox.pb.h"

namespace wrenbox_server {
namespace {

TEST(ValidUtf8Test, InvalidStringsAreRepairedInNestedAndRepeatedFieldsAndBytesAreKept) {
  wrenbox::v1::GetMessageResponse response;
  response.mutable_summary()->set_subject("Caf\xe9");
  response.mutable_summary()->add_references("<ok@example.org>");
  response.mutable_summary()->add_references("<bad\xff@example.org>");
  response.set_raw("raw \xe9 bytes");
  response.set_body_text("fine \u00e9");

  ASSERT_TRUE(has_invalid_utf8(response));
  std::unique_ptr<google::protobuf::Message> repaired;
  const auto& served = dynamic_cast<const wrenbox::v1::GetMessageResponse&>(servable(response, repaired));
  EXPECT_EQ(served.summary().subject(), "Caf\uFFFD");
  EXPECT_EQ(served.summary().references(0), "<ok@example.org>");
  EXPECT_EQ(served.summary().references(1), "<bad\uFFFD@example.org>");
  EXPECT_EQ(served.raw(), "raw \xe9 bytes");
  EXPECT_EQ(served.body_text(), "fine \u00e9");
  EXPECT_FALSE(has_invalid_utf8(served));
  EXPECT_EQ(response.summary().subject(), "Caf\xe9") << "the original is left alone";
}

TEST(ValidUtf8Test, AValidResponseIsServedAsItIsWithoutACopy) {
  wrenbox::v1::ListMailboxesResponse response;
  response.add_mailboxes()->set_path("Entw\u00fcrfe");
  std::unique_ptr<google::protobuf::Message> repaired;
  EXPECT_EQ(&servable(response, repaired), &response);
  EXPECT_EQ(repaired, nullptr);
}

}  // namespace
}  // namespace wrenbox_server
