#include "wrenbox_core/send_queue/compose.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "wrenbox_core/mail_store/threading.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::send_queue {
namespace {

constexpr std::string_view kCrlf = "\r\n";

// C0 controls, DEL and the C1 controls U+0080..U+009F (in UTF-8: C2 80 .. C2 9F).
bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<uint8_t>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

void append_header(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append(kCrlf);
}

std::string joined_recipients(const std::vector<std::string>& to) {
  std::string joined;
  for (size_t i = 0; i < to.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += sanitize_header(to[i]);
  }
  return joined;
}

}  // namespace

std::string sanitize_header(std::string_view value) {
  std::string sanitized(value);
  std::replace_if(
      sanitized.begin(), sanitized.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return sanitized;
}

std::optional<std::string> message_id_header_value(std::string_view text) {
  auto id = mail_store::normalize_message_id(text);
  if (!id || has_control_character(*id)) return std::nullopt;
  // Appended rather than `"<" + text`, which g++ 12 at -O3 misreads as an overlapping copy.
  std::string value = "<";
  value.append(sanitize_header(*id)).append(">");
  return value;
}

std::optional<std::string> references_header_value(const std::optional<std::string>& in_reply_to,
                                                   const std::vector<std::string>& references) {
  std::vector<std::string> ids;
  const auto add = [&ids](const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  for (const auto& reference : references) {
    if (auto id = message_id_header_value(reference)) add(*id);
  }
  if (in_reply_to) add(*in_reply_to);
  if (ids.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(ids, " "));
}

std::string rfc2822_utc_date(std::time_t when) {
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&when, &utc);
  return fmt::format("{}, {} {} {} {:02}:{:02}:{:02} +0000", kWeekdays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon],
                     utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string build_text_message(const TextMessage& message) {
  return build_text_message(message, new_uuid_v4(), std::time(nullptr));
}

std::string build_text_message(const TextMessage& message, std::string_view message_id_uuid, std::time_t date) {
  const auto in_reply_to = message.in_reply_to ? message_id_header_value(*message.in_reply_to) : std::nullopt;
  const auto references = references_header_value(in_reply_to, message.references);

  std::string out;
  out.reserve(message.body.size() + 512);
  append_header(out, "From", sanitize_header(message.from));
  append_header(out, "To", joined_recipients(message.to));
  append_header(out, "Subject", sanitize_header(message.subject));
  append_header(out, "Message-ID", fmt::format("<{}@{}>", message_id_uuid, kMessageIdDomain));
  if (in_reply_to) append_header(out, "In-Reply-To", *in_reply_to);
  if (references) append_header(out, "References", *references);
  append_header(out, "Date", rfc2822_utc_date(date));
  append_header(out, "MIME-Version", "1.0");
  append_header(out, "Content-Type", "text/plain; charset=utf-8");
  append_header(out, "Content-Transfer-Encoding", "8bit");
  out.append(kCrlf).append(message.body).append(kCrlf);
  return out;
}

}  // namespace wrenbox_core::send_queue
