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

// The overlay of the active operations on a listing of the mailbox (or, without one, of
// the account): the one kept with the operations for that scope, or one made now. A copy
// that an operation names is read as the listing would read it: from the mailbox listed or
// any mailbox the server still lists.
Result<std::shared_ptr<const ListingOverlay>> listing_overlay(sqlite::Connection& connection,
                                                              std::string_view account_id,
                                                              const std::optional<std::string>& mailbox_hash,
                                                              const ActiveChanges& operations) {
  auto unlisted = unlisted_mailboxes_with_conn(connection, account_id);
  if (!unlisted) return fail(std::move(unlisted.error()));
  const ListingScope scope{.mailbox_hash = mailbox_hash, .unlisted = std::move(*unlisted)};
  return operations.listing_overlays().of(scope, [&]() -> Result<ListingOverlay> {
    std::optional<sqlite::Statement> copies;
    auto read_copy = [&](const MessageKey& key) -> Result<std::optional<MessageRecord>> {
      if (key.first != mailbox_hash && scope.unlisted.contains(key.first)) return std::optional<MessageRecord>();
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
      if (rows->empty()) return std::optional<MessageRecord>();
      return std::optional<MessageRecord>(std::move(rows->front()));
    };
    return ListingOverlay::build(operations, scope, read_copy, &listed_first);
  });
}

}  // namespace

OverlaidListing::OverlaidListing(ListingWalk walk, ActiveOperations operations,
                                 std::shared_ptr<const ListingOverlay> overlay)
    : walk_(std::move(walk)), operations_(std::move(operations)), overlay_(std::move(overlay)) {}

Result<OverlaidListing> OverlaidListing::open(sqlite::Connection& connection, std::string_view account_id,
                                              const std::optional<std::string>& mailbox_hash,
                                              const std::optional<std::string>& query,
                                              ActiveOperations operations) {
  auto walk = ListingWalk::open(connection, account_id, mailbox_hash, query);
  if (!walk) return fail(std::move(walk.error()));
  auto overlay = listing_overlay(connection, account_id, mailbox_hash, *operations);
  if (!overlay) return fail(std::move(overlay.error()));
  return OverlaidListing(std::move(*walk), std::move(operations), std::move(*overlay));
}

Result<std::optional<MessageRecord>> OverlaidListing::next() {
  while (!waiting_) {
    auto row = walk_.next();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    if (overlay_->shown(**row)) waiting_ = std::move(*row);
  }
  // Of the arriving records, those a search finds: every copy of a message is one
  // message's text, so a copy that arrives matches as the row it was read from does.
  const std::vector<MessageRecord>& arriving = overlay_->arriving();
  while (next_arrival_ < arriving.size() && !walk_.matches(arriving[next_arrival_])) ++next_arrival_;
  if (next_arrival_ < arriving.size() && (!waiting_ || listed_first(arriving[next_arrival_], *waiting_))) {
    return std::optional<MessageRecord>(arriving[next_arrival_++]);
  }
  return std::exchange(waiting_, std::nullopt);
}

}  // namespace wrenbox_core::mail_store
