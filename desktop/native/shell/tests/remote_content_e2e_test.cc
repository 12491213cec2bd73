// An HTML mail tells no one that it was read: the real wrenbox-desktop, on a virtual X
// server and against the real daemon and Dovecot, shows mails whose images, style sheets
// and fonts live on a web server on loopback that notes every request. Nothing reaches
// that server while the mails are shown, neither for the newest mail that the window
// shows by itself nor for one opened by a click, until the reader asks for one mail's
// remote content; then that mail's content loads, and only for as long as it is shown.
// remote_content_e2e.js acts in the window and reports what the server had seen at
// each step. Nor does the mail's frame ever leave the mail for that server, by a refresh
// in its head, a link or a form, before or after the reader's choice
// (mail_frame_navigation_e2e.js).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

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

// The paths a tracking_html mail tagged `tag` loads once its reader asks for its remote
// content, sorted as the script reports them: everything it names but the nested frame's
// image, as nested frames stay off whatever the reader chose.
std::vector<std::string> remote_loads(const std::string& tag) {
  std::vector<std::string> paths;
  for (const char* name : {"before-head.gif", "css-background.gif", "import.css", "link.css", "pixel.gif", "srcset.gif",
                           "table-background.gif"})
    paths.push_back("/" + tag + "/" + name);
  return paths;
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

  const auto older_loads = remote_loads("older");
  const nlohmann::json given{
      {"server", web.base_url()}, {"log", (scratch / "requests.log").string()}, {"loads", older_loads}};
  const auto script = driver_script(scratch.path(), "window.__REMOTE__ = " + given.dump() + ";",
                                    "remote_content_e2e.js");
  auto output = run_driven_desktop(daemon, display.name(), script);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->exit_code, 0) << output->standard_error;
  const std::vector<std::string> expected{
      "newest shown by itself: Weekly digest, 0 requests, offer shown",
      "inline document without a policy: 0 requests, image refused",
      "opened by a click: Spring newsletter, 0 requests, offer shown",
      fmt::format("after the choice: {}", fmt::join(older_loads, " ")),
      "newest again: offer shown, 0 new requests",
      "older again: offer shown, 0 new requests",
  };
  EXPECT_EQ(lines_of(output->standard_output), expected) << output->standard_error;

  // The server's own list agrees, once the program has ended: the older mail's content
  // alone, and nothing of the newest.
  for (const auto& path : web.paths()) EXPECT_NE(std::ranges::find(older_loads, path), older_loads.end()) << path;
}

// A mail that tries to take its frame to the web server: a refresh in its head, links
// into the frame, a new window and the whole window, a form; and one image, so that the
// reader is offered its remote content.
std::string leaving_html(const std::string& base) {
  return "<html><head><meta http-equiv=\"refresh\" content=\"0;url=" + base + "/refresh/page\"></head><body>\r\n"
         "<p id=\"leave\">This mail would rather be elsewhere.</p>\r\n"
         "<img src=\"" + base + "/images/pixel.gif\" alt=\"\">\r\n"
         "<a href=\"" + base + "/link/frame\">here</a>\r\n"
         "<a href=\"" + base + "/link/new-window\" target=\"_blank\">new window</a>\r\n"
         "<a href=\"" + base + "/link/whole-window\" target=\"_top\">whole window</a>\r\n"
         "<form action=\"" + base + "/form/sent\" method=\"get\"><input name=\"q\" value=\"1\"></form>\r\n"
         "</body></html>";
}

TEST(DesktopRemoteContent, TheMailFrameNeverLeavesTheMail) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  wrenbox_core::testing::TempDir scratch;
  CountingHttpServer web(scratch / "requests.log");
  ASSERT_NE(web.port(), 0);
  wrenbox_core::testing::append_message(
      "INBOX", newsletter("Elsewhere", "Fri, 5 Apr 2024 09:30:00 +0000", "elsewhere@example.org",
                          leaving_html(web.base_url()), "This mail would rather be elsewhere."));
  RealMailDaemon daemon;
  ASSERT_TRUE(daemon.serving()) << daemon.process().standard_error();
  ASSERT_EQ(daemon.sync_everything(), "") << daemon.process().standard_error();

  const nlohmann::json given{{"server", web.base_url()}, {"log", (scratch / "requests.log").string()}};
  const auto script = driver_script(scratch.path(), "window.__REMOTE__ = " + given.dump() + ";",
                                    "mail_frame_navigation_e2e.js");
  auto output = run_driven_desktop(daemon, display.name(), script);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->exit_code, 0) << output->standard_error;
  const std::vector<std::string> expected{
      "shown: frame on about:srcdoc, 0 navigations reached the server",
      "links and form tried: frame on about:srcdoc, 0 navigations reached the server",
      "after the choice: frame on blob:, 0 navigations reached the server",
      "links and form tried: frame on blob:, 0 navigations reached the server",
  };
  EXPECT_EQ(lines_of(output->standard_output), expected) << output->standard_error;

  // The server's own list, once the program has ended: the page's markers and, after the
  // choice, the mail's image; never a page for the frame.
  bool image_loaded = false;
  for (const auto& path : web.paths()) {
    image_loaded = image_loaded || path == "/images/pixel.gif";
    EXPECT_TRUE(path.starts_with("/marker/") || path == "/images/pixel.gif") << path;
  }
  EXPECT_TRUE(image_loaded) << "the chosen remote content never loaded";
}

}  // namespace
}  // namespace wrenbox_desktop_lib
