#include "listen_address.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    EXPECT_EQ(address.error().chain(),
              (std::vector<std::string>{"Invalid listen address `" + std::string(text) + "`",
                                        "invalid socket address syntax"}));
  }
}

TEST(ListenAddressTest, AnAddressInUseIsReportedWithTheSystemsReason) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof in;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), length), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
  auto address = parse_listen_address("127.0.0.1:" + std::to_string(ntohs(in.sin_port)));
  ASSERT_TRUE(address);
  auto bindable = check_bindable(*address);
  ::close(fd);
  ASSERT_FALSE(bindable);
  EXPECT_EQ(bindable.error().chain(), (std::vector<std::string>{"transport error", "Address already in use"}));
  EXPECT_TRUE(check_bindable(*address));
}

}  // namespace
}  // namespace wrenboxd
