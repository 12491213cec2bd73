// An HTML mail tells no one that it was read: the real wrenbox-desktop, on a virtual X
// server and against the real daemon and Dovecot, shows mails whose images, style sheets
// and fonts live on a web server on loopback that notes every request. Nothing reaches
// that server while the mails are shown, neither for the newest mail that the window
// shows by itself nor for one opened by a click, until the reader asks for one mail's
// remote content; then that mail's content loads, and only for as long as it is shown.
// remote_content_e2e.js acts in the window and reports what the server had seen at
// each step.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "counting_http_server.h"
#include "desktop_driver.h"
#include "support/mail_servers.h"
#include "support/real_daemon.h"

namespace wrenbox_desktop_lib {
namespace {

using namespace testing;

// A newsletter that reaches for the web server in every way an HTML body can, each
// address under /<tag>/ so that the requests tell the mails apart.
std::string tracking_html(const std::string& base, const std::string& tag, const std::string& text) {
  const std::string at = base + "/" + tag;
  return "<img src=\"" + at + "/before-head.gif\" alt=\"\"><html><head>\r\n"
         "<link rel=\"stylesheet\" href=\"" + at + "/link.css\">\r\n"
         "<style>@import url(\"" + at + "/import.css\"); .tracked { background-image: url(\"" + at +
         "/css-background.gif\"); }</style>\r\n"
         "</head><body>\r\n"
         "<p class=\"tracked\">" + text + "</p>\r\n"
         "<img id=\"pixel\" src=\"" + at + "/pixel.gif\" alt=\"\">\r\n"
         "<img srcset=\"" + at + "/srcset.gif 1x\" alt=\"\">\r\n"
         "<table background=\"" + at + "/table-background.gif\"><tr><td>A table</td></tr></table>\r\n"
         "<iframe srcdoc=\"<img src='" + at + "/child-frame.gif'>\"></iframe>\r\n"
         "</body></html>";
}

std::string newsletter(const std::string& subject, const std::string& date, const std::string& id,
                       const std::string& html, const std::string& text) {
  return "From: Tracking Newsletter <news@example.org>\r\nTo: Wren Tester <wren@localhost>\r\nSubject: " + subject +
         "\r\nDate: " + date + "\r\nMessage-ID: <" + id +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"part\"\r\n\r\n"
         "--part\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text +
         "\r\n--part\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n--part--\r\n";
}

TEST(DesktopRemoteContent, NothingLoadsUntilTheReaderAsksForOneMessage) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  wrenbox_core::testing::TempDir scratch;
  CountingHttpServer web(scratch / "requests.log");
  ASSERT_NE(web.port(), 0);
  namespace mail = wrenbox_core::testing;
  mail::append_message("INBOX", newsletter("Spring newsletter", "Thu, 4 Apr 2024 18:00:00 +0000", "spring@example.org",
                                           tracking_html(web.base_url(), "older", "Spring is here."),
                                           "Spring is here."));
  mail::append_message("INBOX", newsletter("Weekly digest", "Fri, 5 Apr 2024 09:30:00 +0000", "weekly@example.org",
                                           tracking_html(web.base_url(), "newest", "This week's digest."),
                                           "This week's digest."));
  RealMailDaemon daemon;
  ASSERT_TRUE(daemon.serving()) << daemon.process().standard_error();
  ASSERT_EQ(daemon.sync_everything(), "") << daemon.process().standard_error();

  const nlohmann::json given{{"server", web.base_url()}, {"log", (scratch / "requests.log").string()}};
  const auto script = driver_script(scratch.path(), "window.__REMOTE__ = " + given.dump() + ";",
                                    "remote_content_e2e.js");
  auto output = run_driven_desktop(daemon, display.name(), script);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->exit_code, 0) << output->standard_error;
  const std::vector<std::string> expected{
      "newest shown by itself: Weekly digest, 0 requests, offer shown",
      "inline document without a policy: 0 requests, image refused",
      "opened by a click: Spring newsletter, 0 requests, offer shown",
      "after the choice: /older/before-head.gif /older/css-background.gif /older/import.css /older/link.css "
      "/older/pixel.gif /older/srcset.gif /older/table-background.gif",
      "newest again: offer shown, 0 new requests",
      "older again: offer shown, 0 new requests",
  };
  EXPECT_EQ(lines_of(output->standard_output), expected) << output->standard_error;

  // The server's own list agrees: the older mail's content alone, and nothing of the newest.
  for (const auto& path : web.paths()) EXPECT_TRUE(path.starts_with("/older/")) << path;
}

}  // namespace
}  // namespace wrenbox_desktop_lib
