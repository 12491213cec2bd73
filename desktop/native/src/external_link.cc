#include "wrenbox_desktop/external_link.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include "wrenbox_core/process.h"
#include "wrenbox_core/text.h"

namespace wrenbox_desktop_lib {
namespace {

constexpr size_t kMaxUrlBytes = 4096;

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// White space and control characters could smuggle a second word or a hidden part past
// the opener; bytes that are not UTF-8 are refused with them.
bool has_unsupported_characters(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const auto decoded = wrenbox_core::decode_utf8(text.substr(at));
    if (!decoded || wrenbox_core::is_white_space(decoded->code_point) || is_control(decoded->code_point)) return true;
    at += decoded->length;
  }
  return false;
}

// "exit status: 3", or "signal: 9" for a child a signal ended.
std::string exit_status_text(const wrenbox_core::ExitStatus& status) {
  if (status.exit_code) return "exit status: " + std::to_string(*status.exit_code);
  if (status.signal_number) return "signal: " + std::to_string(*status.signal_number);
  return "unknown status";
}

}  // namespace

std::expected<std::string, std::string> validate_external_url(std::string_view text) {
  const auto url = wrenbox_core::trim_white_space(text);
  if (url.empty()) return std::unexpected("Link URL is empty");
  if (url.size() > kMaxUrlBytes) return std::unexpected("Link URL is too long");
  if (has_unsupported_characters(url)) return std::unexpected("Link URL contains unsupported characters");
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::unexpected("Link URL must be absolute");
  const auto scheme = url.substr(0, colon);
  if (!wrenbox_core::ascii_iequals(scheme, "http") && !wrenbox_core::ascii_iequals(scheme, "https")) {
    return std::unexpected("Only http and https links can be opened");
  }
  const auto lowered = wrenbox_core::ascii_lower(url);
  if (!lowered.starts_with("http://") && !lowered.starts_with("https://")) {
    return std::unexpected("Link URL must include a host");
  }
  return std::string(url);
}

std::string external_url_log_label(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return "(invalid URL)";
  const auto rest = url.substr(separator + 3);
  const auto host = rest.substr(0, rest.find_first_of("/?#"));
  return std::string(url.substr(0, separator)) + "://" + (host.empty() ? "(missing host)" : std::string(host));
}

void report_to_standard_error(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::expected<void, std::string> spawn_external_open(const std::vector<std::string>& command, std::string label,
                                                     OpenerReport report) {
  auto child = wrenbox_core::ChildProcess::spawn(command);
  if (!child) return std::unexpected("Failed to open link: " + child.error().message());
  // The browser may take its time; the command has already answered. The thread owns the
  // child and reaps it, reporting only an unsuccessful end.
  auto wait_and_report = [child = std::move(*child), label = std::move(label), report = std::move(report)]() mutable {
    auto status = child.wait();
    if (!status || status->succeeded()) return;
    report("[wrenbox] External link opener exited with " + exit_status_text(*status) + ": " + label);
  };
  try {
    std::thread(std::move(wait_and_report)).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child handle, destroyed with the unstarted function, reaps
    // the opener here instead. The link has been opened either way.
  }
  return {};
}

std::expected<void, std::string> open_url_with_system(const std::string& url) {
  return spawn_external_open({"xdg-open", url}, external_url_log_label(url));
}

std::expected<void, std::string> open_external_url(std::string_view url) {
  auto validated = validate_external_url(url);
  if (!validated) return std::unexpected(validated.error());
  return open_url_with_system(*validated);
}

}  // namespace wrenbox_desktop_lib
