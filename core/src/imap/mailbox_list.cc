// The mailbox list: the listing with its counts, rights and states, special uses and
// permissions.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backend_parts.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::imap {
namespace {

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

// The listed mailbox an unreadable STATUS answer is about: the longest listed name the
// answer starts with, followed by its items ("My Folder (MESSAGES 3)"); the answer as
// sent when none fits.
std::string named_in_status(const std::string& text, const std::set<std::string>& names) {
  const std::string* best = nullptr;
  for (const auto& name : names)
    if (text.starts_with(name + " (") && (!best || name.size() > best->size())) best = &name;
  return best ? *best : logging::peer_text(text);
}

// A namespace's prefix as a path ("/" between levels, as people see it).
std::string prefix_path(const NamespaceData::Namespace& space) {
  std::string prefix = space.prefix;
  if (space.delimiter && *space.delimiter != '/') std::replace(prefix.begin(), prefix.end(), *space.delimiter, '/');
  return display_mailbox_name(prefix);
}

// Whether a path lies in the namespace of this prefix: below it, or its top level itself
// ("Public" of "Public/"). Every path lies in the namespace "".
bool in_namespace(std::string_view path, std::string_view prefix) {
  return (path.size() > prefix.size() && path.starts_with(prefix)) ||
         (!prefix.empty() && path.size() + 1 == prefix.size() && prefix.starts_with(path));
}

// Where a listed mailbox lies among the server's namespaces: whether it is one of the
// user's own, and its path relative to the personal namespace. Of the namespaces it lies
// in, the one of the longest prefix holds it: "Public/Sent" belongs to the shared
// "Public/" although the personal namespace "" spans every path. The INBOX is always the
// user's, and so is a path in no namespace at all. Without a NAMESPACE answer the personal
// namespace is the root and no other is known.
void place_in_namespaces(Mailbox& box, bool inbox, const std::optional<NamespaceData>& namespaces) {
  const std::string personal =
      namespaces && namespaces->personal ? prefix_path(*namespaces->personal) : std::string();
  std::optional<size_t> elsewhere;  // the length of the longest other prefix the path lies in
  if (namespaces) {
    for (const auto& space : namespaces->elsewhere) {
      const std::string prefix = prefix_path(space);
      if (in_namespace(box.path, prefix)) elsewhere = std::max(elsewhere.value_or(0), prefix.size());
    }
  }
  const bool personal_holds = in_namespace(box.path, personal) && (!elsewhere || personal.size() >= *elsewhere);
  box.personal = inbox || personal_holds || !elsewhere;
  if (personal_holds && box.path.size() > personal.size()) box.personal_path = box.path.substr(personal.size());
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
  // Only the user's own mailboxes count: a shared "Public/Sent" that the server marks
  // \Sent leaves the user's unmarked "Sent" still to be found by its name, and a shared
  // folder named "Trash" is nobody's trash.
  std::set<SpecialUse> claimed;
  for (const auto& [hash, box] : mailboxes)
    if (box.personal && box.special_use != SpecialUse::normal) claimed.insert(box.special_use);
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
    if (!box.personal || box.special_use != SpecialUse::normal || !box.selectable) continue;
    auto named = special_use_from_name(box.name);
    if (!named || claimed.contains(named->use)) continue;
    Candidate candidate{named->rank, static_cast<size_t>(std::count(box.path.begin(), box.path.end(), '/')),
                        box.path, hash};
    auto found = chosen.find(named->use);
    if (found == chosen.end() || better(candidate, found->second)) chosen[named->use] = std::move(candidate);
  }
  for (const auto& [use, candidate] : chosen) mailboxes.at(candidate.hash).special_use = use;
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

std::optional<std::string> ImapBackend::listed_name(MailboxHash mailbox) const {
  std::lock_guard lock(mutex_);
  if (auto found = mailboxes_.find(mailbox); found != mailboxes_.end()) return found->second.full_name;
  if (auto found = left_out_.find(mailbox); found != left_out_.end()) return found->second.full_name;
  return std::nullopt;
}

Result<Operation<std::map<MailboxHash, Mailbox>>> ImapBackend::mailboxes() {
  return Operation<std::map<MailboxHash, Mailbox>>([this] {
    std::lock_guard lock(mutex_);
    return list_locked(ListingDepth::counts);
  });
}

Result<Operation<std::map<MailboxHash, Mailbox>>> ImapBackend::mailboxes_and_states() {
  return Operation<std::map<MailboxHash, Mailbox>>([this] {
    std::lock_guard lock(mutex_);
    return list_locked(ListingDepth::states);
  });
}

Result<Operation<std::map<MailboxHash, Mailbox>>> ImapBackend::mailbox_names() {
  return Operation<std::map<MailboxHash, Mailbox>>([this] {
    std::lock_guard lock(mutex_);
    return list_locked(ListingDepth::names);
  });
}

Result<Operation<std::map<MailboxHash, Mailbox>>> ImapBackend::mailboxes_keeping_selection() {
  return Operation<std::map<MailboxHash, Mailbox>>([this] {
    std::lock_guard lock(mutex_);
    return list_locked(ListingDepth::keeping_selection);
  });
}

namespace {

MailboxPresence presence_refused(const Error& refused) {
  switch (refused.kind()) {
    case Error::Kind::kNonexistent:
      return MailboxPresence::nonexistent;
    case Error::Kind::kRefusedForNow:
      return MailboxPresence::refused_for_now;
    default:
      return MailboxPresence::unknown;
  }
}

}  // namespace

void ImapBackend::know_answered_mailbox_locked(const std::string& name) {
  const MailboxHash hash = mailbox_hash(name);
  if (mailboxes_.contains(hash)) return;
  if (auto earlier = left_out_.find(hash); earlier != left_out_.end()) {
    mailboxes_.emplace(hash, earlier->second);
    return;
  }
  // Never listed in this session: known by its name alone, as a listing of it would.
  Mailbox box;
  box.hash = hash;
  box.full_name = name;
  box.path = name;
  for (const auto& [known_hash, known] : mailboxes_) {
    if (!known.delimiter) continue;
    box.delimiter = known.delimiter;
    std::replace(box.path.begin(), box.path.end(), *known.delimiter, '/');
    break;
  }
  box.path = display_mailbox_name(box.path);
  box.name = box.path.substr(box.path.rfind('/') + 1);
  box.counts_cell = std::make_shared<MailboxCountsCell>();
  mailboxes_.emplace(hash, std::move(box));
}

Result<Operation<std::map<std::string, MailboxPresence>>> ImapBackend::mailbox_presence(
    std::vector<std::string> names) {
  return Operation<std::map<std::string, MailboxPresence>>(
      [this, names = std::move(names)]() -> Result<std::map<std::string, MailboxPresence>> {
        std::lock_guard lock(mutex_);
        auto connection = connection_locked();
        if (!connection) return std::unexpected(connection.error());
        Connection& c = **connection;
        // One command at a time: a name may need a literal, and only mailboxes a listing
        // lost are asked about, rarely more than a few.
        std::map<std::string, MailboxPresence> presence;
        for (const auto& name : names) {
          auto done = c.run(Command("STATUS").string(name).text("(MESSAGES)"),
                            [](UntaggedResponse&&) -> Status { return {}; });
          if (!done && !c.usable()) return std::unexpected(done.error());
          presence[name] = !done ? presence_refused(done.error()) : MailboxPresence::present;
          if (done) know_answered_mailbox_locked(name);
        }
        return presence;
      });
}

Result<std::map<MailboxHash, Mailbox>> ImapBackend::list_locked(ListingDepth depth) {
  auto connection = connection_locked();
  if (!connection) return std::unexpected(connection.error());
  Connection& c = **connection;
  const bool keeping_selection = depth == ListingDepth::keeping_selection;
  const bool names_only = depth == ListingDepth::names;
  // Whether the session listed the mailbox before, so that a listing keeping the selection
  // keeps the rights it knows of it, and a listing of names its counts too.
  auto known = [&](const ListData& entry) {
    return (keeping_selection || names_only) && mailboxes_.contains(mailbox_hash(entry.name));
  };
  const bool list_status = c.has_capability("LIST-STATUS") && !names_only;
  bool special_use = c.has_capability("SPECIAL-USE");
  // With CONDSTORE the same answer also tells each mailbox's state, so that a pass can
  // leave alone, without selecting it, every mailbox that did not change since its last.
  // Without, UIDNEXT alone tells that mail came that the count hides (one in, one out).
  const bool with_state = uses_condstore_locked();
  const std::string status_items =
      with_state ? "(MESSAGES UNSEEN UIDNEXT UIDVALIDITY HIGHESTMODSEQ)" : "(MESSAGES UNSEEN UIDNEXT)";
  Command list("LIST");
  list.string("").string("*");
  if (list_status || special_use) {
    std::string returns = "RETURN (";
    if (special_use) returns += "SPECIAL-USE";
    if (list_status) returns += std::string(special_use ? " " : "") + "STATUS " + status_items;
    list.text(returns + ")");
  }
  // The answers of the LIST and of the queries that follow it. Whatever else the server
  // sends meanwhile (news of the selected mailbox, or a flood of it) is kept as a flag
  // alone: whether any came is all a listing needs of it.
  std::vector<ListData> listed;
  std::map<std::string, MailboxCounts> counts;
  std::map<std::string, SelectInfo> states;
  std::map<std::string, uint64_t> uidnexts;
  std::map<std::string, std::string> rights;
  std::vector<UnreadableStatusData> unreadable_status;
  std::optional<NamespaceData> namespaces;
  bool news = false;  // of the selected mailbox, which a listing does not read
  auto on_untagged = [&](UntaggedResponse&& response) -> Status {
    if (auto* entry = std::get_if<ListData>(&response.data)) {
      listed.push_back(std::move(*entry));
    } else if (auto* answer = std::get_if<NamespaceData>(&response.data)) {
      namespaces = std::move(*answer);
    } else if (auto* status = std::get_if<StatusData>(&response.data)) {
      auto& items = status->items;
      // Counts the answer left out are not 0: only a whole pair is taken.
      if (items.contains("UNSEEN") && items.contains("MESSAGES"))
        counts[status->mailbox] = {items["UNSEEN"], items["MESSAGES"]};
      if (items.contains("UIDNEXT")) uidnexts[status->mailbox] = items["UIDNEXT"];
      // Only a whole state can be compared with the one a pass recorded.
      if (with_state && items.contains("MESSAGES") && items.contains("UIDVALIDITY") && items.contains("UIDNEXT") &&
          items.contains("HIGHESTMODSEQ"))
        states[status->mailbox] = {.uidvalidity = items["UIDVALIDITY"],
                                   .uidnext = items["UIDNEXT"],
                                   .exists = items["MESSAGES"],
                                   .highest_modseq = items["HIGHESTMODSEQ"]};
    } else if (auto* data = std::get_if<MyRightsData>(&response.data)) {
      rights[data->mailbox] = data->rights;
    } else if (auto* unreadable = std::get_if<UnreadableStatusData>(&response.data)) {
      unreadable_status.push_back(*unreadable);
    } else {
      news = true;
    }
    return {};
  };
  // A server answers STATUS of the mailbox selected in this session from that selected
  // view, which lacks what other clients did since (Dovecot still reports the old
  // UIDVALIDITY of a mailbox deleted and created again). So that listing can tell its
  // state as well, the session leaves it first, in the same round trip as the LIST.
  bool distrusts_selected = selected_.has_value();
  const MailboxHash selected = selected_.value_or(0);
  std::optional<std::string> unselect;
  if (depth == ListingDepth::states && selected_ && c.has_capability("UNSELECT")) {
    auto sent = c.send(Command("UNSELECT"));
    if (!sent) return std::unexpected(sent.error());
    unselect = std::move(*sent);
  }
  // A listing that keeps the selection leaves the selected mailbox selected. Where its
  // last refresh is still current (see note_quiet_noop_locked), a NOOP goes last, after
  // the LIST (in the same round trip) or after the STATUS commands that follow it: with
  // none of them bringing news of the mailbox, the next refresh of it still needs no
  // SELECT.
  const bool keeps_quiet = keeping_selection && selected_ && quiet_since_refresh_locked(*selected_);
  const uint64_t before_listing = c.commands_sent();
  // Alone, the LIST goes through run(), not send(): on a new connection it is the first
  // command, which takes the COMPRESS along.
  if (keeps_quiet && list_status) {
    auto list_tag = c.send(list);
    if (!list_tag) return std::unexpected(list_tag.error());
    auto noop_tag = c.send(Command("NOOP"));
    if (!noop_tag) return std::unexpected(noop_tag.error());
    if (auto done = c.finish(*list_tag, on_untagged); !done) return std::unexpected(done.error());
    if (auto done = c.finish(*noop_tag, on_untagged); !done) return std::unexpected(done.error());
    note_quiet_noop_locked(news, before_listing);
  } else if (unselect) {
    auto list_tag = c.send(list);
    if (!list_tag) return std::unexpected(list_tag.error());
    if (auto left = c.finish(*unselect, on_untagged); left) {
      selected_.reset();
      distrusts_selected = false;
    } else if (!c.usable()) {
      return std::unexpected(left.error());
    }
    if (auto done = c.finish(*list_tag, on_untagged); !done) return std::unexpected(done.error());
  } else if (auto done = c.run(list, on_untagged); !done) {
    return std::unexpected(done.error());
  }
  std::set<std::string> names;
  for (const auto& entry : listed) names.insert(entry.name);
  auto selectable = [](const ListData& entry) {
    return !has_attribute(entry.attributes, "\\Noselect") && !has_attribute(entry.attributes, "\\NonExistent");
  };

  // The counts the listing lacks and the user's rights: a command per mailbox for each,
  // all pipelined, so a long mailbox list costs about one round trip, not one per mailbox.
  std::vector<Command> queries;
  // Where the user's own mailboxes live, asked once per connection along with the rest. A
  // server without NAMESPACE has one namespace, its root: LIST "" "" could only name that
  // root, which for the empty reference is "" (the same as not asking).
  const bool new_session = namespaces_connection_ != connection_number_;
  const bool asks_namespace = new_session && c.has_capability("NAMESPACE");
  if (asks_namespace) queries.push_back(Command("NAMESPACE"));
  for (const auto& entry : listed) {
    if (!selectable(entry)) continue;
    if (!list_status && !counts.contains(entry.name) && !(names_only && known(entry))) {
      queries.push_back(Command("STATUS").string(entry.name).text(status_items));
    }
    if (c.has_capability("ACL") && !known(entry)) queries.push_back(Command("MYRIGHTS").string(entry.name));
  }
  const bool noop_last = keeps_quiet && !list_status;
  if (noop_last) queries.push_back(Command("NOOP"));
  if (auto queried = c.run_pipelined(queries, on_untagged); !queried) return std::unexpected(queried.error());
  if (noop_last) note_quiet_noop_locked(news, before_listing);
  for (const auto& unreadable : unreadable_status)
    logging::warn(kTarget, "Unreadable STATUS answer; the mailbox gets its own SELECT account={} mailbox={} reason={}",
                  settings_.name, named_in_status(unreadable.text, names), unreadable.reason);

  if (new_session) {
    namespaces_ = std::move(namespaces);
    namespaces_connection_ = connection_number_;
  }
  std::map<MailboxHash, Mailbox> result;
  if (!names_only) {
    listed_states_.clear();
    listed_uidnexts_.clear();
  }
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
    const bool inbox = ascii_iequals(entry.name, "INBOX");
    place_in_namespaces(box, inbox, namespaces_);
    box.selectable = selectable(entry);
    if (inbox) box.special_use = SpecialUse::inbox;
    else if (auto use = special_use_from_attributes(entry.attributes)) box.special_use = *use;
    box.subscribed = is_subscribed_(box.path);
    auto previous = mailboxes_.find(box.hash);
    box.counts_cell = previous != mailboxes_.end() ? previous->second.counts_cell
                                                   : std::make_shared<MailboxCountsCell>();
    // A mailbox whose counts the server did not give (its STATUS refused or unreadable)
    // keeps those last seen: the refusal says nothing of them.
    if (auto found = counts.find(entry.name); found != counts.end()) {
      box.counts_cell->set(found->second);
    } else if (!box.selectable) {
      box.counts_cell->clear();  // nothing to count
    }
    if (auto found = rights.find(entry.name); found != rights.end())
      box.permissions = permissions_from_rights(found->second);
    else if (known(entry))
      box.permissions = previous->second.permissions;
    if (auto found = states.find(entry.name); found != states.end() && box.selectable &&
        !(distrusts_selected && box.hash == selected))
      listed_states_[box.hash] = found->second;
    if (auto found = uidnexts.find(entry.name); found != uidnexts.end() && box.selectable &&
        !(distrusts_selected && box.hash == selected))
      listed_uidnexts_[box.hash] = found->second;
    result.emplace(box.hash, std::move(box));
  }
  // Name fallbacks only for uses that no mailbox announces itself.
  assign_special_uses_by_name(result);
  for (auto& [hash, box] : mailboxes_)
    if (!result.contains(hash)) left_out_.insert_or_assign(hash, std::move(box));
  if (!left_out_.empty())
    for (const auto& [hash, box] : result) left_out_.erase(hash);
  mailboxes_ = result;
  // A selected mailbox whose refresh the quiet NOOP kept current has the counts of what
  // the session knows of it, exactly the server's; its STATUS may be answered from a
  // view older than that.
  if (keeps_quiet && quiet_since_refresh_locked(selected)) update_counts_locked(selected);
  return result;
}

std::optional<SelectInfo> ImapBackend::listed_state(MailboxHash mailbox) const {
  std::lock_guard lock(mutex_);
  auto found = listed_states_.find(mailbox);
  if (found == listed_states_.end()) return std::nullopt;
  return found->second;
}

std::optional<uint64_t> ImapBackend::listed_uidnext(MailboxHash mailbox) const {
  std::lock_guard lock(mutex_);
  auto found = listed_uidnexts_.find(mailbox);
  if (found == listed_uidnexts_.end()) return std::nullopt;
  return found->second;
}

}  // namespace wrenbox_core::imap
