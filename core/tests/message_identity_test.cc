#include "wrenbox_core/mail_store/message_identity.h"

#include <gtest/gtest.h>

namespace wrenbox_core::mail_store {
namespace {

// The field is read from a whole message's header and from a server's HEADER.FIELDS
// answer alike, so both give one value for one message.
TEST(MessageIdentityTest, ReadsTheFirstMessageIdFieldOfAHeaderAsItsBytesAre) {
  struct Case {
    std::string header;
    std::optional<std::string> message_id;
  };
  const Case cases[] = {
      {"Subject: a\r\nMessage-ID: <a@example.org>\r\n\r\nbody", "<a@example.org>"},
      {"message-id:   <a@example.org>  \r\n\r\n", "<a@example.org>"},             // any case, trimmed
      {"Message-ID:\r\n <folded@example.org>\r\n\r\n", "<folded@example.org>"},  // unfolded
      {"Message-ID: <folded\r\n\t@example.org>\r\n\r\n", "<folded\t@example.org>"},
      {"Message-ID: <a@x>\nMessage-ID: <b@x>\n\n", "<a@x>"},                       // the first, bare LF
      {"Message-ID : <obsolete@example.org>\r\n\r\n", "<obsolete@example.org>"},
      {"Debris before the header\r\nMessage-ID: <odd@example.org>\r\n\r\n", "<odd@example.org>"},
      {"Subject: a\r\n\r\nMessage-ID: <in-the-body@example.org>\r\n", std::nullopt},
      {"Subject: a\r\n X-Message-ID: <continuation@example.org>\r\n\r\n", std::nullopt},
      {"X-Message-ID: <other@example.org>\r\n\r\n", std::nullopt},
      {"Message-ID:   \r\n\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(message_id_field(c.header), c.message_id) << c.header;
}

TEST(MessageIdentityTest, MessagesWithoutAMessageIdAreToldApartBySizeAndArrivalTime) {
  const MessageIdentity recorded{std::nullopt, 120, 1704189600};
  EXPECT_TRUE(same_message(recorded, {std::nullopt, 120, 1704189600}));
  EXPECT_FALSE(same_message(recorded, {std::nullopt, 121, 1704189600}));
  EXPECT_FALSE(same_message(recorded, {std::nullopt, 120, 1704189601}));
  EXPECT_FALSE(same_message(recorded, {"<a@example.org>", 120, 1704189600}));
  EXPECT_FALSE(same_message({"<a@example.org>", 120, 1}, {"<b@example.org>", 120, 1}));
  EXPECT_EQ(recorded_identity(std::nullopt, std::nullopt, 5), std::nullopt);
  EXPECT_EQ(recorded_identity(std::nullopt, 120, 1704189600), recorded);
}

}  // namespace
}  // namespace wrenbox_core::mail_store
