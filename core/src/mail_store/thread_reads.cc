// Conversation reads: thread summaries of a listing, and the messages of one thread.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <unordered_set>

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
// in list order.
struct Group {
  std::string_view thread_id;  // a view of the first member's thread id
  size_t first = 0;
  size_t last = 0;
  int64_t latest_timestamp = 0;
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
      groups.push_back({.thread_id = message.thread_id, .first = i, .last = i, .latest_timestamp = message.timestamp});
      continue;
    }
    Group& group = groups[slot->second];
    next[group.last] = i;
    group.last = i;
    group.latest_timestamp = std::max(group.latest_timestamp, message.timestamp);
  }
  return groups;
}

// Threads in listing order: the latest activity first, ties by thread id.
bool listed_before(int64_t a_time, std::string_view a_id, int64_t b_time, std::string_view b_id) {
  if (a_time != b_time) return a_time > b_time;
  return a_id < b_id;
}

// One thread of a page: its key and its messages in list order, still key records.
struct PageThread {
  std::string thread_id;
  std::vector<MessageRecord> members;
};

// The thread records of a page. The members are read whole first (with one statement for
// the page); each keeps its grouping key as its thread id.
Result<std::vector<ThreadRecord>> thread_records(sqlite::Connection& connection, std::string_view account_id,
                                                 std::vector<PageThread> page) {
  std::vector<MessageRecord> all;
  for (auto& thread : page) std::move(thread.members.begin(), thread.members.end(), std::back_inserter(all));
  if (auto completed = complete_records(connection, all); !completed) return fail(std::move(completed.error()));
  std::vector<ThreadRecord> threads;
  threads.reserve(page.size());
  auto whole = all.begin();
  for (auto& thread : page) {
    const auto count = static_cast<std::ptrdiff_t>(thread.members.size());
    std::vector<MessageRecord> members(std::make_move_iterator(whole), std::make_move_iterator(whole + count));
    whole += count;
    size_t latest = 0;
    for (size_t i = 1; i < members.size(); ++i) {
      if (at_least_as_late(members[i], members[latest])) latest = i;
    }
    for (auto& member : members) member.thread_id = thread.thread_id;
    apply_thread_depths(members);
    ThreadRecord record;
    record.account_id = std::string(account_id);
    record.thread_id = std::move(thread.thread_id);
    for (const auto& member : members) {
      if ((member.flags & kFlagSeen) == 0) ++record.unread_count;
      record.has_attachments = record.has_attachments || member.has_attachments;
    }
    record.message_count = static_cast<uint32_t>(members.size());
    record.latest = std::move(members[latest]);
    record.latest_timestamp = record.latest.timestamp;
    threads.push_back(std::move(record));
  }
  return threads;
}

// The page from the whole window: every message of it is read as a key record, grouped,
// and the groups sorted.
Result<std::vector<ThreadRecord>> threads_from_window(sqlite::Connection& connection, std::string_view account_id,
                                                      const std::optional<std::string>& mailbox, uint32_t limit,
                                                      uint32_t offset, const std::optional<std::string>& query,
                                                      const ActiveOperations& operations) {
  auto messages = list_messages_with_conn(connection, account_id, mailbox, kMessagePageMax, 0, query, ListColumns::keys,
                                          operations);
  if (!messages) return fail(std::move(messages.error()));

  // Threads are ordered by their latest messages; records and depths are worked out only
  // for the page's threads.
  std::vector<size_t> next;
  std::vector<Group> groups = group_by_thread(*messages, next);
  std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    return listed_before(a.latest_timestamp, a.thread_id, b.latest_timestamp, b.thread_id);
  });

  const size_t page_size = std::clamp<uint32_t>(limit, 1, kThreadPageMax);
  std::vector<PageThread> page;
  for (size_t i = offset; i < groups.size() && page.size() < page_size; ++i) {
    PageThread thread{.thread_id = std::string(groups[i].thread_id), .members = {}};
    for (size_t at = groups[i].first; at < messages->size(); at = next[at]) {
      thread.members.push_back(std::move((*messages)[at]));
    }
    page.push_back(std::move(thread));
  }
  return thread_records(connection, account_id, std::move(page));
}

// Whether any stored message of the account lacks a thread id: such a message groups
// under its message id, which the thread index cannot find.
Result<bool> has_unthreaded_messages(sqlite::Connection& connection, std::string_view account_id) {
  auto statement = connection.prepare("SELECT 1 FROM messages WHERE account_id = ?1 AND thread_id = '' LIMIT 1");
  if (!statement) return fail(std::move(statement.error()));
  statement->bind(1, account_id);
  return statement->step();
}

// A thread by the time of its latest message.
using SeenThread = std::pair<int64_t, std::string>;

// The threads that show up first in the window (the listing's first 5000 records),
// newest first, until `wanted` threads and every thread tied with the last of them have:
// a thread first shows up at its latest message, so no thread that shows up later can be
// listed before these. Nothing when the window ends first.
Result<std::optional<std::vector<SeenThread>>> first_threads(OverlaidListing& listing, size_t wanted) {
  std::vector<SeenThread> seen;
  std::unordered_set<std::string> known;
  for (size_t read = 0;; ++read) {
    if (read == kMessagePageMax) return std::optional<std::vector<SeenThread>>();
    auto key = listing.next();
    if (!key) return fail(std::move(key.error()));
    if (!*key) return std::optional<std::vector<SeenThread>>();
    if (seen.size() >= wanted && (*key)->timestamp < seen[wanted - 1].first) break;
    if (known.insert((*key)->thread_id).second) seen.emplace_back((*key)->timestamp, std::move((*key)->thread_id));
  }
  std::sort(seen.begin(), seen.end(),
            [](const SeenThread& a, const SeenThread& b) { return listed_before(a.first, a.second, b.first, b.second); });
  return std::optional(std::move(seen));
}

// Where the window (the overlaid listing's first 5000 records) ends: its oldest record's
// time lies between `oldest` and `newest`. Without operations the two are the time of the
// listing's 5000th row; the records the operations bring in can only pull the end up,
// and the rows they take out only push it down, each by one row.
struct WindowEnd {
  int64_t oldest = 0;
  int64_t newest = 0;
};

// The time of the listing's row at `offset`, when it has one.
Result<std::optional<int64_t>> time_at(sqlite::Connection& connection, std::string_view account_id,
                                       const std::optional<std::string>& mailbox_hash, int64_t offset) {
  auto row = prepare_plain_page(connection, account_id, mailbox_hash, 1, offset, "m.timestamp");
  if (!row) return fail(std::move(row.error()));
  auto found = row->step();
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<int64_t>();
  auto time = row->column_int64(0);
  if (!time) return fail(std::move(time.error()));
  return std::optional<int64_t>(*time);
}

// The window's end, or nothing when the window surely holds the whole listing.
Result<std::optional<WindowEnd>> window_end(sqlite::Connection& connection, std::string_view account_id,
                                            const std::optional<std::string>& mailbox_hash,
                                            const ListingOverlay& overlay) {
  const auto last = static_cast<int64_t>(kMessagePageMax) - 1;
  const auto arriving = static_cast<int64_t>(overlay.arriving().size());
  const auto taken_out = static_cast<int64_t>(overlay.most_taken_out());
  WindowEnd end{.oldest = std::numeric_limits<int64_t>::min(), .newest = std::numeric_limits<int64_t>::max()};
  if (arriving <= last) {
    auto newest = time_at(connection, account_id, mailbox_hash, last - arriving);
    if (!newest) return fail(std::move(newest.error()));
    if (!*newest) return std::optional<WindowEnd>();
    end.newest = **newest;
  } else {
    // The records brought in are all in the listing: the window ends no later than the
    // 5000th of them.
    end.newest = overlay.arriving()[static_cast<size_t>(last)].timestamp;
  }
  if (arriving == 0 && taken_out == 0) {
    end.oldest = end.newest;
    return std::optional(end);
  }
  auto oldest = time_at(connection, account_id, mailbox_hash, last + taken_out);
  if (!oldest) return fail(std::move(oldest.error()));
  end.oldest = oldest->value_or(std::numeric_limits<int64_t>::min());
  return std::optional(end);
}

// Whether a member of the listing at this time is in the window; nothing when the bounds
// cannot tell.
std::optional<bool> in_window(const std::optional<WindowEnd>& end, int64_t time) {
  if (!end || time > end->newest) return true;
  if (time < end->oldest) return false;
  return std::nullopt;
}

// The page of threads without reading the whole window, when that gives the same page:
// the first threads of the window, and their members in the window through the thread
// index, with the queued operations laid over them. Nothing when the shortcut cannot be
// sure to agree with the window: a full-text query, stored messages without a thread id,
// a page that the window ends before, or a member whose time the window's end may fall on
// (the window may or may not hold it).
Result<std::optional<std::vector<ThreadRecord>>> threads_from_page_keys(
    sqlite::Connection& connection, std::string_view account_id, const std::optional<std::string>& mailbox,
    uint32_t limit, uint32_t offset, const std::optional<std::string>& query, const ActiveOperations& operations) {
  using Shortcut = std::optional<std::vector<ThreadRecord>>;
  auto mailbox_hash = resolve_optional_mailbox(connection, account_id, mailbox);
  if (!mailbox_hash) return fail(std::move(mailbox_hash.error()));
  if (present_text(query)) return Shortcut();
  auto unthreaded = has_unthreaded_messages(connection, account_id);
  if (!unthreaded) return fail(std::move(unthreaded.error()));
  if (*unthreaded) return Shortcut();
  auto listing = OverlaidListing::open(connection, account_id, *mailbox_hash, std::nullopt, operations);
  if (!listing) return fail(std::move(listing.error()));

  const size_t page_size = std::clamp<uint32_t>(limit, 1, kThreadPageMax);
  auto seen = first_threads(*listing, static_cast<size_t>(offset) + page_size);
  if (!seen) return fail(std::move(seen.error()));
  if (!*seen) return Shortcut();
  const ListingOverlay& overlay = listing->overlay();
  auto end = window_end(connection, account_id, *mailbox_hash, overlay);
  if (!end) return fail(std::move(end.error()));

  // Members in list order: newest first, then as the window's index orders equal times.
  auto members = connection.prepare(fmt::format(
      "SELECT {} FROM messages AS m WHERE m.account_id = ?1 AND m.thread_id = ?2 AND m.timestamp >= ?3{} "
      "ORDER BY m.timestamp DESC, m.mailbox_hash, m.envelope_hash",
      kKeyMessageColumns, *mailbox_hash ? " AND m.mailbox_hash = ?4" : listed_condition(connection, account_id)));
  if (!members) return fail(std::move(members.error()));
  std::vector<PageThread> page;
  for (size_t i = offset; i < (*seen)->size() && page.size() < page_size; ++i) {
    std::string& thread_id = (**seen)[i].second;
    members->reset();
    const int64_t oldest = *end ? (*end)->oldest : std::numeric_limits<int64_t>::min();
    members->bind(1, account_id).bind(2, thread_id).bind(3, oldest);
    if (*mailbox_hash) members->bind(4, **mailbox_hash);
    auto rows = read_all_rows(*members, &row_to_key_record);
    if (!rows) return fail(std::move(rows.error()));
    std::erase_if(*rows, [&](MessageRecord& row) { return !overlay.shown(row); });
    for (const MessageRecord* arrived : overlay.arriving_in_thread(thread_id)) rows->push_back(*arrived);
    std::vector<MessageRecord> kept;
    for (auto& row : *rows) {
      auto inside = in_window(*end, row.timestamp);
      if (!inside) return Shortcut();
      if (*inside) kept.push_back(std::move(row));
    }
    std::sort(kept.begin(), kept.end(), listed_first);
    page.push_back({.thread_id = std::move(thread_id), .members = std::move(kept)});
  }
  auto threads = thread_records(connection, account_id, std::move(page));
  if (!threads) return fail(std::move(threads.error()));
  return Shortcut(std::move(*threads));
}

// list_threads on an open connection: the page's threads alone when that gives the same
// page, else the whole window read as key records; only the page's threads are read whole.
Result<std::vector<ThreadRecord>> list_threads_with_conn(sqlite::Connection& connection, std::string_view account_id,
                                                         const std::optional<std::string>& mailbox, uint32_t limit,
                                                         uint32_t offset, const std::optional<std::string>& query,
                                                         const ActiveOperations& operations) {
  auto shortcut = threads_from_page_keys(connection, account_id, mailbox, limit, offset, query, operations);
  if (!shortcut) return fail(std::move(shortcut.error()));
  if (*shortcut) return std::move(**shortcut);
  return threads_from_window(connection, account_id, mailbox, limit, offset, query, operations);
}

}  // namespace

Result<std::vector<ThreadRecord>> MailStore::list_threads(std::string_view account_id,
                                                          const std::optional<std::string>& mailbox, uint32_t limit,
                                                          uint32_t offset,
                                                          const std::optional<std::string>& query) const {
  return read_in_snapshot(*this, [&](sqlite::Connection& connection) -> Result<std::vector<ThreadRecord>> {
    auto operations = changes().active_operations(connection, account_id);
    if (!operations) return fail(std::move(operations.error()));
    return list_threads_with_conn(connection, account_id, mailbox, limit, offset, query, *operations);
  });
}

Result<std::vector<MessageRecord>> MailStore::get_thread(std::string_view account_id, std::string_view thread_id,
                                                         const std::optional<std::string>& mailbox) const {
  auto connection = connect();
  if (!connection) return fail(std::move(connection.error()));
  auto mailbox_hash = resolve_optional_mailbox(*connection, account_id, mailbox);
  if (!mailbox_hash) return fail(std::move(mailbox_hash.error()));
  auto statement = connection->prepare(
      fmt::format("SELECT {} FROM messages AS m WHERE m.account_id = ?1 AND m.thread_id = ?2{} ORDER BY m.timestamp ASC",
                  kListMessageColumns, *mailbox_hash ? "" : listed_condition(*connection, account_id)));
  if (!statement) return fail(std::move(statement.error()));
  statement->bind_all(account_id, thread_id);
  auto messages = read_messages(*statement);
  if (!messages) return fail(std::move(messages.error()));
  auto operations = ChangeQueue::active_pending_operations_with_conn(*connection, account_id);
  if (!operations) return fail(std::move(operations.error()));
  apply_pending_operations_to_messages(*messages, *operations);
  keep_mailbox(*messages, *mailbox_hash);
  std::stable_sort(messages->begin(), messages->end(),
                   [](const MessageRecord& a, const MessageRecord& b) { return a.timestamp < b.timestamp; });
  apply_thread_depths(*messages);
  return messages;
}

}  // namespace wrenbox_core::mail_store
