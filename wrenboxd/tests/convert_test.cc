#include "convert.h"

#include <gtest/gtest.h>

namespace wrenboxd {
namespace {

namespace store = wrenbox_core::account_store;

TEST(ConvertTest, AccountCarriesOnlyItsIdentity) {
  store::AccountConfig config = store::AccountConfig::new_imap_smtp(
      "work", "Ann <ann@example.org>", "mail.example.org", "ann", store::PasswordSource::raw("hunter2"));
  wrenbox::v1::Account record = account(config);
  EXPECT_EQ(record.id(), "work");
  EXPECT_EQ(record.display_name(), "");
  EXPECT_EQ(record.identity(), "Ann <ann@example.org>");
  const std::string wire = record.SerializeAsString();
  EXPECT_EQ(wire, std::string("\x0a\x04work\x1a\x15") + "Ann <ann@example.org>");
  EXPECT_EQ(wire.find("hunter2"), std::string::npos);

  config.display_name = "Work";
  EXPECT_EQ(account(config).display_name(), "Work");
}

}  // namespace
}  // namespace wrenboxd
