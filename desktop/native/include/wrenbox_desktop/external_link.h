#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Opening a link from a message in the user's browser, never inside the desktop window:
// only plain absolute http and https links, handed to `xdg-open` as its one argument with
// no shell in between. The command does not wait for the browser.
namespace wrenbox_desktop_lib {

// The trimmed link, or why it is refused ("Link URL is empty", "Link URL is too long"
// beyond 4096 bytes, "Link URL contains unsupported characters", "Link URL must be
// absolute", "Only http and https links can be opened", "Link URL must include a host").
std::expected<std::string, std::string> validate_external_url(std::string_view text);

// "<scheme>://<host>" for the standard-error line of a failed opener; "(missing host)" for
// an empty host, "(invalid URL)" without "://". Never shown to the front-end.
std::string external_url_log_label(std::string_view url);

// Receives the one line written when the opener exits unsuccessfully.
using OpenerReport = std::move_only_function<void(std::string line)>;

// Writes the line to standard error.
void report_to_standard_error(std::string line);

// Starts `command` (looked up on PATH, streams and environment inherited) and a detached
// thread that waits for it and reports an unsuccessful exit as "[wrenbox] External link
// opener exited with <status>: <label>". Fails with "Failed to open link: <reason>" when
// the program cannot be started.
std::expected<void, std::string> spawn_external_open(const std::vector<std::string>& command, std::string label,
                                                     OpenerReport report = report_to_standard_error);

// Opens a validated link with `xdg-open`.
std::expected<void, std::string> open_url_with_system(const std::string& url);

// The open_external_url command: validation, then the opener.
std::expected<void, std::string> open_external_url(std::string_view url);

}  // namespace wrenbox_desktop_lib
