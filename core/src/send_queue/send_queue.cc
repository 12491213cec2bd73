#include "wrenbox_core/send_queue/send_queue.h"

#include "wrenbox_core/send_queue/compose.h"

namespace wrenbox_core::send_queue {

Result<std::string> SendQueue::enqueue_text(std::string_view account_id, const std::optional<std::string>& from,
                                            const std::vector<std::string>& to, std::string_view subject,
                                            std::string_view body, const std::optional<std::string>& in_reply_to,
                                            const std::vector<std::string>& references) const {
  if (to.empty()) return fail("At least one recipient is required");
  auto account = account_store_.account(account_id);
  if (!account) return fail(std::move(account.error()));
  TextMessage message{
      .from = from.value_or(account->identity),
      .to = to,
      .subject = std::string(subject),
      .body = std::string(body),
      .in_reply_to = in_reply_to,
      .references = references,
  };
  return store_.enqueue_raw_message(account_id, build_text_message(message));
}

}  // namespace wrenbox_core::send_queue
