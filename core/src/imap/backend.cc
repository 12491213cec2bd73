#include "wrenbox_core/imap/backend.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <set>
#include <tuple>
#include <unordered_map>

#include "wrenbox_core/imap/refresh_plan.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/net/mail_stream.h"
#include "wrenbox_core/process.h"
#include "wrenbox_core/siphash.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::imap {
namespace {

constexpr std::string_view kTarget = "imap";
constexpr size_t kHeaderBatch = 500;

Result<bool> parse_bool(std::string_view key, std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return fail(fmt::format("Invalid value `{}` for IMAP setting {}: expected true or false", value, key));
}

// A decimal number and nothing else.
std::optional<uint64_t> parse_number(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<uint64_t> parse_unsigned(std::string_view key, std::string_view value, uint64_t max) {
  auto number = parse_number(value);
  if (!number || *number > max) return fail(fmt::format("Invalid value `{}` for IMAP setting {}", value, key));
  return *number;
}

// "1:5,7,9:12" from UIDs in any order.
std::string uid_set(std::vector<uint64_t> uids) {
  std::sort(uids.begin(), uids.end());
  std::string out;
  for (size_t i = 0; i < uids.size();) {
    size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] <= uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(uids[i]);
    if (uids[j] != uids[i]) out += ":" + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

// The UIDs of a COPYUID set ("4:6,9") in the server's order, which pairs the source and
// destination sets element by element; nothing when it does not parse or is too long to
// be the answer to one of our commands.
std::optional<std::vector<uint64_t>> parse_uid_list(std::string_view text) {
  constexpr size_t kMaxUids = 100000;
  std::vector<uint64_t> uids;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    size_t colon = part.find(':');
    auto first = parse_number(part.substr(0, colon));
    auto last = colon == std::string_view::npos ? first : parse_number(part.substr(colon + 1));
    if (!first || !last) return std::nullopt;
    // A range may be written either way round; its UIDs then run downwards.
    const bool down = *first > *last;
    if ((down ? *first - *last : *last - *first) >= kMaxUids - uids.size()) return std::nullopt;
    for (uint64_t uid = *first;; uid = down ? uid - 1 : uid + 1) {
      uids.push_back(uid);
      if (uid == *last) break;
    }
  }
  return uids;
}

// INTERNALDATE "17-Jul-1996 02:44:25 -0700" as Unix seconds; 0 when it does not parse.
int64_t parse_internal_date(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, zone = 0;
  char month_text[4] = {};
  char sign = '+';
  std::string copy(trim_white_space(text));
  if (std::sscanf(copy.c_str(), "%d-%3c-%d %d:%d:%d %c%d", &day, month_text, &year, &hour, &minute, &second, &sign,
                  &zone) != 8)
    return 0;
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (ascii_iequals(kMonths[i], month_text)) month = i;
  if (month < 0) return 0;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  int64_t utc = timegm(&tm);
  int64_t offset = (zone / 100) * 3600 + (zone % 100) * 60;
  return sign == '-' ? utc + offset : utc - offset;
}

struct FlagState {
  uint32_t bits = 0;
  std::vector<std::string> keywords;
};

// Special uses from names, for servers that mark none (or not this one).
struct NamedUse {
  SpecialUse use;
  size_t rank;  // 0 for the use's usual name ("Sent"), higher for its other names ("Sent Mail")
};

std::optional<NamedUse> special_use_from_name(std::string_view name) {
  struct Entry {
    std::string_view name;
    SpecialUse use;
  };
  // The names of each use in order of preference, its usual name first.
  static constexpr Entry kNames[] = {
      {"sent", SpecialUse::sent},        {"sent items", SpecialUse::sent},      {"sent messages", SpecialUse::sent},
      {"sent mail", SpecialUse::sent},   {"drafts", SpecialUse::drafts},        {"draft", SpecialUse::drafts},
      {"trash", SpecialUse::trash},      {"deleted items", SpecialUse::trash},  {"deleted messages", SpecialUse::trash},
      {"junk", SpecialUse::junk},        {"spam", SpecialUse::junk},            {"junk e-mail", SpecialUse::junk},
      {"archive", SpecialUse::archive},  {"archives", SpecialUse::archive},     {"flagged", SpecialUse::flagged},
      {"starred", SpecialUse::flagged},
  };
  for (const Entry* entry = std::begin(kNames); entry != std::end(kNames); ++entry) {
    if (!ascii_iequals(entry->name, name)) continue;
    auto rank = std::count_if(std::begin(kNames), entry, [&](const Entry& e) { return e.use == entry->use; });
    return NamedUse{entry->use, static_cast<size_t>(rank)};
  }
  return std::nullopt;
}

std::optional<SpecialUse> special_use_from_attributes(const std::vector<std::string>& attributes) {
  struct Entry {
    std::string_view attribute;
    SpecialUse use;
  };
  static constexpr Entry kAttributes[] = {
      {"\\Sent", SpecialUse::sent},   {"\\Drafts", SpecialUse::drafts},   {"\\Trash", SpecialUse::trash},
      {"\\Junk", SpecialUse::junk},   {"\\Archive", SpecialUse::archive}, {"\\Flagged", SpecialUse::flagged},
  };
  for (const auto& attribute : attributes)
    for (const auto& entry : kAttributes)
      if (ascii_iequals(entry.attribute, attribute)) return entry.use;
  return std::nullopt;
}

bool has_attribute(const std::vector<std::string>& attributes, std::string_view wanted) {
  return std::any_of(attributes.begin(), attributes.end(),
                     [&](const std::string& a) { return ascii_iequals(a, wanted); });
}

// The tagged completion with its untagged responses, for commands whose result codes
// (COPYUID, APPENDUID) matter.
struct Completed {
  std::vector<UntaggedResponse> untagged;
  StatusText tagged;
};

Result<Completed> run_collecting(Connection& connection, const Command& command) {
  Completed out;
  auto done = connection.run(command, [&](UntaggedResponse&& response) -> Status {
    out.untagged.push_back(std::move(response));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  out.tagged = std::move(*done);
  return out;
}

// The numbers a SEARCH answers, in the order the server sent them.
Result<std::vector<uint64_t>> run_search(Connection& connection, const Command& command) {
  auto responses = connection.run(command);
  if (!responses) return std::unexpected(responses.error());
  std::vector<uint64_t> numbers;
  for (const auto& response : *responses)
    if (auto* search = std::get_if<SearchData>(&response.data))
      numbers.insert(numbers.end(), search->numbers.begin(), search->numbers.end());
  return numbers;
}

// The response code of that name, from the tagged completion or an untagged status (a
// MOVE reports COPYUID in an untagged OK).
const ResponseCode* find_code(const Completed& completed, std::string_view name) {
  if (completed.tagged.code && completed.tagged.code->name == name) return &*completed.tagged.code;
  for (const auto& response : completed.untagged)
    if (auto* status = std::get_if<StatusText>(&response.data); status && status->code && status->code->name == name)
      return &*status->code;
  return nullptr;
}

}  // namespace

MailboxPermissions permissions_from_rights(std::string_view rights) {
  std::string all(rights);
  // The obsolete rights stand for the rights that replaced them: "c" for creating and
  // deleting mailboxes, "d" for deleting messages and expunging them.
  if (all.find('c') != std::string::npos) all += "kx";
  if (all.find('d') != std::string::npos) all += "te";
  auto has = [&](char c) { return all.find(c) != std::string::npos; };
  MailboxPermissions p;
  p.create_messages = has('i');
  p.remove_messages = has('t') && has('e');
  p.set_flags = has('w') || has('s');
  p.create_child = has('k');
  p.rename_messages = has('i') && has('t');
  p.delete_messages = has('t');
  p.delete_mailbox = has('x');
  p.change_permissions = has('a');
  return p;
}

void assign_special_uses_by_name(std::map<MailboxHash, Mailbox>& mailboxes) {
  std::set<SpecialUse> claimed;
  for (const auto& [hash, box] : mailboxes)
    if (box.special_use != SpecialUse::normal) claimed.insert(box.special_use);
  // Per use, the best candidate: the usual name first, then the shallowest, then the
  // path, so the choice never depends on the order of the hashes.
  struct Candidate {
    size_t rank = 0;
    size_t depth = 0;
    std::string path;
    MailboxHash hash = 0;
  };
  auto better = [](const Candidate& a, const Candidate& b) {
    return std::tie(a.rank, a.depth, a.path) < std::tie(b.rank, b.depth, b.path);
  };
  std::map<SpecialUse, Candidate> chosen;
  for (const auto& [hash, box] : mailboxes) {
    if (box.special_use != SpecialUse::normal || !box.selectable) continue;
    auto named = special_use_from_name(box.name);
    if (!named || claimed.contains(named->use)) continue;
    Candidate candidate{named->rank, static_cast<size_t>(std::count(box.path.begin(), box.path.end(), '/')),
                        box.path, hash};
    auto found = chosen.find(named->use);
    if (found == chosen.end() || better(candidate, found->second)) chosen[named->use] = std::move(candidate);
  }
  for (const auto& [use, candidate] : chosen) mailboxes.at(candidate.hash).special_use = use;
}

bool default_is_subscribed(std::string_view) { return true; }

std::optional<UidEntry> UidIndex::lookup(EnvelopeHash hash) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(hash);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void UidIndex::insert(EnvelopeHash hash, UidEntry entry) {
  std::lock_guard lock(mutex_);
  entries_[hash] = entry;
}

void UidIndex::erase(EnvelopeHash hash) {
  std::lock_guard lock(mutex_);
  entries_.erase(hash);
}

size_t UidIndex::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

struct ImapBackend::ServerSettings {
  ConnectionOptions connection;
  bool use_condstore = true;
};

// What the session last saw of one mailbox: the basis of refresh.
struct ImapBackend::MailboxState {
  bool known_valid = false;  // a full listing happened in this session
  uint64_t uidvalidity = 0;
  uint64_t highest_modseq = 0;
  std::map<uint64_t, uint32_t> known;  // UID -> flag bits
  SelectInfo last_select;
  // The SELECT the last listing or refresh ran under. When basis_only, no listing was
  // made (known is empty): the basis alone, adopted from an earlier session, stands for it.
  std::optional<SelectInfo> basis;
  bool basis_only = false;
};

Result<std::unique_ptr<ImapBackend>> ImapBackend::create(const AccountSettings& settings, IsSubscribed is_subscribed,
                                                         EventCallback on_event) {
  auto server = std::make_unique<ServerSettings>();
  ConnectionOptions& c = server->connection;
  bool use_tls = true;
  bool use_starttls = false;
  std::optional<std::string> password;
  std::optional<std::string> password_command;
  std::chrono::seconds password_command_timeout = kDefaultPasswordCommandTimeout;
  for (const auto& [key, value] : settings.server_settings) {
    Status ok;
    auto set_bool = [&](bool& target) {
      auto parsed = parse_bool(key, value);
      if (parsed) target = *parsed;
      else ok = std::unexpected(parsed.error());
    };
    if (key == "server_hostname") c.host = value;
    else if (key == "server_username") c.username = value;
    else if (key == "server_port") {
      auto port = parse_unsigned(key, value, 65535);
      if (port) c.port = static_cast<uint16_t>(*port);
      else ok = std::unexpected(port.error());
    } else if (key == "use_tls") set_bool(use_tls);
    else if (key == "use_starttls") set_bool(use_starttls);
    else if (key == "use_condstore") set_bool(server->use_condstore);
    else if (key == "use_deflate") set_bool(c.use_deflate);
    else if (key == "timeout") {
      auto seconds = parse_unsigned(key, value, 86400 * 365);
      if (seconds) c.timeout = std::chrono::seconds(*seconds);
      else ok = std::unexpected(seconds.error());
    } else if (key == "password_command_timeout") {
      auto seconds = parse_unsigned(key, value, 86400);
      if (seconds) password_command_timeout = std::chrono::seconds(*seconds);
      else ok = std::unexpected(seconds.error());
    } else if (key == "server_password") password = value;
    else if (key == "server_password_command") password_command = value;
    if (!ok) return std::unexpected(ok.error());
  }
  if (c.host.empty()) return fail("IMAP server_hostname is not configured");
  c.security = use_starttls ? net::Security::starttls : use_tls ? net::Security::implicit : net::Security::none;
  if (password_command) {
    auto secret = run_password_command("IMAP", *password_command, password_command_timeout);
    if (!secret) return std::unexpected(secret.error());
    c.password = std::move(*secret);
  } else if (password) {
    c.password = *password;
  } else {
    return fail("No IMAP password is configured");
  }
  return std::unique_ptr<ImapBackend>(
      new ImapBackend(settings, std::move(server), std::move(is_subscribed), std::move(on_event)));
}

ImapBackend::ImapBackend(AccountSettings settings, std::unique_ptr<ServerSettings> server, IsSubscribed is_subscribed,
                         EventCallback on_event)
    : settings_(std::move(settings)),
      server_(std::move(server)),
      is_subscribed_(is_subscribed ? std::move(is_subscribed) : IsSubscribed(default_is_subscribed)),
      on_event_(std::move(on_event)),
      account_hash_(imap::account_hash(settings_.name)) {}

ImapBackend::~ImapBackend() = default;

void ImapBackend::emit(BackendEvent event) {
  if (on_event_) on_event_(account_hash_, std::move(event));
}

Status ImapBackend::connect_locked() {
  connection_.reset();
  selected_.reset();
  auto opened = Connection::open(server_->connection);
  if (!opened) return std::unexpected(opened.error());
  connection_.emplace(std::move(*opened));
  ++connection_number_;
  emit(backend_event::AccountStateChange{"Connected"});
  return {};
}

Result<Connection*> ImapBackend::connection_locked() {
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
  return Operation<void>([this]() -> Status {
    std::lock_guard lock(mutex_);
    if (connection_ && connection_->usable()) {
      if (connection_->run(Command("NOOP"))) return {};
      logging::debug(kTarget, "IMAP connection lost; reconnecting account={}", settings_.name);
    }
    return connect_locked();
  });
}

Result<std::string> ImapBackend::mailbox_name(MailboxHash mailbox) const {
  auto found = mailboxes_.find(mailbox);
  if (found == mailboxes_.end()) return fail(fmt::format("Unknown mailbox hash {}", mailbox));
  return found->second.full_name;
}

std::map<MailboxHash, Mailbox> ImapBackend::known_mailboxes() const {
  std::lock_guard lock(mutex_);
  return mailboxes_;
}

Result<Operation<std::map<MailboxHash, Mailbox>>> ImapBackend::mailboxes() {
  return Operation<std::map<MailboxHash, Mailbox>>([this] {
    std::lock_guard lock(mutex_);
    return list_locked(false);
  });
}

Result<Operation<std::map<MailboxHash, Mailbox>>> ImapBackend::mailboxes_and_states() {
  return Operation<std::map<MailboxHash, Mailbox>>([this] {
    std::lock_guard lock(mutex_);
    return list_locked(true);
  });
}

Result<std::map<MailboxHash, Mailbox>> ImapBackend::list_locked(bool leave_selected) {
  auto connection = connection_locked();
  if (!connection) return std::unexpected(connection.error());
  Connection& c = **connection;
  bool list_status = c.has_capability("LIST-STATUS");
  bool special_use = c.has_capability("SPECIAL-USE");
  // With CONDSTORE the same answer also tells each mailbox's state, so that a pass can
  // leave alone, without selecting it, every mailbox that did not change since its last.
  const bool with_state = uses_condstore_locked();
  const std::string status_items =
      with_state ? "(MESSAGES UNSEEN UIDNEXT UIDVALIDITY HIGHESTMODSEQ)" : "(MESSAGES UNSEEN)";
  Command list("LIST");
  list.string("").string("*");
  if (list_status || special_use) {
    std::string returns = "RETURN (";
    if (special_use) returns += "SPECIAL-USE";
    if (list_status) returns += std::string(special_use ? " " : "") + "STATUS " + status_items;
    list.text(returns + ")");
  }
  // The answers of the LIST and of the queries that follow it.
  std::vector<ListData> listed;
  std::map<std::string, MailboxCounts> counts;
  std::map<std::string, SelectInfo> states;
  std::map<std::string, std::string> rights;
  auto on_untagged = [&](UntaggedResponse&& response) -> Status {
    if (auto* entry = std::get_if<ListData>(&response.data)) listed.push_back(std::move(*entry));
    if (auto* status = std::get_if<StatusData>(&response.data)) {
      auto& items = status->items;
      counts[status->mailbox] = {items["UNSEEN"], items["MESSAGES"]};
      // Only a whole state can be compared with the one a pass recorded.
      if (with_state && items.contains("MESSAGES") && items.contains("UIDVALIDITY") && items.contains("UIDNEXT") &&
          items.contains("HIGHESTMODSEQ"))
        states[status->mailbox] = {.uidvalidity = items["UIDVALIDITY"],
                                   .uidnext = items["UIDNEXT"],
                                   .exists = items["MESSAGES"],
                                   .highest_modseq = items["HIGHESTMODSEQ"]};
    }
    if (auto* data = std::get_if<MyRightsData>(&response.data)) rights[data->mailbox] = data->rights;
    return {};
  };
  // A server answers STATUS of the mailbox selected in this session from that selected
  // view, which lacks what other clients did since (Dovecot still reports the old
  // UIDVALIDITY of a mailbox deleted and created again). So that listing can tell its
  // state as well, the session leaves it first, in the same round trip as the LIST.
  std::optional<MailboxHash> untrusted_state = selected_;
  std::optional<std::string> unselect;
  if (leave_selected && selected_ && c.has_capability("UNSELECT")) {
    auto sent = c.send(Command("UNSELECT"));
    if (!sent) return std::unexpected(sent.error());
    unselect = std::move(*sent);
  }
  auto list_tag = c.send(list);
  if (!list_tag) return std::unexpected(list_tag.error());
  if (unselect) {
    if (auto left = c.finish(*unselect, on_untagged); left) {
      selected_.reset();
      untrusted_state.reset();
    } else if (!c.usable()) {
      return std::unexpected(left.error());
    }
  }
  if (auto done = c.finish(*list_tag, on_untagged); !done) return std::unexpected(done.error());
  std::set<std::string> names;
  for (const auto& entry : listed) names.insert(entry.name);
  auto selectable = [](const ListData& entry) {
    return !has_attribute(entry.attributes, "\\Noselect") && !has_attribute(entry.attributes, "\\NonExistent");
  };

  // The counts the listing lacks and the user's rights: a command per mailbox for each,
  // all pipelined, so a long mailbox list costs about one round trip, not one per mailbox.
  std::vector<Command> queries;
  std::set<std::string> status_asked;
  for (const auto& entry : listed) {
    if (!selectable(entry)) continue;
    if (!list_status && !counts.contains(entry.name)) {
      queries.push_back(Command("STATUS").string(entry.name).text(status_items));
      status_asked.insert(entry.name);
    }
    if (c.has_capability("ACL")) queries.push_back(Command("MYRIGHTS").string(entry.name));
  }
  if (auto queried = c.run_pipelined(queries, on_untagged); !queried) return std::unexpected(queried.error());

  std::map<MailboxHash, Mailbox> result;
  listed_states_.clear();
  for (const auto& entry : listed) {
    Mailbox box;
    box.full_name = entry.name;
    box.hash = mailbox_hash(entry.name);
    box.delimiter = entry.delimiter;
    box.path = entry.name;
    box.name = entry.name;
    if (entry.delimiter) {
      char d = *entry.delimiter;
      if (d != '/') std::replace(box.path.begin(), box.path.end(), d, '/');
      size_t last = entry.name.rfind(d);
      if (last != std::string::npos) {
        box.name = entry.name.substr(last + 1);
        std::string parent = entry.name.substr(0, last);
        if (names.contains(parent)) box.parent = mailbox_hash(parent);
      }
    }
    // The hashes and every command use the server's bytes; people see the decoded name.
    box.path = display_mailbox_name(box.path);
    box.name = display_mailbox_name(box.name);
    box.selectable = selectable(entry);
    if (ascii_iequals(entry.name, "INBOX")) box.special_use = SpecialUse::inbox;
    else if (auto use = special_use_from_attributes(entry.attributes)) box.special_use = *use;
    box.subscribed = is_subscribed_(box.path);
    auto previous = mailboxes_.find(box.hash);
    box.counts_cell = previous != mailboxes_.end() ? previous->second.counts_cell
                                                   : std::make_shared<MailboxCountsCell>();
    if (auto found = counts.find(entry.name); found != counts.end()) {
      box.counts_cell->set(found->second);
    } else if (status_asked.contains(entry.name) || !box.selectable) {
      box.counts_cell->clear();  // a failed status read, or nothing to count
    }
    if (auto found = rights.find(entry.name); found != rights.end()) box.permissions = permissions_from_rights(found->second);
    if (auto found = states.find(entry.name); found != states.end() && box.selectable && box.hash != untrusted_state)
      listed_states_[box.hash] = found->second;
    result.emplace(box.hash, std::move(box));
  }
  // Name fallbacks only for uses that no mailbox announces itself.
  assign_special_uses_by_name(result);
  mailboxes_ = result;
  return result;
}

bool ImapBackend::uses_condstore_locked() const {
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
  std::from_chars(argument.data(), argument.data() + argument.size(), value);
  if (status->code->name == "UIDVALIDITY") info.uidvalidity = value;
  if (status->code->name == "UIDNEXT") info.uidnext = value;
  if (status->code->name == "HIGHESTMODSEQ" && condstore) info.highest_modseq = value;
}

Result<ImapBackend::SelectInfo> ImapBackend::select_locked(MailboxHash mailbox, bool force) {
  auto name = mailbox_name(mailbox);
  if (!name) return std::unexpected(name.error());
  auto connection = connection_locked();
  if (!connection) return std::unexpected(connection.error());
  auto& state = states_[mailbox];
  if (!state) state = std::make_unique<MailboxState>();
  if (!force && selected_ == mailbox) return state->last_select;
  selected_.reset();
  const bool condstore = uses_condstore_locked();
  SelectInfo info;
  auto done = (*connection)->run(select_command(*name), [&](UntaggedResponse&& response) -> Status {
    note_select_response(response, condstore, info);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  selected_ = mailbox;
  state->last_select = info;
  return info;
}

Result<std::map<uint64_t, uint32_t>> ImapBackend::uid_flags_locked(MailboxHash mailbox, std::string_view query) {
  Command fetch("UID FETCH");
  fetch.text(query);
  std::map<uint64_t, uint32_t> flags;
  auto done = connection_->run(fetch, [&](UntaggedResponse&& response) -> Status {
    if (auto* data = std::get_if<FetchData>(&response.data); data && data->uid && data->flags)
      flags[*data->uid] = flags_from_imap(*data->flags);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  (void)mailbox;
  return flags;
}

Result<std::vector<Envelope>> ImapBackend::fetch_envelopes_locked(MailboxHash mailbox,
                                                                  const std::vector<uint64_t>& uids) {
  auto name = mailbox_name(mailbox);
  if (!name) return std::unexpected(name.error());
  if (auto selected = select_locked(mailbox, false); !selected) return std::unexpected(selected.error());
  std::vector<Envelope> envelopes;
  if (uids.empty()) return envelopes;
  Command fetch("UID FETCH");
  fetch.text(uid_set(uids) + " (UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER])");
  const std::set<uint64_t> asked(uids.begin(), uids.end());
  auto done = connection_->run(fetch, [&](UntaggedResponse&& response) -> Status {
    auto* data = std::get_if<FetchData>(&response.data);
    if (!data || !data->uid) return {};
    auto header = data->sections.find("HEADER");
    if (header == data->sections.end()) return {};  // an unsolicited flag update, not our answer
    if (!asked.contains(*data->uid)) {
      logging::debug(kTarget, "Ignoring FETCH data for UID {} that was not asked for account={}", *data->uid,
                     settings_.name);
      return {};
    }
    Envelope envelope;
    envelope.uid = *data->uid;
    envelope.mailbox_hash = mailbox;
    envelope.hash = envelope_hash(envelope.uid, *name);
    if (data->flags) envelope.flags = flags_from_imap(*data->flags, &envelope.keywords);
    envelope.size = data->size.value_or(0);
    if (data->internal_date) envelope.internal_date = parse_internal_date(*data->internal_date);
    envelope.header_bytes = header->second.value_or("");
    uid_index_.insert(envelope.hash, {envelope.uid, mailbox});
    envelopes.push_back(std::move(envelope));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return envelopes;
}

void ImapBackend::update_counts_locked(MailboxHash mailbox) {
  auto box = mailboxes_.find(mailbox);
  auto state = states_.find(mailbox);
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
  for (uint64_t uid : uids) {
    state->known.erase(uid);
    if (name) uid_index_.erase(envelope_hash(uid, *name));
    // A message of the basis that this session removed from the server (the caller drops
    // its copy too) no longer counts in it.
    if (state->basis_only && uid < state->basis->uidnext && state->basis->exists > 0) --state->basis->exists;
  }
  update_counts_locked(mailbox);
}

Result<EnvelopeStream> ImapBackend::fetch(MailboxHash mailbox) {
  std::lock_guard lock(mutex_);
  if (auto name = mailbox_name(mailbox); !name) return std::unexpected(name.error());
  return EnvelopeStream(this, mailbox);
}

// What a complete listing tells of a mailbox: the messages refresh compares with later,
// their UIDs for addressing them, and the counts.
void ImapBackend::remember_listing_locked(MailboxHash mailbox, const std::string& name, const SelectInfo& info,
                                          std::map<uint64_t, uint32_t> flags) {
  auto& state = *states_[mailbox];
  state.known_valid = true;
  state.uidvalidity = info.uidvalidity;
  state.highest_modseq = info.highest_modseq;
  state.basis = info;
  state.basis_only = false;
  for (const auto& [uid, bits] : flags) uid_index_.insert(envelope_hash(uid, name), {uid, mailbox});
  state.known = std::move(flags);
  update_counts_locked(mailbox);
}

Result<std::optional<std::vector<Envelope>>> EnvelopeStream::next() {
  std::lock_guard lock(backend_->mutex_);
  if (!listed_) {
    auto info = backend_->select_locked(mailbox_, true);
    if (!info) return std::unexpected(info.error());
    std::map<uint64_t, uint32_t> listing;
    if (info->exists > 0) {
      auto flags = backend_->uid_flags_locked(mailbox_, "1:* (UID FLAGS)");
      if (!flags) return std::unexpected(flags.error());
      listing = std::move(*flags);
    }
    auto name = backend_->mailbox_name(mailbox_);
    if (!name) return std::unexpected(name.error());
    uidvalidity_ = info->uidvalidity;
    for (const auto& [uid, bits] : listing) pending_uids_.push_back(uid);
    backend_->remember_listing_locked(mailbox_, *name, *info, std::move(listing));
    listed_ = true;
  }
  if (pending_uids_.empty()) return std::optional<std::vector<Envelope>>();
  size_t take = std::min(kHeaderBatch, pending_uids_.size());
  std::vector<uint64_t> batch(pending_uids_.end() - static_cast<std::ptrdiff_t>(take), pending_uids_.end());
  pending_uids_.resize(pending_uids_.size() - take);
  auto envelopes = backend_->fetch_envelopes_locked(mailbox_, batch);
  if (!envelopes) return std::unexpected(envelopes.error());
  return std::optional<std::vector<Envelope>>(std::move(*envelopes));
}

std::vector<std::string> listing_uid_ranges(uint64_t exists, uint64_t uidnext) {
  const uint64_t commands = std::max<uint64_t>(1, (exists + kListingMessagesPerCommand - 1) / kListingMessagesPerCommand);
  if (commands == 1 || uidnext <= commands) return {"1:*"};
  const uint64_t width = (uidnext - 1 + commands - 1) / commands;
  std::vector<std::string> ranges;
  for (uint64_t first = 1;; first += width) {
    if (first + width >= uidnext) {
      ranges.push_back(fmt::format("{}:*", first));
      return ranges;
    }
    ranges.push_back(fmt::format("{}:{}", first, first + width - 1));
  }
}

Result<Operation<MailboxListing>> ImapBackend::list_envelopes(MailboxHash mailbox) {
  {
    std::lock_guard lock(mutex_);
    if (auto name = mailbox_name(mailbox); !name) return std::unexpected(name.error());
  }
  return Operation<MailboxListing>([this, mailbox] {
    std::lock_guard lock(mutex_);
    return list_envelopes_locked(mailbox);
  });
}

Result<MailboxListing> ImapBackend::list_envelopes_locked(MailboxHash mailbox) {
  auto name = mailbox_name(mailbox);
  if (!name) return std::unexpected(name.error());
  auto connection = connection_locked();
  if (!connection) return std::unexpected(connection.error());
  Connection& c = **connection;
  auto& state = states_[mailbox];
  if (!state) state = std::make_unique<MailboxState>();
  selected_.reset();
  const bool condstore = uses_condstore_locked();
  auto listing_command = [](std::string_view range) {
    Command fetch("UID FETCH");
    fetch.text(fmt::format("{} (UID FLAGS RFC822.SIZE INTERNALDATE)", range));
    return fetch;
  };

  // Every answer goes through one handler: a server may run the pipelined commands at once.
  SelectInfo info;
  std::vector<Envelope> envelopes;
  std::unordered_map<uint64_t, size_t> by_uid;  // UID -> index in envelopes
  auto on_untagged = [&](UntaggedResponse&& response) -> Status {
    note_select_response(response, condstore, info);
    auto* data = std::get_if<FetchData>(&response.data);
    if (!data || !data->uid) return {};
    auto known = by_uid.find(*data->uid);
    // A flag update ahead of the message's own answer, which will carry its flags anyway.
    if (known == by_uid.end() && !data->size && !data->internal_date) return {};
    if (known == by_uid.end()) {
      known = by_uid.emplace(*data->uid, envelopes.size()).first;
      Envelope& added = envelopes.emplace_back();
      added.uid = *data->uid;
      added.mailbox_hash = mailbox;
      added.hash = envelope_hash(added.uid, *name);
    }
    Envelope& envelope = envelopes[known->second];
    if (data->flags) {
      envelope.keywords.clear();
      envelope.flags = flags_from_imap(*data->flags, &envelope.keywords);
    }
    if (data->size) envelope.size = *data->size;
    if (data->internal_date) envelope.internal_date = parse_internal_date(*data->internal_date);
    return {};
  };

  // The counts of the mailbox listing say whether one command covers the mailbox; then it
  // goes out with the SELECT, saving a round trip. Otherwise the SELECT's EXISTS and
  // UIDNEXT divide the UIDs into ranges first.
  auto counts = mailboxes_.at(mailbox).counts_cell->get();
  const bool with_select = counts && counts->total <= kListingMessagesPerCommand;
  auto select_tag = c.send(select_command(*name));
  if (!select_tag) return std::unexpected(select_tag.error());
  std::vector<std::string> listing_tags;
  if (with_select) {
    auto tag = c.send(listing_command("1:*"));
    if (!tag) return std::unexpected(tag.error());
    listing_tags.push_back(std::move(*tag));
  }
  if (auto selected = c.finish(*select_tag, on_untagged); !selected) return std::unexpected(selected.error());
  selected_ = mailbox;
  state->last_select = info;
  if (!with_select && info.exists > 0) {
    for (const auto& range : listing_uid_ranges(info.exists, info.uidnext)) {
      auto tag = c.send(listing_command(range));
      if (!tag) return std::unexpected(tag.error());
      listing_tags.push_back(std::move(*tag));
    }
  }
  envelopes.reserve(info.exists);
  by_uid.reserve(info.exists);
  for (const auto& tag : listing_tags) {
    // "1:*" of an empty mailbox is an error to some servers.
    if (auto listed = c.finish(tag, on_untagged); !listed && (info.exists > 0 || !c.usable()))
      return std::unexpected(listed.error());
  }
  by_uid = {};

  std::sort(envelopes.begin(), envelopes.end(), [](const Envelope& a, const Envelope& b) { return a.uid > b.uid; });
  std::map<uint64_t, uint32_t> flags;
  for (const auto& envelope : envelopes) flags.emplace_hint(flags.begin(), envelope.uid, envelope.flags);
  remember_listing_locked(mailbox, *name, info, std::move(flags));
  logging::debug(kTarget, "Listed IMAP mailbox account={} mailbox={} messages={} commands={}", settings_.name,
                 mailbox, envelopes.size(), listing_tags.size());
  return MailboxListing{info.uidvalidity, std::move(envelopes)};
}

Result<Operation<std::vector<EnvelopeHash>>> ImapBackend::index_mailbox(MailboxHash mailbox) {
  {
    std::lock_guard lock(mutex_);
    if (auto name = mailbox_name(mailbox); !name) return std::unexpected(name.error());
  }
  return Operation<std::vector<EnvelopeHash>>([this, mailbox]() -> Result<std::vector<EnvelopeHash>> {
    std::lock_guard lock(mutex_);
    auto info = select_locked(mailbox, true);
    if (!info) return std::unexpected(info.error());
    std::vector<EnvelopeHash> hashes;
    if (info->exists == 0) return hashes;
    auto name = mailbox_name(mailbox);
    auto uids = run_search(*connection_, Command("UID SEARCH ALL"));
    if (!uids) return std::unexpected(uids.error());
    for (uint64_t uid : *uids) {
      EnvelopeHash hash = envelope_hash(uid, *name);
      uid_index_.insert(hash, {uid, mailbox});
      hashes.push_back(hash);
    }
    return hashes;
  });
}

Result<Operation<uint64_t>> ImapBackend::uidvalidity(MailboxHash mailbox) {
  {
    std::lock_guard lock(mutex_);
    if (auto name = mailbox_name(mailbox); !name) return std::unexpected(name.error());
  }
  return Operation<uint64_t>([this, mailbox]() -> Result<uint64_t> {
    std::lock_guard lock(mutex_);
    auto info = select_locked(mailbox, false);
    if (!info) return std::unexpected(info.error());
    return info->uidvalidity;
  });
}

Result<Operation<std::vector<uint64_t>>> ImapBackend::search_header(MailboxHash mailbox, std::string field,
                                                                    std::string value) {
  {
    std::lock_guard lock(mutex_);
    if (auto name = mailbox_name(mailbox); !name) return std::unexpected(name.error());
  }
  return Operation<std::vector<uint64_t>>([this, mailbox, field = std::move(field),
                                           value = std::move(value)]() -> Result<std::vector<uint64_t>> {
    std::lock_guard lock(mutex_);
    if (auto selected = select_locked(mailbox, true); !selected) return std::unexpected(selected.error());
    Command search("UID SEARCH HEADER");
    search.string(field).string(value);
    return run_search(*connection_, search);
  });
}

Result<Operation<std::map<uint64_t, std::string>>> ImapBackend::fetch_header_fields(MailboxHash mailbox,
                                                                                std::vector<uint64_t> uids,
                                                                                std::string fields) {
  {
    std::lock_guard lock(mutex_);
    if (auto name = mailbox_name(mailbox); !name) return std::unexpected(name.error());
  }
  return Operation<std::map<uint64_t, std::string>>(
      [this, mailbox, uids = std::move(uids), fields = std::move(fields)]() -> Result<std::map<uint64_t, std::string>> {
        std::lock_guard lock(mutex_);
        std::map<uint64_t, std::string> found;
        if (uids.empty()) return found;
        if (auto selected = select_locked(mailbox, false); !selected) return std::unexpected(selected.error());
        // A batch of UIDs per command: scattered UIDs make a long set, and servers bound a
        // command line's length.
        for (size_t start = 0; start < uids.size(); start += kHeaderBatch) {
          const size_t end = std::min(uids.size(), start + kHeaderBatch);
          std::vector<uint64_t> batch(uids.begin() + static_cast<std::ptrdiff_t>(start),
                                      uids.begin() + static_cast<std::ptrdiff_t>(end));
          Command fetch("UID FETCH");
          fetch.text(fmt::format("{} (UID BODY.PEEK[HEADER.FIELDS ({})])", uid_set(std::move(batch)), fields));
          auto done = connection_->run(fetch, [&](UntaggedResponse&& response) -> Status {
            auto* data = std::get_if<FetchData>(&response.data);
            if (!data || !data->uid) return {};
            for (auto& [section, bytes] : data->sections)
              if (section.starts_with("HEADER.FIELDS") && bytes) found[*data->uid] = std::move(*bytes);
            return {};
          });
          if (!done) return std::unexpected(done.error());
        }
        return found;
      });
}

Result<Operation<std::string>> ImapBackend::fetch_raw(EnvelopeHash envelope) {
  auto entry = uid_index_.lookup(envelope);
  if (!entry) return fail(fmt::format("Message {} is not known to this IMAP session", envelope));
  return Operation<std::string>([this, entry = *entry, envelope]() -> Result<std::string> {
    std::lock_guard lock(mutex_);
    if (auto selected = select_locked(entry.mailbox_hash, false); !selected) return std::unexpected(selected.error());
    Command fetch("UID FETCH");
    fetch.text(std::to_string(entry.uid) + " (UID BODY.PEEK[])");
    std::optional<std::string> body;
    auto done = connection_->run(fetch, [&](UntaggedResponse&& response) -> Status {
      auto* data = std::get_if<FetchData>(&response.data);
      if (!data || data->uid != entry.uid) return {};
      if (auto section = data->sections.find(""); section != data->sections.end() && section->second)
        body = std::move(*section->second);
      return {};
    });
    if (!done) return std::unexpected(done.error());
    if (!body) return fail(fmt::format("Message {} (UID {}) is no longer on the server", envelope, entry.uid));
    return std::move(*body);
  });
}

Result<BodyStream> ImapBackend::fetch_bodies(MailboxHash mailbox, const std::vector<BodyRequest>& requests) {
  std::lock_guard lock(mutex_);
  if (auto name = mailbox_name(mailbox); !name) return std::unexpected(name.error());
  std::vector<BodyStream::Batch> batches;
  BodyStream::Batch batch;
  size_t asked = 0;
  uint64_t bytes = 0;
  for (const auto& request : requests) {
    BodyStream::Item item{request.hash, 0, {}};
    auto entry = uid_index_.lookup(request.hash);
    if (!entry || entry->mailbox_hash != mailbox) {
      item.refused = fmt::format("Message {} is not known in mailbox {} to this IMAP session", request.hash, mailbox);
    } else if (request.size > net::kMaxLiteralBytes) {
      // Asking would only make the connection refuse the literal and drop.
      item.refused = fmt::format("Message {} is {} bytes, more than the {} bytes allowed for one message",
                                 request.hash, request.size, net::kMaxLiteralBytes);
    } else {
      const bool full = asked >= kBodyBatchMessages || request.size > kBodyBatchBytes - std::min(bytes, kBodyBatchBytes);
      if (asked > 0 && full) {
        batches.push_back(std::move(batch));
        batch.clear();
        asked = 0;
        bytes = 0;
      }
      item.uid = entry->uid;
      ++asked;
      bytes += request.size;
    }
    batch.push_back(std::move(item));
  }
  if (!batch.empty()) batches.push_back(std::move(batch));
  return BodyStream(this, mailbox, std::move(batches));
}

Result<std::optional<BodyStream::InFlight>> BodyStream::send_locked(size_t index) {
  std::vector<uint64_t> uids;
  for (const auto& item : batches_[index])
    if (item.uid != 0) uids.push_back(item.uid);
  if (uids.empty()) return std::optional<InFlight>();
  Command fetch("UID FETCH");
  fetch.text(uid_set(uids) + " (UID BODY.PEEK[])");
  auto tag = backend_->connection_->send(fetch);
  if (!tag) return std::unexpected(tag.error());
  logging::debug(kTarget, "Requested IMAP message bodies account={} mailbox={} tag={} messages={}",
                 backend_->settings_.name, mailbox_, *tag, uids.size());
  return std::optional<InFlight>(InFlight{index, backend_->connection_number_, std::move(*tag)});
}

Result<std::optional<std::vector<FetchedBody>>> BodyStream::next() {
  std::lock_guard lock(backend_->mutex_);
  if (next_ >= batches_.size()) return std::optional<std::vector<FetchedBody>>();
  if (auto selected = backend_->select_locked(mailbox_, false); !selected) return std::unexpected(selected.error());
  Connection& connection = *backend_->connection_;
  const size_t index = next_;
  // The commands sent ahead still stand unless another command (which finished them) or a
  // new connection came in between.
  if (std::any_of(ahead_.begin(), ahead_.end(), [&](const InFlight& sent) {
        return sent.connection != backend_->connection_number_ || !connection.pending(sent.tag);
      }))
    ahead_.clear();
  std::optional<InFlight> current;
  if (!ahead_.empty() && ahead_.front().batch == index) {
    current = std::move(ahead_.front());
    ahead_.pop_front();
  } else {
    auto sent = send_locked(index);  // nothing is sent for a batch with nothing to ask
    if (!sent) return std::unexpected(sent.error());
    current = std::move(*sent);
  }
  // The next batches go out before this one is read, so the server streams on while the
  // caller stores this one, and never waits for the client's next command.
  for (size_t later = ahead_.empty() ? index + 1 : ahead_.back().batch + 1;
       ahead_.size() < kBodyBatchesAhead && later < batches_.size(); ++later) {
    auto sent = send_locked(later);
    if (!sent) return std::unexpected(sent.error());
    if (*sent) ahead_.push_back(std::move(**sent));
  }

  const Batch& batch = batches_[index];
  std::string refusal;
  if (current) {
    // Answers for this batch and for those sent ahead, which the server may run at once.
    std::set<uint64_t> asked;
    for (size_t i = index; i <= (ahead_.empty() ? index : ahead_.back().batch); ++i)
      for (const auto& item : batches_[i])
        if (item.uid != 0) asked.insert(item.uid);
    auto done = connection.finish(current->tag, [&](UntaggedResponse&& response) -> Status {
      auto* data = std::get_if<FetchData>(&response.data);
      if (!data || !data->uid) return {};
      auto section = data->sections.find("");
      if (section == data->sections.end() || !section->second) return {};  // a flag update, not our answer
      if (!asked.contains(*data->uid)) {
        logging::debug(kTarget, "Ignoring FETCH data for UID {} that was not asked for account={}", *data->uid,
                       backend_->settings_.name);
        return {};
      }
      bodies_[*data->uid] = std::move(*section->second);
      return {};
    });
    if (!done && !connection.usable()) return std::unexpected(done.error());
    if (!done) refusal = done.error().message();
  }
  ++next_;
  std::vector<FetchedBody> fetched;
  fetched.reserve(batch.size());
  for (const auto& item : batch) {
    auto body = item.uid != 0 ? bodies_.find(item.uid) : bodies_.end();
    if (body != bodies_.end()) {
      fetched.push_back({item.hash, std::move(body->second)});
      bodies_.erase(body);
    } else if (item.uid == 0) {
      fetched.push_back({item.hash, fail(item.refused)});
    } else if (!refusal.empty()) {
      fetched.push_back({item.hash, fail(refusal)});
    } else {
      fetched.push_back(
          {item.hash, fail(fmt::format("Message {} (UID {}) is no longer on the server", item.hash, item.uid))});
    }
  }
  return std::optional<std::vector<FetchedBody>>(std::move(fetched));
}

Result<std::vector<uint64_t>> ImapBackend::resolve_uids(const std::vector<EnvelopeHash>& envelopes,
                                                        MailboxHash mailbox) const {
  std::vector<uint64_t> uids;
  for (EnvelopeHash hash : envelopes) {
    auto entry = uid_index_.lookup(hash);
    if (!entry || entry->mailbox_hash != mailbox)
      return fail(fmt::format("Message {} is not known in mailbox {} to this IMAP session", hash, mailbox));
    uids.push_back(entry->uid);
  }
  if (uids.empty()) return fail("No messages given");
  return uids;
}

// A UID command that matches nothing still completes with OK, so success is judged by the
// FETCH responses that name each UID. A server sends none for a message whose flags were
// already as asked (marked read or \Deleted by another client), so the UIDs left without
// one are looked up with a single UID SEARCH: only a UID the server no longer has fails.
Status ImapBackend::expect_uids_touched_locked(const std::vector<uint64_t>& uids,
                                               const std::vector<UntaggedResponse>& responses,
                                               std::string_view what) {
  std::set<uint64_t> touched;
  for (const auto& response : responses)
    if (auto* data = std::get_if<FetchData>(&response.data); data && data->uid) touched.insert(*data->uid);
  std::vector<uint64_t> untouched;
  for (uint64_t uid : uids)
    if (!touched.contains(uid)) untouched.push_back(uid);
  if (untouched.empty()) return {};
  Command search("UID SEARCH");
  search.text("UID " + uid_set(untouched));
  auto found = run_search(*connection_, search);
  if (!found) return std::unexpected(found.error());
  const std::set<uint64_t> present(found->begin(), found->end());
  for (uint64_t uid : untouched)
    if (!present.contains(uid)) return fail(fmt::format("Message UID {} is no longer on the server ({})", uid, what));
  return {};
}

Result<Operation<void>> ImapBackend::set_flags(const std::vector<EnvelopeHash>& envelopes, MailboxHash mailbox,
                                               const std::vector<FlagOperation>& operations) {
  std::vector<std::pair<bool, std::string>> changes;
  for (const auto& operation : operations) {
    auto name = imap_flag_name(operation.bit);
    if (!name) return fail(fmt::format("Flag bit {:#x} has no IMAP flag", operation.bit));
    changes.emplace_back(operation.set, std::string(*name));
  }
  std::lock_guard lock(mutex_);
  if (auto name = mailbox_name(mailbox); !name) return std::unexpected(name.error());
  auto uids = resolve_uids(envelopes, mailbox);
  if (!uids) return std::unexpected(uids.error());
  return Operation<void>([this, mailbox, uids = *uids, changes]() -> Status {
    std::lock_guard lock(mutex_);
    if (auto selected = select_locked(mailbox, false); !selected) return std::unexpected(selected.error());
    auto& state = *states_[mailbox];
    for (const auto& [set, flag] : changes) {
      Command store("UID STORE");
      store.text(uid_set(uids) + (set ? " +FLAGS (" : " -FLAGS (") + flag + ")");
      auto responses = connection_->run(store);
      if (!responses) return std::unexpected(responses.error());
      if (auto touched = expect_uids_touched_locked(uids, *responses, "setting flags"); !touched) return touched;
      for (const auto& response : *responses)
        if (auto* data = std::get_if<FetchData>(&response.data); data && data->uid && data->flags &&
                                                                 state.known.contains(*data->uid))
          state.known[*data->uid] = flags_from_imap(*data->flags);
    }
    update_counts_locked(mailbox);
    return {};
  });
}

Result<Operation<CopyResult>> ImapBackend::copy_messages(const std::vector<EnvelopeHash>& envelopes,
                                                         MailboxHash source, MailboxHash destination, bool move) {
  std::lock_guard lock(mutex_);
  auto source_name = mailbox_name(source);
  if (!source_name) return std::unexpected(source_name.error());
  auto destination_name = mailbox_name(destination);
  if (!destination_name) return std::unexpected(destination_name.error());
  auto uids = resolve_uids(envelopes, source);
  if (!uids) return std::unexpected(uids.error());
  return Operation<CopyResult>([this, source, destination, uids = *uids, source_name = *source_name,
                                destination_name = *destination_name, move]() -> Result<CopyResult> {
    std::lock_guard lock(mutex_);
    if (auto selected = select_locked(source, false); !selected) return std::unexpected(selected.error());
    Connection& c = *connection_;
    bool uidplus = c.has_capability("UIDPLUS");
    bool native_move = move && c.has_capability("MOVE");
    if (move && !native_move && !uidplus)
      return fail("The server offers neither MOVE nor UIDPLUS, so a move could expunge other messages");
    // Without UIDPLUS a copy of a vanished message cannot be told from a real one; check first.
    if (!uidplus) {
      auto present = uid_flags_locked(source, uid_set(uids) + " (UID FLAGS)");
      if (!present) return std::unexpected(present.error());
      for (uint64_t uid : uids)
        if (!present->contains(uid)) return fail(fmt::format("Message UID {} is no longer on the server", uid));
    }
    Command copy(native_move ? "UID MOVE" : "UID COPY");
    copy.text(uid_set(uids)).string(destination_name);
    auto copied = run_collecting(c, copy);
    if (!copied) return std::unexpected(copied.error());
    const ResponseCode* copyuid = find_code(*copied, "COPYUID");
    if (uidplus && !copyuid) return fail(fmt::format("Message UID {} is no longer on the server", uids.front()));
    CopyResult result;
    if (copyuid && !copyuid->arguments.empty())
      result.destination_uidvalidity = parse_number(copyuid->arguments.front());
    if (copyuid && copyuid->arguments.size() >= 3) {
      auto from = parse_uid_list(copyuid->arguments[1]);
      auto to = parse_uid_list(copyuid->arguments[2]);
      if (from && to && from->size() == to->size()) {
        for (size_t i = 0; i < from->size(); ++i) {
          const EnvelopeHash copy = envelope_hash((*to)[i], destination_name);
          result.destination_hashes[envelope_hash((*from)[i], source_name)] = copy;
          uid_index_.insert(copy, {(*to)[i], destination});
        }
      }
    }
    if (move && !native_move) {
      Command mark("UID STORE");
      mark.text(uid_set(uids) + " +FLAGS.SILENT (\\Deleted)");
      if (auto marked = c.run(mark); !marked) return std::unexpected(marked.error());
      Command expunge("UID EXPUNGE");
      expunge.text(uid_set(uids));
      if (auto expunged = c.run(expunge); !expunged) return std::unexpected(expunged.error());
    }
    if (move) forget_messages_locked(source, uids);
    return result;
  });
}

Result<Operation<CopyMark>> ImapBackend::mark_copy(EnvelopeHash envelope, MailboxHash source,
                                                   MailboxHash destination) {
  std::lock_guard lock(mutex_);
  if (auto name = mailbox_name(source); !name) return std::unexpected(name.error());
  auto destination_name = mailbox_name(destination);
  if (!destination_name) return std::unexpected(destination_name.error());
  auto uids = resolve_uids({envelope}, source);
  if (!uids) return std::unexpected(uids.error());
  return Operation<CopyMark>([this, source, uid = uids->front(),
                              destination_name = *destination_name]() -> Result<CopyMark> {
    std::lock_guard lock(mutex_);
    if (auto selected = select_locked(source, false); !selected) return std::unexpected(selected.error());
    CopyMark mark;
    bool fetched = false;
    Command fetch("UID FETCH");
    fetch.text(std::to_string(uid) + " (UID RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER])");
    auto read = connection_->run(fetch, [&](UntaggedResponse&& response) -> Status {
      auto* data = std::get_if<FetchData>(&response.data);
      if (!data || data->uid != uid || !data->size || !data->internal_date) return {};
      auto header = data->sections.find("HEADER");
      if (header == data->sections.end()) return {};
      mark.size = *data->size;
      mark.internal_date = parse_internal_date(*data->internal_date);
      mark.header_hash = siphash13(header->second.value_or(""));
      fetched = true;
      return {};
    });
    if (!read) return std::unexpected(read.error());
    if (!fetched) return fail(fmt::format("Message UID {} is no longer on the server", uid));
    // Not pipelined with the fetch: a destination name that needs a literal cannot be.
    Command status("STATUS");
    status.string(destination_name).text("(UIDNEXT UIDVALIDITY)");
    auto counted = connection_->run(status, [&](UntaggedResponse&& response) -> Status {
      if (auto* data = std::get_if<StatusData>(&response.data)) {
        if (auto next = data->items.find("UIDNEXT"); next != data->items.end()) mark.destination_uidnext = next->second;
        if (auto validity = data->items.find("UIDVALIDITY"); validity != data->items.end())
          mark.destination_uidvalidity = validity->second;
      }
      return {};
    });
    if (!counted) return std::unexpected(counted.error());
    return mark;
  });
}

Result<Operation<std::optional<EnvelopeHash>>> ImapBackend::find_copy(MailboxHash destination, const CopyMark& mark) {
  std::lock_guard lock(mutex_);
  auto name = mailbox_name(destination);
  if (!name) return std::unexpected(name.error());
  return Operation<std::optional<EnvelopeHash>>(
      [this, destination, name = *name, mark]() -> Result<std::optional<EnvelopeHash>> {
        std::lock_guard lock(mutex_);
        auto info = select_locked(destination, true);
        if (!info) return std::unexpected(info.error());
        const bool renumbered = mark.destination_uidvalidity != 0 && info->uidvalidity != mark.destination_uidvalidity;
        if (mark.destination_uidnext == 0 || renumbered || info->exists == 0) return std::nullopt;
        // "n:*" names the highest UID even when it is below n, so the answer is filtered.
        std::vector<uint64_t> candidates;
        Command listing("UID FETCH");
        listing.text(std::to_string(mark.destination_uidnext) + ":* (UID RFC822.SIZE INTERNALDATE)");
        auto listed = connection_->run(listing, [&](UntaggedResponse&& response) -> Status {
          auto* data = std::get_if<FetchData>(&response.data);
          if (data && data->uid && *data->uid >= mark.destination_uidnext && data->size == mark.size &&
              data->internal_date && parse_internal_date(*data->internal_date) == mark.internal_date)
            candidates.push_back(*data->uid);
          return {};
        });
        if (!listed) return std::unexpected(listed.error());
        if (candidates.empty()) return std::nullopt;
        std::set<uint64_t> matching;
        Command headers("UID FETCH");
        headers.text(uid_set(candidates) + " (UID BODY.PEEK[HEADER])");
        auto read = connection_->run(headers, [&](UntaggedResponse&& response) -> Status {
          auto* data = std::get_if<FetchData>(&response.data);
          if (!data || !data->uid || *data->uid < mark.destination_uidnext) return {};
          auto header = data->sections.find("HEADER");
          if (header != data->sections.end() && siphash13(header->second.value_or("")) == mark.header_hash)
            matching.insert(*data->uid);
          return {};
        });
        if (!read) return std::unexpected(read.error());
        if (matching.empty()) return std::nullopt;
        const uint64_t uid = *matching.begin();
        const EnvelopeHash hash = envelope_hash(uid, name);
        uid_index_.insert(hash, {uid, destination});
        return std::optional<EnvelopeHash>(hash);
      });
}

Result<Operation<void>> ImapBackend::delete_messages(const std::vector<EnvelopeHash>& envelopes, MailboxHash mailbox) {
  std::lock_guard lock(mutex_);
  if (auto name = mailbox_name(mailbox); !name) return std::unexpected(name.error());
  auto uids = resolve_uids(envelopes, mailbox);
  if (!uids) return std::unexpected(uids.error());
  return Operation<void>([this, mailbox, uids = *uids]() -> Status {
    std::lock_guard lock(mutex_);
    if (auto selected = select_locked(mailbox, false); !selected) return std::unexpected(selected.error());
    Connection& c = *connection_;
    // A plain EXPUNGE would also remove every other message someone marked \Deleted.
    if (!c.has_capability("UIDPLUS"))
      return fail("The server lacks UIDPLUS, so deleting one message could expunge others");
    Command mark("UID STORE");
    mark.text(uid_set(uids) + " +FLAGS (\\Deleted)");
    auto marked = c.run(mark);
    if (!marked) return std::unexpected(marked.error());
    if (auto touched = expect_uids_touched_locked(uids, *marked, "deleting"); !touched) return touched;
    Command expunge("UID EXPUNGE");
    expunge.text(uid_set(uids));
    if (auto expunged = c.run(expunge); !expunged) return std::unexpected(expunged.error());
    forget_messages_locked(mailbox, uids);
    return {};
  });
}

Result<Operation<bool>> ImapBackend::expunge_deleted(const std::vector<EnvelopeHash>& envelopes, MailboxHash mailbox) {
  std::lock_guard lock(mutex_);
  if (auto name = mailbox_name(mailbox); !name) return std::unexpected(name.error());
  auto uids = resolve_uids(envelopes, mailbox);
  if (!uids) return std::unexpected(uids.error());
  return Operation<bool>([this, mailbox, uids = *uids]() -> Result<bool> {
    std::lock_guard lock(mutex_);
    if (auto selected = select_locked(mailbox, false); !selected) return std::unexpected(selected.error());
    Connection& c = *connection_;
    if (!c.has_capability("UIDPLUS"))
      return fail("The server lacks UIDPLUS, so deleting one message could expunge others");
    auto flags = uid_flags_locked(mailbox, uid_set(uids) + " (UID FLAGS)");
    if (!flags) return std::unexpected(flags.error());
    for (uint64_t uid : uids) {
      auto found = flags->find(uid);
      if (found == flags->end()) return fail(fmt::format("Message UID {} is no longer on the server", uid));
      if ((found->second & flag_bits::trashed) == 0) return false;
    }
    Command expunge("UID EXPUNGE");
    expunge.text(uid_set(uids));
    if (auto expunged = c.run(expunge); !expunged) return std::unexpected(expunged.error());
    forget_messages_locked(mailbox, uids);
    return true;
  });
}

Result<Operation<std::optional<uint64_t>>> ImapBackend::save(std::string bytes, MailboxHash mailbox, uint32_t flags) {
  std::string flag_list;
  for (uint32_t bit = 1; bit <= flag_bits::flagged; bit <<= 1) {
    if ((flags & bit) == 0) continue;
    if (auto name = imap_flag_name(bit)) flag_list += (flag_list.empty() ? "" : " ") + std::string(*name);
  }
  std::lock_guard lock(mutex_);
  auto name = mailbox_name(mailbox);
  if (!name) return std::unexpected(name.error());
  return Operation<std::optional<uint64_t>>(
      [this, name = *name, flag_list, bytes = to_crlf(bytes)]() -> Result<std::optional<uint64_t>> {
        std::lock_guard lock(mutex_);
        auto connection = connection_locked();
        if (!connection) return std::unexpected(connection.error());
        Command append("APPEND");
        append.string(name).text("(" + flag_list + ")").literal(bytes);
        auto appended = run_collecting(**connection, append);
        if (!appended) return std::unexpected(appended.error());
        const auto& code = appended->tagged.code;
        if (code && code->name == "APPENDUID" && code->arguments.size() >= 2) {
          uint64_t uid = 0;
          const std::string& text = code->arguments[1];
          if (std::from_chars(text.data(), text.data() + text.size(), uid).ec == std::errc())
            return std::optional<uint64_t>(uid);
        }
        return std::optional<uint64_t>();
      });
}

Result<Operation<void>> ImapBackend::refresh(MailboxHash mailbox) {
  std::lock_guard lock(mutex_);
  if (auto name = mailbox_name(mailbox); !name) return std::unexpected(name.error());
  return Operation<void>([this, mailbox]() -> Status {
    std::lock_guard lock(mutex_);
    return refresh_locked(mailbox);
  });
}

Status ImapBackend::refresh_locked(MailboxHash mailbox) {
  auto name = mailbox_name(mailbox);
  if (!name) return std::unexpected(name.error());
  auto info = select_locked(mailbox, true);
  if (!info) return std::unexpected(info.error());
  auto& state = *states_[mailbox];
  auto event = [&](RefreshKind kind) { return RefreshEvent{account_hash_, mailbox, std::move(kind)}; };
  std::vector<RefreshEvent> events;

  if (state.basis_only && info->uidvalidity == state.uidvalidity) {
    auto caught_up = refresh_from_basis_locked(mailbox, *name, *info, events);
    if (!caught_up) return std::unexpected(caught_up.error());
    if (*caught_up) {
      state.basis = *info;
      state.highest_modseq = info->highest_modseq;
      if (!events.empty()) emit(backend_event::RefreshBatch{std::move(events)});
      return {};
    }
    events.clear();
  }
  const RefreshPlan plan = state.known_valid ? plan_refresh(state.basis, *info, true) : RefreshPlan::full_pass;
  if (plan == RefreshPlan::full_pass || plan == RefreshPlan::verifying_pass) {
    // Never listed in this session, every UID renumbered, or the server went back and may
    // have given UIDs the session knows to other messages: only a full pass can tell.
    std::vector<uint64_t> all;
    for (const auto& [uid, bits] : state.known) all.push_back(uid);
    forget_messages_locked(mailbox, all);
    state.known_valid = false;
    state.basis.reset();
    state.basis_only = false;
    events.push_back(event(refresh::Rescan{}));
    emit(backend_event::RefreshBatch{std::move(events)});
    return {};
  }

  std::map<uint64_t, uint32_t> changed;  // UID -> current flags, for new and changed messages
  std::set<uint64_t> removed;
  bool by_modseq = state.highest_modseq > 0 && info->highest_modseq > 0;
  if (by_modseq) {
    if (info->highest_modseq != state.highest_modseq) {
      auto flags = uid_flags_locked(mailbox, fmt::format("1:* (UID FLAGS) (CHANGEDSINCE {})", state.highest_modseq));
      if (!flags) return std::unexpected(flags.error());
      changed = std::move(*flags);
    }
    size_t added = 0;
    for (const auto& [uid, bits] : changed) added += state.known.contains(uid) ? 0 : 1;
    if (info->exists != state.known.size() + added) {
      auto uids = run_search(*connection_, Command("UID SEARCH ALL"));
      if (!uids) return std::unexpected(uids.error());
      const std::set<uint64_t> present(uids->begin(), uids->end());
      for (const auto& [uid, bits] : state.known)
        if (!present.contains(uid)) removed.insert(uid);
    }
  } else {
    std::map<uint64_t, uint32_t> current;
    if (info->exists > 0) {
      auto flags = uid_flags_locked(mailbox, "1:* (UID FLAGS)");
      if (!flags) return std::unexpected(flags.error());
      current = std::move(*flags);
    }
    for (const auto& [uid, bits] : state.known)
      if (!current.contains(uid)) removed.insert(uid);
    changed = std::move(current);
  }

  for (uint64_t uid : removed) events.push_back(event(refresh::Remove{envelope_hash(uid, *name)}));
  forget_messages_locked(mailbox, {removed.begin(), removed.end()});
  std::vector<uint64_t> created;
  for (const auto& [uid, bits] : changed) {
    if (removed.contains(uid)) continue;
    auto known = state.known.find(uid);
    if (known == state.known.end()) {
      created.push_back(uid);
    } else if (known->second != bits) {
      known->second = bits;
      events.push_back(event(refresh::NewFlags{envelope_hash(uid, *name), bits, {}}));
    }
  }
  for (size_t start = 0; start < created.size(); start += kHeaderBatch) {
    std::vector<uint64_t> batch(created.begin() + start,
                                created.begin() + std::min(created.size(), start + kHeaderBatch));
    auto envelopes = fetch_envelopes_locked(mailbox, batch);
    if (!envelopes) return std::unexpected(envelopes.error());
    for (auto& envelope : *envelopes) {
      state.known[envelope.uid] = envelope.flags;
      events.push_back(event(refresh::Create{std::move(envelope)}));
    }
  }
  state.highest_modseq = info->highest_modseq;
  state.basis = *info;
  update_counts_locked(mailbox);
  if (!events.empty()) emit(backend_event::RefreshBatch{std::move(events)});
  return {};
}

// The refresh of a mailbox known only by an adopted basis (no listing of its messages):
// what changed since comes from the mod-sequences. Messages below the basis's UIDNEXT that
// changed get NewFlags with their flags now, those above it are new. An expunged message
// cannot be named without a listing, so the message count must show there was none. True
// when the events tell every change; false when only a full pass can (no CONDSTORE,
// messages expunged, or a server that went back).
Result<bool> ImapBackend::refresh_from_basis_locked(MailboxHash mailbox, const std::string& name,
                                                    const SelectInfo& info, std::vector<RefreshEvent>& events) {
  const SelectInfo basis = *states_[mailbox]->basis;
  switch (plan_refresh(basis, info, false)) {
    case RefreshPlan::unchanged:
      return true;
    case RefreshPlan::full_pass:
    case RefreshPlan::verifying_pass:
      return false;
    case RefreshPlan::catch_up:
      break;
  }
  auto changed = uid_flags_locked(mailbox, fmt::format("1:* (UID FLAGS) (CHANGEDSINCE {})", basis.highest_modseq));
  if (!changed) return std::unexpected(changed.error());
  std::vector<uint64_t> created;
  for (const auto& [uid, bits] : *changed)
    if (uid >= basis.uidnext) created.push_back(uid);
  if (info.exists != basis.exists + created.size()) return false;
  auto event = [&](RefreshKind kind) { return RefreshEvent{account_hash_, mailbox, std::move(kind)}; };
  for (const auto& [uid, bits] : *changed)
    if (uid < basis.uidnext) events.push_back(event(refresh::NewFlags{envelope_hash(uid, name), bits, {}}));
  for (size_t start = 0; start < created.size(); start += kHeaderBatch) {
    std::vector<uint64_t> batch(created.begin() + start,
                                created.begin() + std::min(created.size(), start + kHeaderBatch));
    auto envelopes = fetch_envelopes_locked(mailbox, batch);
    if (!envelopes) return std::unexpected(envelopes.error());
    for (auto& envelope : *envelopes) events.push_back(event(refresh::Create{std::move(envelope)}));
  }
  return true;
}

std::optional<SelectInfo> ImapBackend::listed_state(MailboxHash mailbox) const {
  std::lock_guard lock(mutex_);
  auto found = listed_states_.find(mailbox);
  if (found == listed_states_.end()) return std::nullopt;
  return found->second;
}

std::optional<SelectInfo> ImapBackend::sync_basis(MailboxHash mailbox) const {
  std::lock_guard lock(mutex_);
  auto state = states_.find(mailbox);
  if (state == states_.end()) return std::nullopt;
  return state->second->basis;
}

void ImapBackend::adopt_sync_basis(MailboxHash mailbox, const SelectInfo& basis) {
  std::lock_guard lock(mutex_);
  auto& state = states_[mailbox];
  if (!state) state = std::make_unique<MailboxState>();
  // Not a listing any more, so the server's own counts stand.
  state->known_valid = false;
  std::vector<uint64_t> all;
  for (const auto& [uid, bits] : state->known) all.push_back(uid);
  forget_messages_locked(mailbox, all);
  state->uidvalidity = basis.uidvalidity;
  state->highest_modseq = basis.highest_modseq;
  state->basis = basis;
  state->basis_only = true;
}

namespace {
Result<std::unique_ptr<ImapBackend>> create_imap(const AccountSettings& settings, IsSubscribed is_subscribed,
                                                 EventCallback on_event) {
  return ImapBackend::create(settings, std::move(is_subscribed), std::move(on_event));
}
}  // namespace

std::optional<BackendCreator> find_backend_creator(std::string_view kind) {
  if (kind == "imap") return &create_imap;
  return std::nullopt;
}

}  // namespace wrenbox_core::imap
