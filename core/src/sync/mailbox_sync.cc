#include "wrenbox_core/sync/mailbox_sync.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_set>

#include "wrenbox_core/imap/refresh_plan.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/sync/remote_operations.h"

namespace wrenbox_core::sync {
namespace {

namespace log = logging;
constexpr std::string_view kTarget = "sync";

using Clock = std::chrono::steady_clock;

int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

uint32_t saturating_u32(uint64_t value) {
  return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

// The mailbox's path for log lines and error texts, or its hash when the listing lacks it.
std::string mailbox_label(const std::map<MailboxHash, imap::Mailbox>& mailboxes, MailboxHash hash) {
  auto found = mailboxes.find(hash);
  return found != mailboxes.end() ? found->second.path : std::to_string(hash);
}

// Records where a completed pass left the mailbox: the SELECT its listing or refresh ran
// under, which a later session's first pass starts from. A pass that could not fetch some
// messages left the store short of that state, so any earlier point goes instead.
// `recorded` is the point the store held before the pass, when known: a pass that left
// the mailbox where it was writes nothing.
Status record_sync_point(const MailStore& store, const std::string& account_id, BackendSession& session,
                         MailboxHash mailbox, bool fetch_failed = false,
                         const std::optional<mail_store::MailboxSyncPoint>& recorded = std::nullopt) {
  auto basis = session.backend->sync_basis(mailbox);
  if (!basis || fetch_failed) return store.cache().forget_mailbox_sync_point(account_id, std::to_string(mailbox));
  const mail_store::MailboxSyncPoint point{.uidvalidity = basis->uidvalidity,
                                           .uidnext = basis->uidnext,
                                           .highest_modseq = basis->highest_modseq,
                                           .exists = basis->exists};
  if (recorded == point) return {};
  return store.cache().set_mailbox_sync_point(account_id, std::to_string(mailbox), point);
}

imap::SelectInfo select_info_of(const mail_store::MailboxSyncPoint& point) {
  return {.uidvalidity = point.uidvalidity,
          .uidnext = point.uidnext,
          .exists = point.exists,
          .highest_modseq = point.highest_modseq};
}

// Whether a mailbox this session has not brought up to date yet starts from the sync
// point its last completed pass recorded, in place of a full pass: only a point recorded
// under CONDSTORE (without a mod-sequence only a listing tells what changed), and never
// when an operation asked for a full pass.
bool adopt_recorded_sync_point(BackendSession& session, MailboxHash mailbox,
                               const std::optional<mail_store::MailboxSyncPoint>& point) {
  if (session.full_pass_required.contains(mailbox)) return false;
  if (!point || point->highest_modseq == 0) return false;
  session.backend->adopt_sync_basis(mailbox, select_info_of(*point));
  return true;
}

// Every point the store recorded for the account, read once before its mailboxes' passes:
// only a mailbox's own pass changes its point, and each mailbox has one pass. Nothing when
// they cannot be read; each mailbox then reads its own.
using RecordedPoints = std::optional<std::map<std::string, mail_store::MailboxSyncPoint>>;
RecordedPoints recorded_sync_points(const MailStore& store, const std::string& account_id) {
  auto points = store.cache().mailbox_sync_points(account_id);
  if (points) return std::move(*points);
  log::warn(kTarget, "Reading the sync points failed; reading them mailbox by mailbox account={} error={}", account_id,
            points.error().chain_text());
  return std::nullopt;
}

// The point the store recorded for the mailbox; nothing when none was, or when it cannot
// be read (the mailbox then gets a full pass).
std::optional<mail_store::MailboxSyncPoint> recorded_sync_point(const MailStore& store, const std::string& account_id,
                                                                const RecordedPoints& recorded, MailboxHash mailbox,
                                                                const std::string& label) {
  if (recorded) {
    auto found = recorded->find(std::to_string(mailbox));
    if (found == recorded->end()) return std::nullopt;
    return found->second;
  }
  auto point = store.cache().mailbox_sync_point(account_id, std::to_string(mailbox));
  if (point) return *point;
  log::warn(kTarget, "Reading the mailbox sync point failed; fetching it in full account={} mailbox={} error={}",
            account_id, label, point.error().chain_text());
  return std::nullopt;
}

// What one mailbox pass adds to the account's report.
struct PassTotals {
  uint64_t seen = 0;
  uint64_t stored = 0;
};

// The full pass: every header of the mailbox, raw bytes for what the store lacks, flag
// corrections for what it holds, deletion of what the server no longer lists.
class FullPass {
 public:
  // `point` is what the store recorded before this pass started.
  FullPass(const MailStore& store, const AccountConfig& account, BackendSession& session, MailboxHash mailbox,
           std::string label, std::optional<mail_store::MailboxSyncPoint> point)
      : store_(store), account_(account), session_(session), mailbox_(mailbox),
        mailbox_text_(std::to_string(mailbox)), label_(std::move(label)), point_(point) {}

  Result<PassTotals> run();

 private:
  Result<imap::MailboxListing> list_envelopes();
  Status drop_cache_if_uidvalidity_changed(uint64_t uidvalidity);
  Status replace_changed_messages(const std::vector<imap::Envelope>& envelopes);
  void process(const imap::Envelope& envelope);

  const MailStore& store_;
  const AccountConfig& account_;
  BackendSession& session_;
  MailboxHash mailbox_;
  std::string mailbox_text_;
  std::string label_;
  std::optional<mail_store::MailboxSyncPoint> point_;

  FlagMap cached_;
  std::unordered_set<std::string> seen_;
  std::vector<std::pair<std::string, uint32_t>> flag_updates_;
  std::vector<const imap::Envelope*> wanted_;  // new messages, newest first
  uint64_t seen_count_ = 0;
  uint64_t stored_ = 0;
  uint64_t cached_skipped_ = 0;
  uint64_t cached_removed_ = 0;
  bool fetch_failed_ = false;  // some new messages could not be fetched
};

Result<PassTotals> FullPass::run() {
  const std::string& account_id = account_.id;
  log::info(kTarget, "Fetching mailbox account={} mailbox={} hash={} mode=full", account_id, label_, mailbox_);
  auto cached = store_.cache().cached_message_flags(account_id, mailbox_);
  if (!cached) return fail(std::move(cached.error()));
  cached_ = std::move(*cached);
  const auto started = Clock::now();
  // Until this pass completes, the store is at no state of the server's: a pass cut off
  // must leave no point that a later pass would take the store to agree with.
  if (auto forgotten = store_.cache().forget_mailbox_sync_point(account_id, mailbox_text_); !forgotten)
    return fail(forgotten.error());

  auto listing = list_envelopes();
  if (!listing) return fail(std::move(listing.error()));
  if (auto checked = drop_cache_if_uidvalidity_changed(listing->uidvalidity); !checked)
    return fail(std::move(checked.error()));
  auto& envelopes = listing->envelopes;
  if (auto replaced = replace_changed_messages(envelopes); !replaced) return fail(replaced.error());

  // Newest first, so a first synchronisation of a large mailbox shows recent mail early.
  std::stable_sort(envelopes.begin(), envelopes.end(),
                   [](const imap::Envelope& a, const imap::Envelope& b) { return a.internal_date > b.internal_date; });
  log::debug(kTarget, "Processing IMAP envelopes newest-first account={} mailbox={} count={}", account_id, label_,
             envelopes.size());
  for (const auto& envelope : envelopes) process(envelope);
  if (session_.before_fetching_messages) session_.before_fetching_messages(mailbox_);
  auto stored = fetch_and_store_messages(store_, account_id, *session_.backend, mailbox_, label_, wanted_);
  if (!stored) return fail(std::move(stored.error()));
  stored_ = stored->stored;
  fetch_failed_ = !stored->failed.empty();

  auto flags_updated = store_.cache().update_cached_message_flags_batch(account_id, mailbox_text_, flag_updates_);
  if (!flags_updated) return fail(std::move(flags_updated.error()));
  auto removed = store_.cache().delete_cached_messages_not_in(account_id, mailbox_text_, seen_);
  if (!removed) return fail(std::move(removed.error()));
  cached_removed_ += *removed;
  if (auto marked = store_.cache().mark_mailbox_synced(account_id, mailbox_text_); !marked) return fail(marked.error());
  if (auto recorded = record_sync_point(store_, account_id, session_, mailbox_, fetch_failed_); !recorded)
    return fail(recorded.error());

  session_.full_synced_mailboxes.insert(mailbox_);
  session_.full_pass_required.erase(mailbox_);
  session_.incremental_passes[mailbox_] = 0;
  log::info(kTarget,
            "Mailbox sync complete account={} mailbox={} messages_seen={} messages_stored={} cached_skipped={} "
            "flags_updated={} cached_removed={} elapsed_ms={}",
            account_id, label_, seen_.size(), stored_, cached_skipped_, *flags_updated, cached_removed_,
            elapsed_ms(started));
  return PassTotals{seen_count_, stored_};
}

// The whole mailbox in one listing, without header bytes: the pass compares flags and
// fetches raw bytes, and builds records from those alone.
Result<imap::MailboxListing> FullPass::list_envelopes() {
  auto started = session_.backend->list_envelopes(mailbox_);
  if (!started)
    return fail(fmt::format("Starting fetch for mailbox `{}` failed: {}", label_, started.error().chain_text()));
  auto listing = std::move(*started).wait();
  if (!listing) return fail(fmt::format("Fetching mailbox `{}` failed: {}", label_, listing.error().chain_text()));
  log::debug(kTarget, "Fetched IMAP envelope batch account={} mailbox={} batch_len={}", account_.id, label_,
             listing->envelopes.size());
  return listing;
}

// A mailbox that was deleted and created again, or restored, numbers its messages afresh
// under a new UIDVALIDITY and may reuse old UIDs, and with them old envelope hashes. The
// cached copies would then stand for other messages, so they all go and the mailbox is
// fetched as if new.
Status FullPass::drop_cache_if_uidvalidity_changed(uint64_t uidvalidity) {
  if (uidvalidity == 0) return {};
  auto recorded = store_.cache().mailbox_uidvalidity(account_.id, mailbox_text_);
  if (!recorded) return fail(std::move(recorded.error()));
  if (*recorded == uidvalidity) return {};
  if (!*recorded) return store_.cache().set_mailbox_uidvalidity(account_.id, mailbox_text_, uidvalidity);
  log::info(kTarget, "Mailbox UIDVALIDITY changed; dropping cached messages account={} mailbox={} old={} new={}",
            account_.id, label_, **recorded, uidvalidity);
  // The queued changes of the dropped rows fail with them: their envelopes would name
  // the new numbering's messages.
  auto removed = store_.cache().drop_renumbered_mailbox(account_.id, mailbox_text_, uidvalidity);
  if (!removed) return fail(std::move(removed.error()));
  cached_removed_ += *removed;
  cached_.clear();
  // Files of the old numbering that no row named (a batch killed before its commit)
  // go too: the new messages reuse their names.
  if (auto swept = store_.cache().remove_orphan_raw_files(account_.id, mailbox_text_); !swept)
    return fail(std::move(swept.error()));
  return {};
}

// A server that went back under the same UIDVALIDITY (a folder restored from a backup, an
// index rebuilt) may have given the UIDs of cached messages to other messages, whose
// envelope hashes are then the cached ones'. Every cached message is checked against the
// message listed with its UID, and one that differs is dropped and fetched as new. The
// same when no point was recorded though messages are cached (a pass was cut off, or the
// store predates sync points): nothing then says the server did not go back.
Status FullPass::replace_changed_messages(const std::vector<imap::Envelope>& envelopes) {
  if (cached_.empty()) return {};
  if (const auto& point = point_) {
    auto listed_at = session_.backend->sync_basis(mailbox_);
    const bool went_back =
        listed_at && imap::plan_refresh(select_info_of(*point), *listed_at, false) == imap::RefreshPlan::verifying_pass;
    if (!went_back) return record_listed_identities(store_, account_.id, *session_.backend, mailbox_, envelopes);
    log::info(kTarget,
              "Mailbox went back on the server; checking every cached message account={} mailbox={} "
              "recorded_uidnext={} uidnext={} recorded_highest_modseq={} highest_modseq={}",
              account_.id, label_, point->uidnext, listed_at->uidnext, point->highest_modseq,
              listed_at->highest_modseq);
  }
  auto replaced = cached_messages_replaced_on_server(store_, account_.id, *session_.backend, mailbox_, envelopes);
  if (!replaced) return fail(std::move(replaced.error()));
  for (const auto& hash : *replaced) {
    if (auto deleted = store_.cache().drop_replaced_message(account_.id, mailbox_text_, hash); !deleted) return deleted;
    cached_.erase(hash);
    ++cached_removed_;
  }
  if (!replaced->empty())
    log::info(kTarget, "Cached messages replaced on the server; fetching them again account={} mailbox={} count={}",
              account_.id, label_, replaced->size());
  return {};
}

// A cached message gets its flags corrected; a new one is queued for fetching.
void FullPass::process(const imap::Envelope& envelope) {
  ++seen_count_;
  std::string hash_text = std::to_string(envelope.hash);
  seen_.insert(hash_text);
  if (auto cached = cached_.find(hash_text); cached != cached_.end()) {
    ++cached_skipped_;
    if (cached->second != envelope.flags) {
      flag_updates_.emplace_back(hash_text, envelope.flags);
      cached->second = envelope.flags;
    }
    return;
  }
  wanted_.push_back(&envelope);
  // A second envelope with this hash in the same fetch now counts as cached.
  cached_[hash_text] = envelope.flags;
}

void log_incremental_done(const AccountConfig& account, const std::string& label, const IncrementalCounts& counts,
                          Clock::time_point started) {
  log::info(kTarget,
            "Mailbox sync complete account={} mailbox={} mode=incremental changes={} messages_stored={} "
            "flags_updated={} removed={} elapsed_ms={}",
            account.id, label, counts.changes, counts.stored, counts.flags_updated, counts.removed,
            elapsed_ms(started));
}

// Whether the account's mailbox listing showed the mailbox exactly at the point the store
// recorded, so that an incremental pass has nothing to do and needs no SELECT. Only under
// CONDSTORE: without mod-sequences an equal state says nothing of flags changed meanwhile
// (the decision says so). A session that holds its own basis for the mailbox must agree
// with the store's point, or the pass goes on to settle which is right.
bool unchanged_since_recorded_point(const BackendSession& session, MailboxHash mailbox,
                                    const std::optional<mail_store::MailboxSyncPoint>& point) {
  if (!point || session.full_pass_required.contains(mailbox)) return false;
  const auto recorded = select_info_of(*point);
  if (session.full_synced_mailboxes.contains(mailbox) && session.backend->sync_basis(mailbox) != recorded)
    return false;
  return imap::unchanged_by_listing(recorded, session.backend->listed_state(mailbox));
}

// Whether the account's listing showed the mailbox in a state its cache was not left at by
// its last completed pass: mail or changes that only a pass of its own brings in, which
// the desktop starts when the folder is opened, so that what the counts show is listed.
// Under CONDSTORE by the whole state the listing told; where it told none (no CONDSTORE,
// or the mailbox the session had selected) by its number of messages and, where told, its
// UIDNEXT: one message in and one out leave the number where it was. With no recorded
// point nothing says the cache is whole. Nothing when the listing told nothing of it.
std::optional<bool> behind_listing(const BackendSession& session, const imap::Mailbox& mailbox,
                                   const std::optional<mail_store::MailboxSyncPoint>& point) {
  if (!mailbox.selectable) return std::nullopt;
  if (auto listed = session.backend->listed_state(mailbox.hash))
    return !imap::unchanged_by_listing(point.transform(select_info_of), listed);
  const auto counts = mailbox.counts();
  if (!counts) return std::nullopt;
  if (!point || counts->total != point->exists) return true;
  const auto uidnext = session.backend->listed_uidnext(mailbox.hash);
  return uidnext && point->uidnext != 0 && *uidnext != point->uidnext;  // 0: the SELECT never told it
}

// Records which synced mailboxes the listing showed ahead of their cache (behind_listing).
Status record_behind_listing(const MailStore& store, const AccountConfig& account, const BackendSession& session,
                             const std::map<MailboxHash, imap::Mailbox>& mailboxes,
                             const RecordedPoints& recorded) {
  std::vector<std::pair<std::string, bool>> judged;
  for (const auto& [hash, mailbox] : mailboxes) {
    const auto point = recorded_sync_point(store, account.id, recorded, hash, mailbox.path);
    if (auto behind = behind_listing(session, mailbox, point)) judged.emplace_back(std::to_string(hash), *behind);
  }
  return store.cache().set_mailboxes_behind_listing(account.id, judged);
}

// Readies the session for an incremental pass of the mailbox and answers whether it may
// have one: this session brought it up to date and fewer than kMaxIncrementalPasses
// incremental passes followed, or the session has not yet and the store recorded where
// the last completed pass left it, which the session's backend adopts as its basis.
bool prepare_incremental_pass(BackendSession& session, MailboxHash mailbox,
                              const std::optional<mail_store::MailboxSyncPoint>& point) {
  if (session.full_synced_mailboxes.contains(mailbox))
    return session.incremental_passes[mailbox] < kMaxIncrementalPasses;
  return adopt_recorded_sync_point(session, mailbox, point);
}

// Settles the mailbox by the listing alone when an incremental pass would find nothing to
// do (not even a SELECT) and answers whether it did: the session then counts it as
// brought up to date by one more incremental pass; the caller marks the mailbox synced.
bool settle_by_listing(BackendSession& session, MailboxHash mailbox,
                       const std::optional<mail_store::MailboxSyncPoint>& point) {
  if (!prepare_incremental_pass(session, mailbox, point) || !unchanged_since_recorded_point(session, mailbox, point))
    return false;
  session.full_synced_mailboxes.insert(mailbox);
  ++session.incremental_passes[mailbox];
  return true;
}

// One chosen mailbox that the listing did not settle: incremental when prepare_incremental_pass
// says so; full otherwise or when the incremental pass gives up. `point` is what the store
// recorded before the pass.
Result<PassTotals> run_mailbox_pass(const MailStore& store, const AccountConfig& account, BackendSession& session,
                                    MailboxHash mailbox, const std::string& label,
                                    const std::optional<mail_store::MailboxSyncPoint>& point) {
  const uint32_t passes = session.incremental_passes.contains(mailbox) ? session.incremental_passes[mailbox] : 0;
  if (prepare_incremental_pass(session, mailbox, point)) {
    const auto started = Clock::now();
    auto outcome = incremental_sync_mailbox(store, account, session, mailbox);
    if (outcome && std::holds_alternative<IncrementalCounts>(*outcome)) {
      const auto& counts = std::get<IncrementalCounts>(*outcome);
      if (auto recorded = record_sync_point(store, account.id, session, mailbox, false, point); !recorded)
        return fail(recorded.error());
      session.full_synced_mailboxes.insert(mailbox);
      session.incremental_passes[mailbox] = passes + 1;
      log_incremental_done(account, label, counts, started);
      return PassTotals{counts.changes, counts.stored};
    }
    if (outcome)
      log::debug(kTarget, "Incremental refresh requested a full rescan account={} mailbox={}", account.id, label);
    else
      log::warn(kTarget, "Incremental refresh failed; falling back to full fetch account={} mailbox={} error={}",
                account.id, label, outcome.error().chain_text());
  }
  return FullPass(store, account, session, mailbox, label, point).run();
}

Result<PassTotals> sync_mailbox(const MailStore& store, const AccountConfig& account, BackendSession& session,
                                MailboxHash mailbox, const std::string& label,
                                const std::optional<mail_store::MailboxSyncPoint>& point) {
  auto pass = run_mailbox_pass(store, account, session, mailbox, label, point);
  // What the session knows of the mailbox may now be ahead of the store (a refresh that
  // reported changes the pass never applied): the next pass starts from what the store
  // recorded, or with a full pass when a write of this one made the store forget it.
  if (!pass) session.full_synced_mailboxes.erase(mailbox);
  return pass;
}

// The newest cached INBOX messages a server whose origin is new is asked about, at their
// UIDs, to tell whether it holds the cached mail.
constexpr uint32_t kOriginSamples = 32;

// Whether the server the session is logged in to holds the account's cached mail: its
// INBOX has the recorded UIDVALIDITY, and at the UIDs of the newest cached INBOX messages
// it holds those very messages (by identity: see check_cached_at_uids), at least one of
// them (another client may have deleted some) and no other. Two logins of one server may
// have equal UIDVALIDITYs and share a message, so neither tells alone. With nothing
// cached to compare, nothing shows it is the same mail.
Result<bool> server_holds_cached_mail(const MailStore& store, const AccountConfig& account, BackendSession& session) {
  const MailboxHash inbox = imap::mailbox_hash("INBOX");
  const std::string inbox_text = std::to_string(inbox);
  auto recorded = store.cache().mailbox_uidvalidity(account.id, inbox_text);
  if (!recorded) return fail(std::move(recorded.error()));
  auto samples = store.cache().newest_envelope_hashes(account.id, inbox_text, kOriginSamples);
  if (!samples) return fail(std::move(samples.error()));
  if (!*recorded && samples->empty()) return false;
  auto& backend = *session.backend;
  auto mailboxes = connect_and_list(backend, account.id);
  if (!mailboxes) return fail(std::move(mailboxes.error()));
  if (!mailboxes->contains(inbox)) return false;
  if (*recorded) {
    auto current = run_to_completion(backend.uidvalidity(inbox), "Starting IMAP mailbox selection failed",
                                     "Selecting IMAP mailbox failed");
    if (!current) return fail(std::move(current.error()));
    if (*current != **recorded) return false;
  }
  if (samples->empty()) return true;
  // One UID listing of the INBOX tells which cached envelopes name a UID it holds.
  auto listed = run_to_completion(backend.index_mailbox(inbox), "Starting IMAP mailbox listing failed",
                                  "Listing IMAP mailbox failed");
  if (!listed) return fail(std::move(listed.error()));
  std::map<uint64_t, EnvelopeHash> at_uids;
  for (const auto& text : *samples) {
    auto envelope = parse_envelope_hash(text);
    if (!envelope) return fail(std::move(envelope.error()));
    if (auto entry = backend.uid_index().lookup(*envelope); entry && entry->mailbox_hash == inbox)
      at_uids.emplace(entry->uid, *envelope);
  }
  auto check = check_cached_at_uids(store, backend, account.id, inbox, at_uids);
  if (!check) return fail(std::move(check.error()));
  return check->replaced.empty() && !check->same.empty();
}

}  // namespace

mail_store::AccountOrigin origin_of(const AccountConfig& account) {
  return {account.imap.server_hostname, account.imap.server_port, account.imap.server_username};
}

// A cache filled from another server or login goes before this one's mail comes in: the
// two may number their mailboxes alike, and the old rows would pass for the new mail.
Status settle_account_origin(const MailStore& store, const AccountConfig& account, BackendSession& session) {
  const auto origin = origin_of(account);
  auto matches = store.account_origin_matches(account.id, origin);
  if (!matches) return fail(std::move(matches.error()));
  bool same_mail = true;
  if (!*matches) {
    // Taken only once it lets us in: a mistyped host or login changes nothing.
    if (auto online = ensure_online(*session.backend, account.id); !online) return fail(std::move(online.error()));
    auto holds = server_holds_cached_mail(store, account, session);
    if (!holds) return fail(std::move(holds.error()));
    same_mail = *holds;
  }
  auto change = store.adopt_account_origin(account.id, origin, same_mail);
  if (!change) return fail(std::move(change.error()));
  if (*change == mail_store::OriginChange::readdressed)
    log::info(kTarget, "Account server or login changed but holds the same mail; kept its cache account={} origin={}",
              account.id, origin.key());
  if (*change != mail_store::OriginChange::replaced) return {};
  log::info(kTarget, "Account server or login changed; dropped its cached mail account={} origin={}", account.id,
            origin.key());
  session.full_synced_mailboxes.clear();
  session.incremental_passes.clear();
  if (auto swept = store.cache().remove_orphan_raw_files(account.id, ""); !swept) return fail(std::move(swept.error()));
  return {};
}

void SyncReport::add(const SyncReport& other) {
  accounts_synced += other.accounts_synced;
  mailboxes_synced += other.mailboxes_synced;
  messages_seen += other.messages_seen;
  messages_stored += other.messages_stored;
}

namespace {

// What a pass asks of the server's mailbox list (see listing_due), one value for each of
// the backend's listings a pass may make, by the backend's names. Either tells every
// mailbox's counts, and under CONDSTORE the state of every mailbox but the selected one.
enum class Listing {
  kKeepingSelection,  // mailboxes_keeping_selection(): the selected mailbox stays selected
  kStates,            // mailboxes_and_states(): after leaving the selected mailbox, its state told too
};

// Lists the account's mailboxes, settles the cached ones the listing lacks
// (settle_unlisted_mailboxes) and writes the records of those there: listed, or answered
// for by the server though the listing left them out.
Result<SettledMailboxes> list_account_mailboxes(const MailStore& store, const AccountConfig& account,
                                                BackendSession& session, Listing listing) {
  auto started = listing == Listing::kKeepingSelection ? session.backend->mailboxes_keeping_selection()
                                             : session.backend->mailboxes_and_states();
  if (!started) return fail("Starting IMAP mailbox list failed: " + started.error().chain_text());
  auto mailboxes = std::move(*started).wait();
  if (!mailboxes) return fail("Listing IMAP mailboxes failed: " + mailboxes.error().chain_text());
  if (listing == Listing::kStates) session.listed_at = Clock::now();
  log::debug(kTarget, "Fetched {} mailbox records for account={}", mailboxes->size(), account.id);
  auto settled = settle_unlisted_mailboxes(store, account, session, *mailboxes);
  if (!settled) return fail(std::move(settled.error()));
  if (auto written = store.cache().upsert_mailboxes(mailbox_records(account, settled->mailboxes)); !written)
    return fail(std::move(written.error()));
  return settled;
}

// How a pass lists the account's mailboxes. Every pass lists them with their counts, so
// that each folder's total and unread count is the server's after any sync, and a folder
// made or deleted on the server shows at once. `Sync *` leaves the selected mailbox
// first, so that every state is told and settles the unchanged mailboxes without a
// SELECT each; so does a pass when the session has no listing yet or its last such
// listing is kListingInterval old. Any other pass keeps the selected mailbox selected,
// so that a NOOP keeps its refresh current without a SELECT.
Listing listing_due(const std::optional<std::string>& selector, const BackendSession& session) {
  if ((selector && *selector == "*") || !session.listed_at || session.backend->known_mailboxes().empty() ||
      Clock::now() - *session.listed_at >= kListingInterval)
    return Listing::kStates;
  return Listing::kKeepingSelection;
}

// The counts of the chosen mailboxes as they are now. Mailbox values share their counts
// with the backend, which the passes update: a copy is what tells a change afterwards.
std::map<MailboxHash, imap::MailboxCounts> counts_of(const std::map<MailboxHash, imap::Mailbox>& mailboxes,
                                                     const std::vector<MailboxHash>& chosen) {
  std::map<MailboxHash, imap::MailboxCounts> counts;
  for (MailboxHash hash : chosen)
    if (auto found = mailboxes.find(hash); found != mailboxes.end())
      counts[hash] = found->second.counts().value_or(imap::MailboxCounts{});
  return counts;
}

std::map<MailboxHash, imap::Mailbox> chosen_only(const std::map<MailboxHash, imap::Mailbox>& mailboxes,
                                                 const std::vector<MailboxHash>& chosen) {
  std::map<MailboxHash, imap::Mailbox> kept;
  for (MailboxHash hash : chosen)
    if (auto found = mailboxes.find(hash); found != mailboxes.end()) kept.emplace(hash, found->second);
  return kept;
}

// The records of the chosen mailboxes whose counts the passes changed, for a pass that
// did not list: what did not change is not written again.
std::vector<mail_store::MailboxRecord> changed_records(const AccountConfig& account,
                                                       const std::map<MailboxHash, imap::Mailbox>& mailboxes,
                                                       const std::map<MailboxHash, imap::MailboxCounts>& before) {
  std::map<MailboxHash, imap::Mailbox> changed;
  for (const auto& [hash, counts] : before) {
    auto mailbox = mailboxes.find(hash);
    if (mailbox != mailboxes.end() && mailbox->second.counts().value_or(imap::MailboxCounts{}) != counts)
      changed.emplace(hash, mailbox->second);
  }
  return mailbox_records(account, changed);
}

}  // namespace

Result<SyncReport> sync_account_blocking(const MailStore& store, const AccountConfig& account,
                                         const std::optional<std::string>& selector, BackendSession& session) {
  if (auto settled = settle_account_origin(store, account, session); !settled) return fail(std::move(settled.error()));
  if (auto online = ensure_online(*session.backend, account.id); !online) return fail(std::move(online.error()));
  const Listing asked = listing_due(selector, session);
  // Read before the listing drops a mailbox the server no longer has: a selector that named
  // it by hash then fails naming it by its path.
  auto cached_paths = cached_paths_for(store, account.id, selector);
  if (!cached_paths) return fail(std::move(cached_paths.error()));
  auto listing = list_account_mailboxes(store, account, session, asked);
  if (!listing) return fail(std::move(listing.error()));
  const std::map<MailboxHash, imap::Mailbox> mailboxes = std::move(listing->mailboxes);

  auto chosen = select_mailboxes(selector, mailboxes, *cached_paths, listing->hidden);
  if (!chosen) return fail(std::move(chosen.error()));
  // A mailbox shown again after a gap gets the full pass it is due now, with the chosen.
  for (MailboxHash hash : listing->listed_again)
    if (auto found = mailboxes.find(hash); found != mailboxes.end() && found->second.selectable &&
                                           std::find(chosen->begin(), chosen->end(), hash) == chosen->end())
      chosen->push_back(hash);
  const auto counts_before = counts_of(mailboxes, *chosen);
  PassTotals totals;
  uint32_t synced = 0;
  std::vector<std::string> failures;  // "`label`: reason" of each mailbox that failed
  std::optional<Error> last_error;    // a single chosen mailbox keeps its own error
  std::optional<Error> first_error;   // whose kind a pass with some failures answers with
  std::vector<std::string> settled;   // settled by a listing with states, marked synced together
  const RecordedPoints recorded = recorded_sync_points(store, account.id);
  // Before the passes, each of which catches its own mailbox up.
  if (auto marked = record_behind_listing(store, account, session, mailboxes, recorded); !marked)
    return fail(std::move(marked.error()));
  for (MailboxHash mailbox : *chosen) {
    const std::string label = mailbox_label(mailboxes, mailbox);
    const auto point = recorded_sync_point(store, account.id, recorded, mailbox, label);
    // This pass's listing told the state of every mailbox but the selected one.
    if (settle_by_listing(session, mailbox, point)) {
      // After a listing that kept the selection, like an incremental pass that found
      // nothing: a pass that changed nothing writes nothing.
      if (asked == Listing::kStates) settled.push_back(std::to_string(mailbox));
      log_incremental_done(account, label, IncrementalCounts{}, Clock::now());
      ++synced;
      continue;
    }
    auto pass = sync_mailbox(store, account, session, mailbox, label, point);
    if (!pass) {
      // One mailbox the server will not give out must not keep the others stale.
      log::warn(kTarget, "Mailbox sync failed; the other mailboxes go on account={} mailbox={} error={}", account.id,
                label, pass.error().chain_text());
      failures.push_back(fmt::format("`{}`: {}", label, pass.error().chain_text()));
      if (!first_error) first_error = pass.error();
      last_error = std::move(pass.error());
      continue;
    }
    ++synced;
    totals.seen += pass->seen;
    totals.stored += pass->stored;
  }
  if (auto marked = store.cache().mark_mailboxes_synced(account.id, settled); !marked)
    return fail(std::move(marked.error()));
  if (!chosen->empty() && synced == 0) {
    if (last_error && chosen->size() == 1) return fail(std::move(*last_error));
    return fail_like(*last_error, fmt::format("Every mailbox failed to sync: {}", fmt::join(failures, "; ")));
  }
  // Again, now that the passes have brought the chosen mailboxes' counts up to date (the
  // listing wrote every other mailbox's). A pass that changed messages writes the chosen
  // mailboxes' records even when their counts came out the same (the cache's own writes
  // may have moved the stored ones).
  const bool changed_messages = totals.seen > 0 || totals.stored > 0;
  auto records = changed_messages ? mailbox_records(account, chosen_only(mailboxes, *chosen))
                                  : changed_records(account, mailboxes, counts_before);
  if (auto written = store.cache().upsert_mailboxes(records); !written) return fail(std::move(written.error()));
  // The others are stored, but a pass that left some mailboxes behind is no success: the
  // answer names each with its reason, and keeps the kind of the first (a full disk).
  if (!failures.empty())
    return fail_like(*first_error, fmt::format("Syncing {} of {} mailboxes failed: {}", failures.size(),
                                               chosen->size(), fmt::join(failures, "; ")));
  SyncReport report;
  report.accounts_synced = 1;
  report.mailboxes_synced = synced;
  report.messages_seen = saturating_u32(totals.seen);
  report.messages_stored = saturating_u32(totals.stored);
  return report;
}

std::string permissions_json(const imap::MailboxPermissions& p) {
  return fmt::format(
      "{{\"change_permissions\":{},\"create_child\":{},\"create_messages\":{},\"delete_mailbox\":{},"
      "\"delete_messages\":{},\"remove_messages\":{},\"rename_messages\":{},\"set_flags\":{}}}",
      p.change_permissions, p.create_child, p.create_messages, p.delete_mailbox, p.delete_messages, p.remove_messages,
      p.rename_messages, p.set_flags);
}

std::vector<mail_store::MailboxRecord> mailbox_records(const AccountConfig& account,
                                                       const std::map<MailboxHash, imap::Mailbox>& mailboxes) {
  std::vector<mail_store::MailboxRecord> records;
  records.reserve(mailboxes.size());
  for (const auto& [hash, mailbox] : mailboxes) {
    // A mailbox that cannot be selected holds nothing to count. Counts the server did not
    // give a selectable one are left out: its record keeps the last ones the store holds.
    const auto given = mailbox.counts();
    const auto counts = given.value_or(imap::MailboxCounts{});
    mail_store::MailboxRecord record;
    record.permissions_json = permissions_json(mailbox.permissions);
    record.account_id = account.id;
    record.hash = std::to_string(hash);
    record.path = mailbox.path;
    record.name = mailbox.name;
    if (mailbox.parent) record.parent_hash = std::to_string(*mailbox.parent);
    record.special_usage = std::string(imap::special_use_name(mailbox.special_use));
    record.subscribed = mailbox.subscribed;
    record.total = counts.total;
    record.unseen = counts.unseen;
    record.counts_given = given.has_value() || !mailbox.selectable;
    record.selectable = mailbox.selectable;
    record.personal_path = mailbox.personal_path;
    record.personal = mailbox.personal;
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace wrenbox_core::sync
