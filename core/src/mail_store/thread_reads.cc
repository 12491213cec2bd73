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

// A thread of the listing: its key and its messages, as positions in the listing chained
// in list order, with the position of its latest message.
struct Group {
  std::string_view thread_id;  // a view of the first member's thread id
  size_t first = 0;
  size_t last = 0;
  size_t latest = 0;
};

// Groups the records by thread, in first-seen order. The records stay where they are; a
// record's thread id becomes its grouping key.
std::vector<Group> group_by_thread(std::vector<MessageRecord>& messages, std::vector<size_t>& next) {
  std::unordered_map<std::string_view, size_t> group_of;
  std::vector<Group> groups;
  next.assign(messages.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    MessageRecord& message = messages[i];
    if (message.thread_id.empty()) message.thread_id = message_id_or_missing(message.message_id, message.envelope_hash);
    auto [slot, added] = group_of.try_emplace(message.thread_id, groups.size());
    if (added) {
      groups.push_back({.thread_id = message.thread_id, .first = i, .last = i, .latest = i});
      continue;
    }
    Group& group = groups[slot->second];
    next[group.last] = i;
    group.last = i;
    if (at_least_as_late(message, messages[group.latest])) group.latest = i;
  }
  return groups;
}

// The thread of a group, whose key records are read whole first; each keeps its grouping
// key as its thread id.
Result<ThreadRecord> thread_record(sqlite::Connection& connection, std::string_view account_id, const Group& group,
                                   std::vector<MessageRecord>& messages, const std::vector<size_t>& next) {
  std::vector<MessageRecord> members;
  size_t latest = 0;
  for (size_t i = group.first; i < messages.size(); i = next[i]) {
    if (i == group.latest) latest = members.size();
    members.push_back(messages[i]);
  }
  if (auto completed = complete_records(connection, members); !completed) return fail(std::move(completed.error()));
  const std::string thread_id(group.thread_id);
  for (auto& member : members) member.thread_id = thread_id;
  apply_thread_depths(members);
  ThreadRecord thread;
  thread.account_id = std::string(account_id);
  thread.thread_id = thread_id;
  for (const auto& member : members) {
    if ((member.flags & kFlagSeen) == 0) ++thread.unread_count;
    thread.has_attachments = thread.has_attachments || member.has_attachments;
  }
  thread.message_count = static_cast<uint32_t>(members.size());
  thread.latest = std::move(members[latest]);
  thread.latest_timestamp = thread.latest.timestamp;
  return thread;
}

// list_threads on an open connection: the window is read as key records, and only the
// page's threads are read whole.
Result<std::vector<ThreadRecord>> list_threads_with_conn(sqlite::Connection& connection, std::string_view account_id,
                                                         const std::optional<std::string>& mailbox, uint32_t limit,
                                                         uint32_t offset, const std::optional<std::string>& query) {
  auto messages =
      list_messages_with_conn(connection, account_id, mailbox, kMessagePageMax, 0, query, ListColumns::keys);
  if (!messages) return fail(std::move(messages.error()));

  // Threads are ordered by their latest messages; records and depths are worked out only
  // for the page's threads.
  std::vector<size_t> next;
  std::vector<Group> groups = group_by_thread(*messages, next);
  std::sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) {
    const int64_t a_time = (*messages)[a.latest].timestamp;
    const int64_t b_time = (*messages)[b.latest].timestamp;
    if (a_time != b_time) return a_time > b_time;
    return a.thread_id < b.thread_id;
  });

  const size_t page = std::clamp<uint32_t>(limit, 1, kThreadPageMax);
  std::vector<ThreadRecord> threads;
  for (size_t i = offset; i < groups.size() && threads.size() < page; ++i) {
    auto thread = thread_record(connection, account_id, groups[i], *messages, next);
    if (!thread) return fail(std::move(thread.error()));
    threads.push_back(std::move(*thread));
  }
  return threads;
}

}  // namespace

Result<std::vector<ThreadRecord>> MailStore::list_threads(std::string_view account_id,
                                                          const std::optional<std::string>& mailbox, uint32_t limit,
                                                          uint32_t offset,
                                                          const std::optional<std::string>& query) const {
  return read_in_snapshot(*this, [&](sqlite::Connection& connection) {
    return list_threads_with_conn(connection, account_id, mailbox, limit, offset, query);
  });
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
