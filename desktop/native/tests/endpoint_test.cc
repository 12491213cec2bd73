// The endpoint rule (environment to URL) and its translation into a gRPC target.
#include "wrenbox_desktop/endpoint.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace wrenbox_desktop_lib {
namespace {

struct EndpointCase {
  const char* name;
  std::optional<std::string> value;  // none: unset
  std::string expected;
};

// A user whose accounts file lives in a temporary directory.
class EndpointRule : public ::testing::Test {
 protected:
  void write_accounts(const std::string& text) {
    std::filesystem::create_directories(dir_.path() / "wrenbox");
    wrenbox_core::testing::write_file(dir_.path() / "wrenbox" / "accounts.toml", text);
  }

  wrenbox_core::testing::TempDir dir_;
  // Members are initialised in declaration order and this one calls dir_.path(), so dir_ has to
  // stay above it.
  wrenbox_core::testing::ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path().string()};
};

TEST_F(EndpointRule, RuleTable) {
  const std::vector<EndpointCase> cases = {
      {"unset and no accounts file", std::nullopt, "http://127.0.0.1:4477"},
      {"host and port without scheme", "127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http kept", "http://localhost:1", "http://localhost:1"},
      {"https kept unchanged", "https://example.org:4477", "https://example.org:4477"},
      {"capital scheme gets a second one", "HTTP://127.0.0.1:1", "http://HTTP://127.0.0.1:1"},
      {"empty", "", "http://"},
      {"white space not trimmed", " 127.0.0.1:1", "http:// 127.0.0.1:1"},
      {"short value", "h:1", "http://h:1"},
      {"not UTF-8 counts as unset", "127.0.0.1:\xff", "http://127.0.0.1:4477"},
  };
  for (const auto& c : cases) {
    // A null pointer means unset, whereas "" is a set but empty value and must not reach the
    // default.
    EXPECT_EQ(endpoint_from(c.value ? c.value->c_str() : nullptr), c.expected) << c.name;
    wrenbox_core::testing::ScopedEnv env("WRENBOXD_ENDPOINT", c.value);
    EXPECT_EQ(endpoint(), c.expected) << c.name << " (from the environment)";
  }
}

// Without WRENBOXD_ENDPOINT the daemon is where the accounts file says it listens, as for
// the control program; the variable still wins.
TEST_F(EndpointRule, WithoutTheVariableTheAccountsFileNamesTheDaemon) {
  write_accounts("[daemon]\nlisten_addr = \"127.0.0.1:5555\"\n");
  wrenbox_core::testing::ScopedEnv unset("WRENBOXD_ENDPOINT", std::nullopt);
  EXPECT_EQ(endpoint(), "http://127.0.0.1:5555");
  // An undecodable value counts as unset, so this falls through to the file's address.
  EXPECT_EQ(endpoint_from("127.0.0.1:\xff"), "http://127.0.0.1:5555");
  EXPECT_EQ(endpoint_from("127.0.0.1:9000"), "http://127.0.0.1:9000");

  // The unclosed table header is not valid TOML, so the lookup has to fail instead of using the
  // default address.
  write_accounts("[daemon");
  auto broken = endpoint();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Parsing " + (dir_.path() / "wrenbox" / "accounts.toml").string()))
      << broken.error();
  EXPECT_EQ(endpoint_from("http://127.0.0.1:9000"), "http://127.0.0.1:9000");  // the file is not read
}

struct TargetCase {
  std::string endpoint;
  std::optional<std::string> target;  // none: refused with the text below
  std::string error;
};

TEST(EndpointTest, GrpcTargetTable) {
  const std::vector<TargetCase> cases = {
      {"http://127.0.0.1:4477", "dns:///127.0.0.1:4477", ""},
      {"http://localhost:9000/", "dns:///localhost:9000", ""},
      {"http://daemon.example", "dns:///daemon.example:80", ""},
      {"http://[::1]:4477", "dns:///[::1]:4477", ""},
      {"http://127.0.0.1:4477/ignored?x#y", "dns:///127.0.0.1:4477", ""},
      {"http://", std::nullopt, "Invalid daemon endpoint http://: invalid URI"},
      {"http://:4477", std::nullopt, "Invalid daemon endpoint http://:4477: invalid URI"},
      {"http://host:", std::nullopt, "Invalid daemon endpoint http://host:: invalid URI"},
      {"http://host:65536", std::nullopt, "Invalid daemon endpoint http://host:65536: invalid URI"},
      {"http://host:12a", std::nullopt, "Invalid daemon endpoint http://host:12a: invalid URI"},
      {"http:// 127.0.0.1:1", std::nullopt, "Invalid daemon endpoint http:// 127.0.0.1:1: invalid URI"},
      {"http://user@host:1", std::nullopt, "Invalid daemon endpoint http://user@host:1: invalid URI"},
      {"http://[::1:4477", std::nullopt, "Invalid daemon endpoint http://[::1:4477: invalid URI"},
      {"http://HTTP://127.0.0.1:1", std::nullopt, "Invalid daemon endpoint http://HTTP://127.0.0.1:1: invalid URI"},
      {"https://127.0.0.1:4477", std::nullopt,
       "Invalid daemon endpoint https://127.0.0.1:4477: https is not supported: the daemon serves cleartext gRPC "
       "only, use an http:// endpoint"},
  };
  for (const auto& c : cases) {
    auto target = grpc_target(c.endpoint);
    if (c.target) {
      ASSERT_TRUE(target.has_value()) << c.endpoint << ": " << target.error();
      EXPECT_EQ(*target, *c.target) << c.endpoint;
    } else {
      ASSERT_FALSE(target.has_value()) << c.endpoint;
      EXPECT_EQ(target.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace wrenbox_desktop_lib
