/*
 * Checks how `resolve_endpoint` arrives at the daemon's URL: from the given endpoint, else from
 * the accounts file's listen address, else from a default. It runs inside the test process, so the
 * fixture redirects HOME and XDG_CONFIG_HOME to a temporary directory before each test body. Tests
 * that need an accounts file write it before resolving.
 */
#include "endpoint.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace wrenboxctl {
namespace {

using wrenbox_core::testing::ScopedEnv;
using wrenbox_core::testing::TempDir;

// A user whose accounts file lives in a temporary directory.
class Endpoint : public ::testing::Test {
 protected:
  // The config directory is only named here; `write_accounts` creates it, so a test that skips
  // that call starts without a file.
  Endpoint() : home_("HOME", dir_.path().string()), config_("XDG_CONFIG_HOME", (dir_ / "config").string()) {}

  void write_accounts(const std::string& text) {
    std::filesystem::create_directories(dir_ / "config" / "wrenbox");
    wrenbox_core::testing::write_file(dir_ / "config" / "wrenbox" / "accounts.toml", text);
  }

  // Declared first because both environment overrides take their values from it.
  TempDir dir_;
  ScopedEnv home_, config_;
};

struct GivenCase {
  const char* given;
  const char* url;
};

class GivenEndpoint : public Endpoint, public ::testing::WithParamInterface<GivenCase> {};

// The scheme test is exact and case-sensitive; a given endpoint never reads the file.
TEST_P(GivenEndpoint, GetsHttpWhenItHasNoScheme) {
  // Deliberately unparsable: if the file were read, resolving would fail.
  write_accounts("not toml [");
  auto url = resolve_endpoint(std::string(GetParam().given));
  ASSERT_TRUE(url) << url.error().chain_text();
  EXPECT_EQ(*url, GetParam().url);
}

INSTANTIATE_TEST_SUITE_P(Schemes, GivenEndpoint,
                         ::testing::Values(GivenCase{"127.0.0.1:9000", "http://127.0.0.1:9000"},
                                           GivenCase{"http://[::1]:4477", "http://[::1]:4477"},
                                           GivenCase{"https://mail.example:443", "https://mail.example:443"},
                                           GivenCase{"HTTP://x:1", "http://HTTP://x:1"},
                                           GivenCase{"unix:/run/wrenbox.sock", "http://unix:/run/wrenbox.sock"},
                                           GivenCase{"", "http://"}));

TEST_F(Endpoint, WithoutFileUsesTheDefaultListenAddress) {
  auto url = resolve_endpoint(std::nullopt);
  ASSERT_TRUE(url) << url.error().chain_text();
  EXPECT_EQ(*url, "http://127.0.0.1:4477");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config" / "wrenbox"));  // nothing created
}

TEST_F(Endpoint, UsesTheStoredListenAddressUnchanged) {
  // The wildcard address is kept as it is, not turned into a loopback address.
  write_accounts("[daemon]\nlisten_addr = \"0.0.0.0:5000\"\n");
  EXPECT_EQ(resolve_endpoint(std::nullopt).value(), "http://0.0.0.0:5000");
}

TEST_F(Endpoint, BrokenFileFailsOnlyWithoutAGivenEndpoint) {
  // This file is valid TOML with a value out of range, while the later one is a syntax error. Both
  // block resolving, although neither fault concerns the listen address.
  write_accounts("[daemon]\nsync_interval = \"0s\"\n");
  auto url = resolve_endpoint(std::nullopt);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().chain_text(), "Inbox fetch interval must be at least 1 second");
  write_accounts("[daemon");
  url = resolve_endpoint(std::nullopt);
  ASSERT_FALSE(url);
  EXPECT_TRUE(url.error().message().starts_with("Parsing ")) << url.error().chain_text();
}

}  // namespace
}  // namespace wrenboxctl
