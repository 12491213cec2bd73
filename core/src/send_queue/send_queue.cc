#include "wrenbox_core/send_queue/send_queue.h"

#include "wrenbox_core/send_queue/compose.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::send_queue {
namespace {

// The From text: the given one, else the account's identity. An identity that is a bare
// address (as given, or as the sender) carries the account's display name, so that the
// recipient sees who wrote.
std::string sender(const account_store::AccountConfig& account, const std::optional<std::string>& from) {
  const std::string text = from.value_or(account.identity);
  const auto identity = trim_white_space(account.identity);
  const bool bare_identity = !identity.empty() && identity.find('<') == std::string_view::npos &&
                             ascii_iequals(trim_white_space(text), identity);
  if (!bare_identity || !account.display_name || is_blank(*account.display_name)) return text;
  return mailbox_text(trim_white_space(*account.display_name), identity);
}

}  // namespace

Result<std::string> SendQueue::enqueue_text(std::string_view account_id, const std::optional<std::string>& from,
                                            const std::vector<std::string>& to, std::string_view subject,
                                            std::string_view body, const std::optional<std::string>& in_reply_to,
                                            const std::vector<std::string>& references) const {
  if (to.empty()) return fail("At least one recipient is required");
  auto account = account_store_.account(account_id);
  if (!account) return fail(std::move(account.error()));
  TextMessage message{
      .from = sender(*account, from),
      .to = to,
      .subject = std::string(subject),
      .body = std::string(body),
      .in_reply_to = in_reply_to,
      .references = references,
  };
  return store_.enqueue_raw_message(account_id, build_text_message(message));
}

}  // namespace wrenbox_core::send_queue
