#include "wrenbox_core/send_queue/send_queue.h"

#include <fmt/format.h>

#include "wrenbox_core/log.h"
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
  // A list of blank entries is no recipient either: queued, it would fail at every flush.
  if (!has_recipient(to)) return fail(Error("At least one recipient is required", Error::Kind::kInvalidInput));
  auto account = account_store_.account(account_id);
  if (!account) return fail(std::move(account.error()));
  // Refused now, naming the address, rather than queued to fail at every flush, or sent
  // from no address at all. (An empty sender is kept as given: the daemon never passes one.)
  for (const auto& entry : to)
    if (auto checked = check_recipient(entry); !checked) return fail(std::move(checked.error()));
  if (from && !from->empty())
    if (auto checked = check_sender(*from); !checked) return fail(std::move(checked.error()));
  TextMessage message{
      .from = sender(*account, from),
      .to = to,
      .subject = std::string(subject),
      .body = std::string(body),
      .in_reply_to = in_reply_to,
      .references = references,
  };
  const std::string composed = build_text_message(message);
  // Queued, it would fail at every flush: refused now, with nothing stored.
  if (auto header = overlong_header_line(composed))
    return fail(Error(
        fmt::format("The {} header has a line longer than 998 characters, which no mail server accepts", *header),
        Error::Kind::kInvalidInput));
  return store_.outbox().enqueue_raw_message(account_id, sender_of(*account), composed);
}

Status SendQueue::start() const {
  auto put_back = store_.outbox().put_back_interrupted_sends();
  if (!put_back) return fail(std::move(put_back.error()).context("Queueing interrupted sends again failed"));
  return record_unknown_senders();
}

// Rows an older version queued carry no sender: the accounts file of the first start
// after it is the one they were written under. An accounts file that cannot be read now
// leaves them as they are, for the next start; until then they go as their account sends.
Status SendQueue::record_unknown_senders() const {
  auto accounts = account_store_.accounts();
  if (!accounts) {
    logging::warn("outbox", "Senders of older queued messages not recorded: {}", accounts.error().chain_text());
    return {};
  }
  for (const auto& account : *accounts) {
    auto recorded = store_.outbox().record_unknown_senders(account.id, sender_of(account));
    if (!recorded) return fail(std::move(recorded.error()).context("Recording senders of older queued messages failed"));
    if (*recorded > 0)
      logging::info("outbox", "Recorded the sender of {} older queued message(s) account={}", *recorded, account.id);
  }
  return {};
}

Status SendQueue::remove_unsent(std::string_view outbox_id) const {
  auto removal = store_.outbox().remove_if_not_claimed(outbox_id);
  if (!removal) return fail(std::move(removal.error()));
  switch (*removal) {
    case mail_store::OutboxRemoval::removed:
      logging::info("outbox", "Removed unsent outgoing message id={}", outbox_id);
      return {};
    case mail_store::OutboxRemoval::not_found:
      return fail(Error(fmt::format("No outbox message with id `{}`", outbox_id), Error::Kind::kNotFound));
    case mail_store::OutboxRemoval::being_sent:
      return fail(Error(fmt::format("Outbox message `{}` is being sent; its outcome decides whether it can be removed",
                                    outbox_id),
                        Error::Kind::kWrongState));
    case mail_store::OutboxRemoval::already_sent:
      return fail(Error(fmt::format("Outbox message `{}` was already sent", outbox_id), Error::Kind::kWrongState));
  }
  return {};
}

}  // namespace wrenbox_core::send_queue
