// Conversation reads: thread summaries of a listing, and the messages of one thread.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "read_queries.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/mail_store/overlay.h"

namespace wrenbox_core::mail_store {
namespace {

// The latest of two records: the later time, then the greater envelope hash; a tie in
// both goes to the record later in the list (b).
bool at_least_as_late(const MessageRecord& b, const MessageRecord& a) {
  if (b.timestamp != a.timestamp) return b.timestamp > a.timestamp;
  return b.envelope_hash >= a.envelope_hash;
}

// What ordering and paging need of a group; the record itself is copied only for the
// threads of the page.
struct GroupSummary {
  size_t group = 0;
  size_t latest = 0;  // position in the group
  int64_t latest_timestamp = 0;
};

GroupSummary summarize(size_t group_index, const std::vector<MessageRecord>& group) {
  size_t latest = 0;
  for (size_t i = 1; i < group.size(); ++i) {
    if (at_least_as_late(group[i], group[latest])) latest = i;
  }
  return {.group = group_index, .latest = latest, .latest_timestamp = group[latest].timestamp};
}

ThreadRecord thread_record(std::string_view account_id, const std::string& thread_id, std::vector<MessageRecord>& group,
                           size_t latest) {
  apply_thread_depths(group);
  ThreadRecord thread;
  thread.account_id = std::string(account_id);
  thread.thread_id = thread_id;
  for (const auto& message : group) {
    if ((message.flags & kFlagSeen) == 0) ++thread.unread_count;
    thread.has_attachments = thread.has_attachments || message.has_attachments;
  }
  thread.message_count = static_cast<uint32_t>(group.size());
  thread.latest = std::move(group[latest]);
  thread.latest_timestamp = thread.latest.timestamp;
  return thread;
}

}  // namespace

Result<std::vector<ThreadRecord>> MailStore::list_threads(std::string_view account_id,
                                                          const std::optional<std::string>& mailbox, uint32_t limit,
                                                          uint32_t offset,
                                                          const std::optional<std::string>& query) const {
  auto messages = list_messages(account_id, mailbox, kMessagePageMax, 0, query);
  if (!messages) return fail(std::move(messages.error()));

  // Groups in first-seen order; each group keeps the list's order.
  std::unordered_map<std::string, size_t> group_of;
  std::vector<std::pair<std::string, std::vector<MessageRecord>>> groups;
  for (auto& message : *messages) {
    if (message.thread_id.empty()) message.thread_id = message_id_or_missing(message.message_id, message.envelope_hash);
    auto [slot, added] = group_of.try_emplace(message.thread_id, groups.size());
    if (added) groups.emplace_back(message.thread_id, std::vector<MessageRecord>());
    groups[slot->second].second.push_back(std::move(message));
  }

  // Threads are ordered by their summaries; depths and records are worked out only for
  // the page's threads.
  std::vector<GroupSummary> order;
  order.reserve(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) order.push_back(summarize(i, groups[i].second));
  std::sort(order.begin(), order.end(), [&](const GroupSummary& a, const GroupSummary& b) {
    if (a.latest_timestamp != b.latest_timestamp) return a.latest_timestamp > b.latest_timestamp;
    return groups[a.group].first < groups[b.group].first;
  });

  const size_t page = std::clamp<uint32_t>(limit, 1, kThreadPageMax);
  std::vector<ThreadRecord> threads;
  for (size_t i = offset; i < order.size() && threads.size() < page; ++i) {
    auto& [thread_id, group] = groups[order[i].group];
    threads.push_back(thread_record(account_id, thread_id, group, order[i].latest));
  }
  return threads;
}

Result<std::vector<MessageRecord>> MailStore::get_thread(std::string_view account_id, std::string_view thread_id,
                                                         const std::optional<std::string>& mailbox) const {
  auto connection = connect();
  if (!connection) return fail(std::move(connection.error()));
  auto mailbox_hash = resolve_optional_mailbox(*connection, account_id, mailbox);
  if (!mailbox_hash) return fail(std::move(mailbox_hash.error()));
  auto statement = connection->prepare(
      fmt::format("SELECT {} FROM messages AS m WHERE m.account_id = ?1 AND m.thread_id = ?2 ORDER BY m.timestamp ASC",
                  kListMessageColumns));
  if (!statement) return fail(std::move(statement.error()));
  statement->bind_all(account_id, thread_id);
  auto messages = read_messages(*statement);
  if (!messages) return fail(std::move(messages.error()));
  auto operations = active_pending_operations_with_conn(*connection, account_id);
  if (!operations) return fail(std::move(operations.error()));
  apply_pending_operations_to_messages(*messages, *operations);
  keep_mailbox(*messages, *mailbox_hash);
  std::stable_sort(messages->begin(), messages->end(),
                   [](const MessageRecord& a, const MessageRecord& b) { return a.timestamp < b.timestamp; });
  apply_thread_depths(*messages);
  return messages;
}

}  // namespace wrenbox_core::mail_store
