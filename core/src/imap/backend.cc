// The backend's connection, its SELECT and what it keeps of each mailbox, and the registry of
// backend kinds.

#include <fmt/format.h>

#include <charconv>

#include "backend_parts.h"

namespace wrenbox_core::imap {

// An empty is_subscribed is replaced by a default that accepts every mailbox, while on_event_ may
// stay empty because emit() tests it. The hash is taken from settings_.name since the parameter
// has been moved from by then, so settings_ must be declared before account_hash_.
ImapBackend::ImapBackend(AccountSettings settings, std::unique_ptr<ServerSettings> server, IsSubscribed is_subscribed,
                         EventCallback on_event)
    : settings_(std::move(settings)),
      server_(std::move(server)),
      is_subscribed_(is_subscribed ? std::move(is_subscribed) : IsSubscribed(default_is_subscribed)),
      on_event_(std::move(on_event)),
      account_hash_(imap::account_hash(settings_.name)) {}

ImapBackend::~ImapBackend() = default;

// connect_locked() calls this with mutex_ held, so the callback then runs inside the backend's
// lock.
void ImapBackend::emit(BackendEvent event) {
  if (on_event_) on_event_(account_hash_, std::move(event));
}

Status ImapBackend::connect_locked() {
  // The selected mailbox belongs to the old connection, as a new IMAP session starts with none. If
  // the open fails both stay empty, and the next connection_locked() tries again.
  connection_.reset();
  selected_.reset();
  auto opened = Connection::open(server_->connection);
  if (!opened) return std::unexpected(opened.error());
  connection_.emplace(std::move(*opened));
  // Tells one connection from the next. The quiet note and the commands a body stream sent ahead
  // keep this number, and are dropped when it no longer matches.
  ++connection_number_;
  emit(backend_event::AccountStateChange{"Connected"});
  return {};
}

Result<Connection*> ImapBackend::connection_locked() {
  // Reconnects when the connection is missing or broken. The pointer handed back is good only
  // until the next reconnect, so it should not be kept beyond the lock.
  if (!connection_ || !connection_->usable()) {
    if (auto connected = connect_locked(); !connected) return std::unexpected(connected.error());
  }
  return &*connection_;
}

std::vector<std::string> ImapBackend::capabilities() const {
  std::lock_guard lock(mutex_);
  if (!connection_) return {};
  return {connection_->capabilities().begin(), connection_->capabilities().end()};
}

bool ImapBackend::connection_compressed() const {
  std::lock_guard lock(mutex_);
  return connection_ && connection_->is_compressed();
}

bool ImapBackend::connection_usable() const {
  std::lock_guard lock(mutex_);
  return connection_ && connection_->usable();
}

Result<Operation<void>> ImapBackend::online() {
  // The work happens when the operation is run, and the lock is taken then, not here. It captures
  // this, so the backend must outlive the operation.
  return Operation<void>([this]() -> Status {
    std::lock_guard lock(mutex_);
    if (connection_ && connection_->usable()) {
      // Must be read before the NOOP goes out: note_quiet_noop_locked() compares it with the count
      // stored at the last refresh to see whether another command came between.
      const uint64_t before = connection_->commands_sent();
      // Whether it brought anything is all the answer tells: a server that floods it costs
      // a flag, not a list of what it sent.
      bool news = false;
      if (auto answered = connection_->run(Command("NOOP"), [&](UntaggedResponse&&) -> Status {
            news = true;
            return {};
          })) {
        note_quiet_noop_locked(news, before);
        return {};
      }
      logging::debug(kTarget, "IMAP connection lost; reconnecting account={}", settings_.name);
    }
    return connect_locked();
  });
}

// A NOOP that came straight after the selected mailbox's refresh and brought no untagged
// response keeps that refresh current; anything else it brought (new mail, an expunge, a
// flag change) sends the next refresh to the server.
void ImapBackend::note_quiet_noop_locked(bool brought_news, uint64_t commands_before) {
  if (!quiet_) return;
  if (brought_news || quiet_->connection_number != connection_number_ ||
      quiet_->commands_sent != commands_before) {
    quiet_.reset();
    return;
  }
  // Moves the note past the NOOP itself. If the refresh ended at 7 commands, the NOOP makes it 8
  // and 8 is stored; had some other command gone out first, commands_before would be 8 against a
  // stored 7 and the note would have been dropped above.
  quiet_->commands_sent = connection_->commands_sent();
}

bool ImapBackend::quiet_since_refresh_locked(MailboxHash mailbox) const {
  // True only if nothing could have been missed since the refresh: same mailbox still selected,
  // same live connection, and no command sent that the note does not account for.
  return quiet_ && quiet_->mailbox == mailbox && selected_ == mailbox && connection_ && connection_->usable() &&
         quiet_->connection_number == connection_number_ && quiet_->commands_sent == connection_->commands_sent() &&
         uses_condstore_locked();
}

bool ImapBackend::uses_condstore_locked() const {
  // Needs both the setting and the server's word, and is false without a connection.
  // select_locked() therefore connects before it asks.
  return server_->use_condstore && connection_ && connection_->has_capability("CONDSTORE");
}

Command ImapBackend::select_command(const std::string& name) const {
  Command select("SELECT");
  select.string(name);
  if (uses_condstore_locked()) select.text("(CONDSTORE)");
  return select;
}

void ImapBackend::note_select_response(const UntaggedResponse& response, bool condstore, SelectInfo& info) {
  if (auto* count = std::get_if<CountData>(&response.data); count && count->kind == "EXISTS") info.exists = count->number;
  auto* status = std::get_if<StatusText>(&response.data);
  if (!status || !status->code || status->code->arguments.empty()) return;
  uint64_t value = 0;
  const std::string& argument = status->code->arguments.front();
  // The value stays 0 when the argument is not a number or does not fit, so an unreadable code is
  // stored as 0 rather than failing the SELECT.
  std::from_chars(argument.data(), argument.data() + argument.size(), value);
  if (status->code->name == "UIDVALIDITY") info.uidvalidity = value;
  if (status->code->name == "UIDNEXT") info.uidnext = value;
  // Taken only when the SELECT asked for CONDSTORE; otherwise the field keeps its initial value
  // even if the server sends the code.
  if (status->code->name == "HIGHESTMODSEQ" && condstore) info.highest_modseq = value;
}

Result<ImapBackend::SelectInfo> ImapBackend::select_locked(MailboxHash mailbox, bool force) {
  auto name = mailbox_name(mailbox);
  if (!name) return std::unexpected(name.error());
  auto connection = connection_locked();
  if (!connection) return std::unexpected(connection.error());
  auto& state = states_[mailbox];
  if (!state) state = std::make_unique<MailboxState>();
  // Answers from the last SELECT without asking the server, so its numbers may be older than the
  // mailbox; force gets fresh ones. The connection was checked first because a reconnect clears
  // selected_, and this test would otherwise match a mailbox the new connection has not selected.
  if (!force && selected_ == mailbox) return state->last_select;
  // A failed SELECT leaves the server with no mailbox selected. Clearing this first keeps the two
  // in step, and the next call sends SELECT again.
  selected_.reset();
  const bool condstore = uses_condstore_locked();
  SelectInfo info;
  std::optional<uint32_t> permanent_flags;
  auto done = (*connection)->run(select_command(*name), [&](UntaggedResponse&& response) -> Status {
    note_select_response(response, condstore, info);
    if (auto* status = std::get_if<StatusText>(&response.data); status && status->code &&
                                                                status->code->name == "PERMANENTFLAGS")
      permanent_flags = flags_from_imap(status->code->arguments);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  // The answer is stored only once the command has succeeded; after a failure the state still
  // holds the previous SELECT.
  selected_ = mailbox;
  state->last_select = info;
  state->permanent_flags = permanent_flags;
  return info;
}

void ImapBackend::update_counts_locked(MailboxHash mailbox) {
  auto box = mailboxes_.find(mailbox);
  auto state = states_.find(mailbox);
  // Before a full listing, known covers only part of the mailbox or none of it, and counting it
  // would publish totals that are too low.
  if (box == mailboxes_.end() || state == states_.end() || !state->second->known_valid) return;
  MailboxCounts counts;
  counts.total = state->second->known.size();
  for (const auto& [uid, bits] : state->second->known)
    if ((bits & flag_bits::seen) == 0) ++counts.unseen;
  box->second.counts_cell->set(counts);
}

void ImapBackend::forget_messages_locked(MailboxHash mailbox, const std::vector<uint64_t>& uids) {
  auto name = mailbox_name(mailbox);
  auto& state = states_[mailbox];
  if (!state) state = std::make_unique<MailboxState>();
  // UIDs should be distinct, as each one can lower the basis count. A UID at or above the basis's
  // uidnext came later and was never counted: with uidnext 50 and exists 10, removing 48 and 52
  // leaves 9.
  for (uint64_t uid : uids) {
    state->known.erase(uid);
    if (name) uid_index_.erase(envelope_hash(uid, *name));
    // A message of the basis that this session removed from the server (the caller drops
    // its copy too) no longer counts in it.
    if (state->basis_only && uid < state->basis->uidnext && state->basis->exists > 0) --state->basis->exists;
  }
  update_counts_locked(mailbox);
}

Result<Operation<uint64_t>> ImapBackend::uidvalidity(MailboxHash mailbox) {
  {
    // An unknown mailbox fails here, before an operation is made. The braces release the lock at
    // once, since the operation takes it again when it runs.
    std::lock_guard lock(mutex_);
    if (auto name = mailbox_name(mailbox); !name) return std::unexpected(name.error());
  }
  return Operation<uint64_t>([this, mailbox]() -> Result<uint64_t> {
    std::lock_guard lock(mutex_);
    // Not forced: UIDVALIDITY comes from the stored SELECT when the mailbox is already selected,
    // and costs a SELECT otherwise.
    auto info = select_locked(mailbox, false);
    if (!info) return std::unexpected(info.error());
    return info->uidvalidity;
  });
}

namespace {
Result<std::unique_ptr<ImapBackend>> create_imap(const AccountSettings& settings, IsSubscribed is_subscribed,
                                                 EventCallback on_event) {
  return ImapBackend::create(settings, std::move(is_subscribed), std::move(on_event));
}
}  // namespace

// The match is exact, so "IMAP" finds nothing. An unknown kind is an empty result, not an error,
// and the caller has to test for it.
std::optional<BackendCreator> find_backend_creator(std::string_view kind) {
  if (kind == "imap") return &create_imap;
  return std::nullopt;
}

}  // namespace wrenbox_core::imap
