// The start-up health probe against a FAKE daemon (scripted Health replies), a port with
// nobody behind it, and a silent peer that accepts TCP but never speaks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fake_daemon.h"
#include "wrenbox/v1/wrenbox.pb.h"
#include "wrenbox_core/files.h"
#include "wrenbox_desktop/daemon_channel.h"

namespace wrenbox_desktop_lib {
namespace {

using namespace std::chrono_literals;
using wrenbox_proto::testing::FakeDaemon;

// A loopback TCP socket that listens and never reads: the kernel completes connections,
// but no gRPC answer ever comes.
class SilentPeer {
 public:
  SilentPeer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  wrenbox_core::UniqueFd fd_;
  int port_ = 0;
};

TEST(DaemonHealthTest, HealthyOnlyWhenTheStatusIsExactlyOk) {
  FakeDaemon daemon;
  const std::vector<std::pair<std::string, bool>> cases = {{"ok", true}, {"OK", false}, {"ok ", false}, {"", false}};
  for (const auto& [status, healthy] : cases) {
    wrenbox::v1::HealthResponse response;
    response.set_status(status);
    daemon.reply("Health", response);
    // What the answer says is under test, not how fast it comes: a loaded machine can take
    // longer than the product's own probe limit to answer at all, which would read as a
    // daemon that is not healthy.
    EXPECT_EQ(daemon_healthy(daemon.endpoint(), 60s), healthy) << "\"" << status << "\"";
  }
  daemon.fail("Health", grpc::Status(grpc::StatusCode::INTERNAL, "broken"));
  EXPECT_FALSE(daemon_healthy(daemon.endpoint(), 500ms));
}

TEST(DaemonHealthTest, NobodyListening) {
  int port;
  {
    FakeDaemon gone;
    port = gone.port();
  }
  EXPECT_FALSE(daemon_healthy("http://127.0.0.1:" + std::to_string(port), 500ms));
}

TEST(DaemonHealthTest, ASilentPeerIsUnhealthyOnceTheLimitHasPassed) {
  SilentPeer peer;
  EXPECT_FALSE(daemon_healthy(peer.endpoint(), 300ms));
}

TEST(DaemonHealthTest, UnusableEndpoints) {
  EXPECT_FALSE(daemon_healthy("http://", 500ms));
  EXPECT_FALSE(daemon_healthy("https://127.0.0.1:1", 500ms));
}

}  // namespace
}  // namespace wrenbox_desktop_lib
