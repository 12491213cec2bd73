// Listings read with the account's queued copies, moves and deletes laid over them.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "read_queries.h"

namespace wrenbox_core::mail_store {

bool listed_first(const MessageRecord& a, const MessageRecord& b) {
  if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
  if (a.mailbox_hash != b.mailbox_hash) return a.mailbox_hash < b.mailbox_hash;
  return a.envelope_hash < b.envelope_hash;
}

ListingWalk::ListingWalk(sqlite::Statement rows, std::optional<std::vector<int64_t>> hits, bool filter)
    : rows_(std::move(rows)), hits_(std::move(hits)), filter_(filter) {}

Result<ListingWalk> ListingWalk::open(sqlite::Connection& connection, std::string_view account_id,
                                      const std::optional<std::string>& mailbox_hash,
                                      const std::optional<std::string>& query) {
  if (!query) {
    auto rows = prepare_plain_page(connection, account_id, mailbox_hash, -1, 0, kKeyMessageColumns);
    if (!rows) return fail(std::move(rows.error()));
    return ListingWalk(std::move(*rows), std::nullopt, false);
  }
  auto searched = search_hits(connection, *query);
  if (!searched) return fail(std::move(searched.error()));
  auto& [hits, fts_query] = *searched;
  const bool few = hits.size() <= kFewHits;
  auto rows = few ? prepare_hits_page(connection, account_id, mailbox_hash, fts_query, -1, 0, kKeyMessageColumns)
                  : prepare_plain_page(connection, account_id, mailbox_hash, -1, 0, kKeyMessageColumns);
  if (!rows) return fail(std::move(rows.error()));
  return ListingWalk(std::move(*rows), std::move(hits), !few);
}

Result<std::optional<MessageRecord>> ListingWalk::next() {
  // A statement stepped past its end would start again from its first row.
  while (!ended_) {
    auto row = rows_.step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    auto key = row_to_key_record(rows_);
    if (!key) return fail(std::move(key.error()));
    if (!filter_ || matches(*key)) return std::optional<MessageRecord>(std::move(*key));
  }
  ended_ = true;
  return std::optional<MessageRecord>();
}

bool ListingWalk::matches(const MessageRecord& key) const {
  return !hits_ || std::binary_search(hits_->begin(), hits_->end(), static_cast<int64_t>(key.size));
}

namespace {

// The active operations over a listing that is walked. A copy that an operation names is
// read as the listing would read it: from the mailbox listed or any mailbox the server
// still lists, and only when the search (if any) found it. Which mailboxes the server no
// longer lists is read only when a listing of the whole account or a copy needs it.
Result<ListingOverlay> overlay_for_walk(sqlite::Connection& connection, std::string_view account_id,
                                        const std::optional<std::string>& mailbox_hash, ActiveOperations operations,
                                        const ListingWalk& walk) {
  std::optional<std::set<std::string>> unlisted;
  auto read_unlisted = [&]() -> Status {
    if (unlisted) return {};
    auto read = unlisted_mailboxes_with_conn(connection, account_id);
    if (!read) return fail(std::move(read.error()));
    unlisted = std::move(*read);
    return {};
  };
  ListingScope scope{.mailbox_hash = mailbox_hash, .unlisted = {}};
  if (!mailbox_hash && !operations->empty()) {
    if (auto read = read_unlisted(); !read) return fail(std::move(read.error()));
    scope.unlisted = *unlisted;
  }
  std::optional<sqlite::Statement> copies;
  auto read_copy = [&](const MessageKey& key) -> Result<std::optional<MessageRecord>> {
    if (key.first != mailbox_hash) {
      if (auto read = read_unlisted(); !read) return fail(std::move(read.error()));
      if (unlisted->contains(key.first)) return std::optional<MessageRecord>();
    }
    if (!copies) {
      auto prepared = connection.prepare(fmt::format(
          "SELECT {} FROM messages AS m WHERE m.account_id = ?1 AND m.mailbox_hash = ?2 AND m.envelope_hash = ?3",
          kKeyMessageColumns));
      if (!prepared) return fail(std::move(prepared.error()));
      copies.emplace(std::move(*prepared));
    }
    copies->reset();
    copies->bind_all(account_id, key.first, key.second);
    auto rows = read_all_rows(*copies, &row_to_key_record);
    if (!rows) return fail(std::move(rows.error()));
    if (rows->empty() || !walk.matches(rows->front())) return std::optional<MessageRecord>();
    return std::optional<MessageRecord>(std::move(rows->front()));
  };
  return ListingOverlay::build(std::move(operations), std::move(scope), read_copy);
}

}  // namespace

OverlaidListing::OverlaidListing(ListingWalk walk, ListingOverlay overlay)
    : walk_(std::move(walk)), overlay_(std::move(overlay)) {}

Result<OverlaidListing> OverlaidListing::open(sqlite::Connection& connection, std::string_view account_id,
                                              const std::optional<std::string>& mailbox_hash,
                                              const std::optional<std::string>& query,
                                              ActiveOperations operations) {
  auto walk = ListingWalk::open(connection, account_id, mailbox_hash, query);
  if (!walk) return fail(std::move(walk.error()));
  auto overlay = overlay_for_walk(connection, account_id, mailbox_hash, std::move(operations), *walk);
  if (!overlay) return fail(std::move(overlay.error()));
  std::sort(overlay->arriving().begin(), overlay->arriving().end(), listed_first);
  return OverlaidListing(std::move(*walk), std::move(*overlay));
}

Result<std::optional<MessageRecord>> OverlaidListing::next() {
  while (!waiting_) {
    auto row = walk_.next();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    if (overlay_.shown(**row)) waiting_ = std::move(*row);
  }
  const std::vector<MessageRecord>& arriving = overlay_.arriving();
  if (next_arrival_ < arriving.size() && (!waiting_ || listed_first(arriving[next_arrival_], *waiting_))) {
    return std::optional<MessageRecord>(arriving[next_arrival_++]);
  }
  return std::exchange(waiting_, std::nullopt);
}

}  // namespace wrenbox_core::mail_store
