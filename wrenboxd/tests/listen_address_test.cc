#include "listen_address.h"

#include <gtest/gtest.h>

#include "support/daemon_process.h"

namespace wrenboxd {
namespace {

TEST(ListenAddressTest, NumericSocketAddresses) {
  const std::pair<const char*, const char*> valid[] = {
      {"127.0.0.1:4477", "127.0.0.1:4477"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:4477", "[::1]:4477"},
      {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
      {"[::ffff:127.0.0.1]:1", "[::ffff:127.0.0.1]:1"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
  };
  for (const auto& [text, shown] : valid) {
    auto address = parse_listen_address(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(address->text(), shown);
  }
  for (const char* text : {"localhost:4477", "127.0.0.1", "", " 127.0.0.1:4477", "127.0.0.1:4477 ", "127.0.0.1:65536",
                           "127.0.0.1:-1", "127.0.0.1:+80", "::1:4477", "[::1]", "[::1]4477", "[127.0.0.1]:80",
                           "1.2.3:80", "127.0.0.01:80", "127.0.0.1:"}) {
    auto address = parse_listen_address(text);
    ASSERT_FALSE(address) << text;
    EXPECT_EQ(address.error().chain(), (std::vector<std::string>{"Invalid listen address `" + std::string(text) + "`",
                                                                 "invalid socket address syntax"}));
  }
}

TEST(ListenAddressTest, AnAddressInUseIsReportedWithTheSystemsReason) {
  std::optional<wrenbox_core::Result<wrenbox_core::UniqueFd>> listening;
  std::optional<ListenAddress> address;
  {
    testing::ListeningSocket busy;
    address = parse_listen_address(testing::loopback(busy.port())).value();
    listening = listen_on(*address);
  }
  ASSERT_FALSE(*listening);
  EXPECT_EQ(listening->error().chain(), (std::vector<std::string>{"transport error", "Address already in use"}));
  EXPECT_TRUE(listen_on(*address));
}

}  // namespace
}  // namespace wrenboxd
