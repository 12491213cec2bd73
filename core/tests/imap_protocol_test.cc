// The IMAP response parser on its own, and the client against a scripted fake IMAP peer
// for faults a real server will not produce on demand.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/mail_servers.h"
#include "wrenbox_core/imap/backend.h"
#include "wrenbox_core/imap/connection.h"
#include "wrenbox_core/imap/response.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/net/mail_stream.h"
#include "wrenbox_core/siphash.h"

namespace wrenbox_core::imap {
namespace {

using testing::ScriptedPeer;

template <typename T>
T untagged(std::string_view bytes) {
  auto response = parse_response(bytes);
  EXPECT_TRUE(response) << (response ? "" : response.error().message());
  auto* data = response ? std::get_if<UntaggedResponse>(&*response) : nullptr;
  EXPECT_TRUE(data && std::holds_alternative<T>(data->data)) << bytes;
  return data && std::holds_alternative<T>(data->data) ? std::get<T>(data->data) : T{};
}

TEST(ImapResponseParserTest, ParsesFetchWithLiteralsQuotedStringsAndNestedLists) {
  auto fetch = untagged<FetchData>(
      "* 12 FETCH (UID 7 FLAGS (\\Seen $Junk) RFC822.SIZE 44 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
      "MODSEQ (9) ENVELOPE (\"date\" {3}\r\na)b ((NIL NIL \"x\" \"y\")) NIL) BODY[HEADER] {11}\r\nSubject: a\n"
      " BODY[] NIL)\r\n");
  EXPECT_EQ(fetch.sequence, 12u);
  EXPECT_EQ(fetch.uid, 7u);
  EXPECT_EQ(*fetch.flags, (std::vector<std::string>{"\\Seen", "$Junk"}));
  EXPECT_EQ(fetch.size, 44u);
  EXPECT_EQ(fetch.internal_date, "17-Jul-1996 02:44:25 -0700");
  EXPECT_EQ(fetch.modseq, 9u);
  EXPECT_EQ(fetch.sections.at("HEADER"), "Subject: a\n");
  EXPECT_FALSE(fetch.sections.at(""));
}

TEST(ImapResponseParserTest, ParsesListStatusCodesAndContinuations) {
  auto list = untagged<ListData>("* LIST (\\HasNoChildren \\Sent) \".\" \"Sent \\\"Items\\\"\"\r\n");
  EXPECT_EQ(list.attributes, (std::vector<std::string>{"\\HasNoChildren", "\\Sent"}));
  EXPECT_EQ(list.delimiter, '.');
  EXPECT_EQ(list.name, "Sent \"Items\"");
  EXPECT_FALSE(untagged<ListData>("* LIST () NIL {5}\r\nFl\"at\r\n").delimiter);

  auto status = untagged<StatusData>("* STATUS INBOX (MESSAGES 3 UNSEEN 1 UIDNEXT 9)\r\n");
  EXPECT_EQ(status.items.at("UNSEEN"), 1u);

  auto ok = untagged<StatusText>("* OK [UIDVALIDITY 3857529045] UIDs valid\r\n");
  ASSERT_TRUE(ok.code);
  EXPECT_EQ(ok.code->name, "UIDVALIDITY");
  EXPECT_EQ(ok.code->arguments, std::vector<std::string>{"3857529045"});

  auto tagged = parse_response("W3 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
  ASSERT_TRUE(tagged);
  EXPECT_EQ(std::get<TaggedResponse>(*tagged).result.text, "Authentication failed.");
  EXPECT_TRUE(std::holds_alternative<ContinuationRequest>(*parse_response("+ go ahead\r\n")));
  EXPECT_EQ(untagged<SearchData>("* SEARCH 2 3 5\r\n").numbers, (std::vector<uint64_t>{2, 3, 5}));
  EXPECT_EQ(untagged<CountData>("* 23 EXISTS\r\n").number, 23u);
}

// A STATUS answer names its mailbox as any answer does, or, as GNU imap4d writes a name
// that holds a space, unquoted: then the name is all before the last " (", where the
// items begin.
TEST(ImapResponseParserTest, StatusAnswersNameTheirMailbox) {
  struct Case {
    std::string line;
    std::string mailbox;
  };
  const std::vector<Case> cases = {
      {"* STATUS INBOX (MESSAGES 3 UNSEEN 1)\r\n", "INBOX"},
      {"* STATUS \"My Folder\" (MESSAGES 3 UNSEEN 1)\r\n", "My Folder"},
      {"* STATUS {9}\r\nMy Folder (MESSAGES 3 UNSEEN 1)\r\n", "My Folder"},
      {"* STATUS My Folder (MESSAGES 3 UNSEEN 1)\r\n", "My Folder"},
      {"* STATUS Work/Plans for Q1 (MESSAGES 3 UNSEEN 1)\r\n", "Work/Plans for Q1"},
      {"* STATUS Trips (2024) (MESSAGES 3 UNSEEN 1)\r\n", "Trips (2024)"},
  };
  for (const auto& c : cases) {
    auto status = untagged<StatusData>(c.line);
    EXPECT_EQ(status.mailbox, c.mailbox) << c.line;
    EXPECT_EQ(status.items, (std::map<std::string, uint64_t>{{"MESSAGES", 3}, {"UNSEEN", 1}})) << c.line;
  }
}

// A STATUS answer that cannot be read is kept as unreadable rather than failing the
// response, and so the command it came with.
TEST(ImapResponseParserTest, UnreadableStatusAnswersAreKeptAsSuch) {
  struct Case {
    std::string line;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"* STATUS My Folder (MESSAGES 3 UNSEEN\r\n", "My Folder (MESSAGES 3 UNSEEN"},
      {"* STATUS My Folder\r\n", "My Folder"},
      {"* STATUS \"My Folder\" Extra (MESSAGES 3)\r\n", "\"My Folder\" Extra (MESSAGES 3)"},
      {"* STATUS INBOX (MESSAGES 99999999999999999999999)\r\n", "INBOX (MESSAGES 99999999999999999999999)"},
      {"* STATUS INBOX (MESSAGES\r\n", "INBOX (MESSAGES"},
      {"* STATUS \"unterminated\r\n", "\"unterminated"},
  };
  for (const auto& c : cases) {
    auto unreadable = untagged<UnreadableStatusData>(c.line);
    EXPECT_EQ(unreadable.text, c.text) << c.line;
    EXPECT_TRUE(unreadable.reason.starts_with("Malformed IMAP response at byte ")) << unreadable.reason;
  }
}

// Only the first personal namespace is kept: its prefix and delimiter, or none for NIL.
TEST(ImapResponseParserTest, ParsesThePersonalNamespace) {
  auto courier = untagged<NamespaceData>("* NAMESPACE ((\"INBOX.\" \".\")) NIL ((\"#shared.\" \".\"))\r\n");
  ASSERT_TRUE(courier.personal);
  EXPECT_EQ(courier.personal->prefix, "INBOX.");
  EXPECT_EQ(courier.personal->delimiter, '.');
  auto two = untagged<NamespaceData>("* NAMESPACE ((\"\" \"/\")(\"#mh/\" \"/\" \"X-PARAM\" (\"FLAG1\"))) NIL NIL\r\n");
  ASSERT_TRUE(two.personal);
  EXPECT_EQ(two.personal->prefix, "");
  EXPECT_EQ(two.personal->delimiter, '/');
  auto flat = untagged<NamespaceData>("* NAMESPACE ((\"\" NIL)) NIL NIL\r\n");
  ASSERT_TRUE(flat.personal);
  EXPECT_EQ(flat.personal->delimiter, std::nullopt);
  EXPECT_FALSE(untagged<NamespaceData>("* NAMESPACE NIL NIL ((\"Public/\" \"/\"))\r\n").personal);
  EXPECT_FALSE(parse_response("* NAMESPACE ((\"INBOX.\" \"..\")) NIL NIL\r\n"));
}

// The other users' and the shared namespaces are kept too, in the answer's order: their
// folders are never the user's own.
TEST(ImapResponseParserTest, ParsesTheNamespacesOfOtherUsersAndSharedFolders) {
  const auto prefixes = [](const NamespaceData& answer) {
    std::vector<std::string> found;
    for (const auto& space : answer.elsewhere) found.push_back(space.prefix + (space.delimiter.value_or('-')));
    return found;
  };
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"* NAMESPACE ((\"\" \"/\")) NIL ((\"Public/\" \"/\"))\r\n", {"Public//"}},
      {"* NAMESPACE ((\"INBOX.\" \".\")) ((\"user.\" \".\")) ((\"shared.\" \".\")(\"#news.\" NIL))\r\n",
       {"user..", "shared..", "#news.-"}},
      {"* NAMESPACE ((\"\" \"/\")) ((\"~\" \"/\" \"X-PARAM\" (\"FLAG1\" \"FLAG2\"))) NIL\r\n", {"~/"}},
      {"* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n", {}},
      {"* NAMESPACE ((\"\" \"/\"))\r\n", {}},  // a server that leaves the other two out
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(prefixes(untagged<NamespaceData>(line)), expected) << line;
  EXPECT_FALSE(parse_response("* NAMESPACE ((\"\" \"/\")) NIL ((\"Public/\" \"/\"\r\n"));
}

TEST(ImapResponseParserTest, RejectsTruncatedAndHostileInput) {
  const std::vector<std::string> cases = {
      "",
      "* 1 FETCH (BODY[] {10}\r\nshort",
      "* 1 FETCH (UID",
      "* LIST (\\Noselect \"/\" x",
      "* 1 FETCH (X " + std::string(10000, '(') + ")\r\n",
      "* 1 FETCH (BODY[HEADER {18446744073709551615}\r\n)\r\n",
      "W1 MAYBE\r\n",
      "* OK [UNTERMINATED\r\n",
  };
  for (const auto& input : cases) EXPECT_FALSE(parse_response(input)) << input.substr(0, 60);
}

TEST(ImapResponseParserTest, FindsTrailingLiteralAnnouncements) {
  EXPECT_EQ(trailing_literal_size("* 1 FETCH (BODY[] {42}\r\n"), 42u);
  EXPECT_EQ(trailing_literal_size("A1 APPEND x {7+}\r\n"), 7u);
  EXPECT_FALSE(trailing_literal_size("* OK {x}\r\n"));
  EXPECT_FALSE(trailing_literal_size("* OK done\r\n"));
}

// --- mailbox attributes and rights ------------------------------------------------------

TEST(MailboxClassificationTest, RightsOldAndNewGivePermissions) {
  struct Case {
    std::string rights;
    MailboxPermissions expected;
  };
  // Fields: create_messages, remove_messages, set_flags, create_child, rename_messages,
  // delete_messages, delete_mailbox, change_permissions.
  const std::vector<Case> cases = {
      {"lrswipkxtea", {true, true, true, true, true, true, true, true}},
      {"lr", {false, false, false, false, false, false, false, false}},
      {"lrswi", {true, false, true, false, false, false, false, false}},
      // The obsolete rights of older servers: "c" is "k" and "x", "d" is "t" and "e".
      {"lrswipcd", {true, true, true, true, true, true, true, false}},
      {"lrc", {false, false, false, true, false, false, true, false}},
      {"lrd", {false, true, false, false, false, true, false, false}},
      {"lrwid", {true, true, true, false, true, true, false, false}},
      {"lrswipcda", {true, true, true, true, true, true, true, true}},
  };
  auto fields = [](const MailboxPermissions& p) {
    return std::vector<bool>{p.create_messages, p.remove_messages, p.set_flags,       p.create_child,
                             p.rename_messages, p.delete_messages, p.delete_mailbox, p.change_permissions};
  };
  for (const auto& c : cases) EXPECT_EQ(fields(permissions_from_rights(c.rights)), fields(c.expected)) << c.rights;
}

std::map<MailboxHash, Mailbox> listing(const std::vector<std::pair<std::string, SpecialUse>>& boxes) {
  std::map<MailboxHash, Mailbox> out;
  for (const auto& [path, use] : boxes) {
    Mailbox box;
    box.full_name = box.path = path;
    box.name = path.substr(path.rfind('/') + 1);
    box.hash = mailbox_hash(path);
    box.special_use = use;
    out[box.hash] = box;
  }
  return out;
}

TEST(MailboxClassificationTest, NamesGiveOneMailboxPerSpecialUseTheUsualNameFirst) {
  using U = SpecialUse;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, U>> listed;  // as the server announced them
    std::map<std::string, U> expected;               // path -> use, Normal left out
  };
  const std::vector<Case> cases = {
      {"usual name before another name of the use",
       {{"Sent Mail", U::normal}, {"Sent", U::normal}, {"Sent Items", U::normal}},
       {{"Sent", U::sent}}},
      {"the better of two other names",
       {{"Sent Mail", U::normal}, {"Sent Items", U::normal}},
       {{"Sent Items", U::sent}}},
      {"top level before a nested one", {{"Work/Trash", U::normal}, {"Trash", U::normal}}, {{"Trash", U::trash}}},
      {"case does not matter", {{"JUNK", U::normal}, {"Spam", U::normal}}, {{"JUNK", U::junk}}},
      {"an announced use is never taken by name",
       {{"Sent", U::normal}, {"Outgoing", U::sent}, {"Deleted Items", U::normal}},
       {{"Outgoing", U::sent}, {"Deleted Items", U::trash}}},
      {"every use once",
       {{"INBOX", U::inbox}, {"Drafts", U::normal}, {"Draft", U::normal}, {"Archives", U::normal},
        {"Starred", U::normal}, {"Notes", U::normal}},
       {{"INBOX", U::inbox}, {"Drafts", U::drafts}, {"Archives", U::archive}, {"Starred", U::flagged}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto boxes = listing(c.listed);
    assign_special_uses_by_name(boxes);
    std::map<std::string, U> uses;
    for (const auto& [hash, box] : boxes)
      if (box.special_use != U::normal) uses[box.path] = box.special_use;
    EXPECT_EQ(uses, c.expected);
  }
  // A level that cannot be selected cannot hold mail, so it gets no use.
  auto boxes = listing({{"Trash", U::normal}});
  boxes.begin()->second.selectable = false;
  assign_special_uses_by_name(boxes);
  EXPECT_EQ(boxes.begin()->second.special_use, U::normal);
  // Only the user's own mailboxes count: a shared folder marked \Sent leaves the user's
  // "Sent" to be found by its name, and a shared "Trash" is nobody's trash.
  auto shared = listing({{"Public/Sent", U::sent}, {"Sent", U::normal}, {"Public/Trash", U::normal}});
  for (auto& [hash, box] : shared) box.personal = !box.path.starts_with("Public/");
  assign_special_uses_by_name(shared);
  std::map<std::string, U> uses;
  for (const auto& [hash, box] : shared)
    if (box.special_use != U::normal) uses[box.path] = box.special_use;
  EXPECT_EQ(uses, (std::map<std::string, U>{{"Public/Sent", U::sent}, {"Sent", U::sent}}));
}

TEST(ListingRangesTest, OneRangePerHundredThousandMessagesOfEqualUidWidthTheLastOpen) {
  struct Case {
    uint64_t exists, uidnext;
    std::vector<std::string> ranges;
  };
  const Case cases[] = {
      {0, 0, {"1:*"}},
      {100000, 500000, {"1:*"}},
      {100001, 0, {"1:*"}},  // no UIDNEXT: nothing to divide by
      {200000, 2, {"1:*"}},
      {150000, 1000000, {"1:500000", "500001:*"}},
      {250000, 300001, {"1:100000", "100001:200000", "200001:*"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(listing_uid_ranges(c.exists, c.uidnext), c.ranges) << c.exists << " " << c.uidnext;
}

// --- faults from a scripted fake IMAP peer -------------------------------------------

AccountSettings fake_peer_account(uint16_t port) {
  AccountSettings settings;
  settings.name = "fake";
  settings.server_settings = {{"server_hostname", "127.0.0.1"}, {"server_port", std::to_string(port)},
                              {"server_username", "wren"},      {"server_password", "pw"},
                              {"use_tls", "false"},             {"timeout", "10"}};
  return settings;
}

Status drive(ImapBackend& backend, std::vector<Envelope>* fetched) {
  auto online = backend.online();
  if (auto done = std::move(*online).wait(); !done) return done;
  auto listed = backend.mailboxes();
  if (auto done = std::move(*listed).wait(); !done) return std::unexpected(done.error());
  auto stream = backend.fetch(mailbox_hash("INBOX"));
  if (!stream) return std::unexpected(stream.error());
  for (;;) {
    auto batch = stream->next();
    if (!batch) return std::unexpected(batch.error());
    if (!*batch) return {};
    fetched->insert(fetched->end(), (*batch)->begin(), (*batch)->end());
  }
}

// scripted_imap_login_list_select, the headers of both messages, then the rest of the script.
std::vector<ScriptedPeer::Step> with_both_messages_fetched(std::vector<ScriptedPeer::Step> rest) {
  using S = ScriptedPeer;
  auto script = testing::scripted_imap_login_list_select();
  script.insert(script.end(),
                {S::Expect{"W6 UID FETCH 1:2 (UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER])"},
                 S::Send{"* 1 FETCH (UID 1 FLAGS () BODY[HEADER] {5}\r\na\r\n\r\n)\r\n"
                         "* 2 FETCH (UID 2 FLAGS () BODY[HEADER] {5}\r\nb\r\n\r\n)\r\nW6 OK done\r\n"}});
  script.insert(script.end(), rest.begin(), rest.end());
  return script;
}

// A backend on the peer that has fetched both messages of its INBOX; null on failure.
std::unique_ptr<ImapBackend> fetched_backend(const ScriptedPeer& peer) {
  auto backend = ImapBackend::create(fake_peer_account(peer.port()), default_is_subscribed, {});
  if (!backend) return nullptr;
  std::vector<Envelope> fetched;
  auto driven = drive(**backend, &fetched);
  EXPECT_TRUE(driven) << driven.error().message();
  EXPECT_EQ(fetched.size(), 2u);
  return driven && fetched.size() == 2 ? std::move(*backend) : nullptr;
}

// A backend on the peer, online, with its mailboxes listed; null on failure.
std::unique_ptr<ImapBackend> listed_backend(const ScriptedPeer& peer) {
  auto backend = ImapBackend::create(fake_peer_account(peer.port()), default_is_subscribed, {});
  if (!backend || !std::move(*(*backend)->online()).wait()) return nullptr;
  auto listed = std::move(*(*backend)->mailboxes()).wait();
  EXPECT_TRUE(listed) << listed.error().message();
  return listed ? std::move(*backend) : nullptr;
}

TEST(ImapFakePeerTest, ConnectionDroppedInTheMiddleOfAFetchFailsTheFetch) {
  using S = ScriptedPeer;
  auto script = testing::scripted_imap_login_list_select();
  script.insert(script.end(), {S::Expect{"W6 UID FETCH 1:2 (UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER])"},
                               S::Send{"* 1 FETCH (UID 1 FLAGS () BODY[HEADER] {40}\r\nSubject: cut"}, S::Close{}});
  ScriptedPeer peer(script);
  auto backend = ImapBackend::create(fake_peer_account(peer.port()), default_is_subscribed, {});
  ASSERT_TRUE(backend);
  std::vector<Envelope> fetched;
  auto result = drive(**backend, &fetched);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("Connection closed"), std::string::npos) << result.error().message();
  EXPECT_TRUE(fetched.empty());
  EXPECT_EQ(peer.mismatch(), "");
}

// Every batch of a BodyStream, as (hash, body or error text) pairs.
std::vector<std::vector<std::pair<EnvelopeHash, std::string>>> drain(BodyStream& stream) {
  std::vector<std::vector<std::pair<EnvelopeHash, std::string>>> batches;
  for (;;) {
    auto batch = stream.next();
    EXPECT_TRUE(batch) << batch.error().message();
    if (!batch || !*batch) return batches;
    auto& out = batches.emplace_back();
    for (auto& body : **batch)
      out.emplace_back(body.hash, body.raw ? *body.raw : "error: " + body.raw.error().message());
  }
}

// A server may run pipelined commands at once: answers of the two batches interleave and
// the later command completes first.
TEST(ImapFakePeerTest, BodiesComeInBatchesWithTheNextCommandOnTheWireBeforeAnAnswerIsRead) {
  using S = ScriptedPeer;
  // The peer answers nothing before the second command arrives: a client that waited for
  // the first answer would stall here until the time-out.
  ScriptedPeer peer(with_both_messages_fetched({
      S::Expect{"W7 UID FETCH 2 (UID BODY.PEEK[])"},
      S::Expect{"W8 UID FETCH 1 (UID BODY.PEEK[])"},
      S::Send{"* 1 FETCH (UID 1 BODY[] {3}\r\none)\r\n* 9 FETCH (UID 99 BODY[] {5}\r\nstray)\r\nW8 OK done\r\n"
              "* 2 FETCH (UID 2 FLAGS (\\Seen))\r\nW7 OK done\r\n"},
  }));
  auto backend = fetched_backend(peer);
  ASSERT_TRUE(backend);
  const EnvelopeHash one = envelope_hash(1, "INBOX"), two = envelope_hash(2, "INBOX");
  // 6 MiB each by their listed sizes: too much for one batch.
  auto stream = backend->fetch_bodies(mailbox_hash("INBOX"), {{two, 6 << 20}, {one, 6 << 20}});
  ASSERT_TRUE(stream) << stream.error().message();
  const auto batches = drain(*stream);
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[0].size(), 1u);
  EXPECT_EQ(batches[0][0].second, fmt::format("error: Message {} (UID 2) is no longer on the server", two));
  EXPECT_EQ(batches[1], (std::vector<std::pair<EnvelopeHash, std::string>>{{one, "one"}}));
  EXPECT_TRUE(backend->connection_usable());
  EXPECT_EQ(peer.mismatch(), "");
}

// Over a link with a round trip the server must never wait for the next command: the
// commands of the next kBodyBatchesAhead batches are on the wire before any answer is read.
TEST(ImapFakePeerTest, CommandsOfTheNextTwoBatchesAreOnTheWireBeforeAnAnswerIsRead) {
  using S = ScriptedPeer;
  auto script = testing::scripted_imap_login_list();
  script.insert(script.end(), {
      S::Expect{"W4 SELECT"},
      S::Expect{"W5 UID FETCH 1:*"},
      // 6 MiB each by their listed sizes: a batch each.
      S::Send{"* 3 EXISTS\r\nW4 OK [READ-WRITE] selected\r\n* 1 FETCH (UID 1 FLAGS () RFC822.SIZE 6291456)\r\n"
              "* 2 FETCH (UID 2 FLAGS () RFC822.SIZE 6291456)\r\n* 3 FETCH (UID 3 FLAGS () RFC822.SIZE 6291456)\r\n"
              "W5 OK done\r\n"},
      S::Expect{"W6 UID FETCH 3 (UID BODY.PEEK[])"},
      S::Expect{"W7 UID FETCH 2 (UID BODY.PEEK[])"},
      S::Expect{"W8 UID FETCH 1 (UID BODY.PEEK[])"},
      S::Send{"* 3 FETCH (UID 3 BODY[] {5}\r\nthree)\r\nW6 OK done\r\n* 2 FETCH (UID 2 BODY[] {3}\r\ntwo)\r\nW7 OK done\r\n"
              "* 1 FETCH (UID 1 BODY[] {3}\r\none)\r\nW8 OK done\r\n"},
  });
  ScriptedPeer peer(script);
  auto backend = listed_backend(peer);
  ASSERT_TRUE(backend);
  auto listing = std::move(*backend->list_envelopes(mailbox_hash("INBOX"))).wait();
  ASSERT_TRUE(listing) << listing.error().message();
  std::vector<BodyRequest> requests;
  for (const auto& envelope : listing->envelopes) requests.push_back({envelope.hash, envelope.size});
  auto stream = backend->fetch_bodies(mailbox_hash("INBOX"), requests);
  ASSERT_TRUE(stream) << stream.error().message();
  const EnvelopeHash one = envelope_hash(1, "INBOX"), two = envelope_hash(2, "INBOX"), three = envelope_hash(3, "INBOX");
  EXPECT_EQ(drain(*stream), (std::vector<std::vector<std::pair<EnvelopeHash, std::string>>>{
                                {{three, "three"}}, {{two, "two"}}, {{one, "one"}}}));
  EXPECT_EQ(peer.mismatch(), "");
}

TEST(ImapFakePeerTest, MessageLargerThanALiteralMayBeIsNeverAskedFor) {
  using S = ScriptedPeer;
  ScriptedPeer peer(with_both_messages_fetched({
      S::Expect{"W7 UID FETCH 2 (UID BODY.PEEK[])"},
      S::Send{"* 2 FETCH (UID 2 BODY[] {5}\r\nhello)\r\nW7 OK done\r\n"},
      S::Expect{"W8 NOOP"},
      S::Send{"W8 OK done\r\n"},
  }));
  auto backend = fetched_backend(peer);
  ASSERT_TRUE(backend);
  const EnvelopeHash one = envelope_hash(1, "INBOX"), two = envelope_hash(2, "INBOX");
  auto stream = backend->fetch_bodies(mailbox_hash("INBOX"), {{one, net::kMaxLiteralBytes + 1}, {two, 5}});
  ASSERT_TRUE(stream) << stream.error().message();
  const auto batches = drain(*stream);
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 2u);
  EXPECT_NE(batches[0][0].second.find("more than the 268435456 bytes allowed"), std::string::npos)
      << batches[0][0].second;
  EXPECT_EQ(batches[0][1].second, "hello");
  // The connection stays up for what comes next.
  auto online = backend->online();
  ASSERT_TRUE(online);
  EXPECT_TRUE(std::move(*online).wait());
  EXPECT_EQ(peer.mismatch(), "");
}

// A refusal whose code says asking again cannot change it ends in the user's words, the
// server's own after them, as a change that may not be made; any other keeps the server's
// text as a failure that a retry may mend, told apart when the server calls it passing.
TEST(ImapFakePeerTest, NoOnStoreFailsWithTheServersTextFinalWhenItsCodeSaysSo) {
  using S = ScriptedPeer;
  struct Case {
    std::string answer;
    std::string error;
    Error::Kind kind;
  };
  const std::vector<Case> cases = {
      {"NO [SERVERBUG] store refused", "The server refused UID STORE: NO [SERVERBUG] store refused",
       Error::Kind::kOther},
      {"NO [UNAVAILABLE] try later", "The server refused UID STORE: NO [UNAVAILABLE] try later",
       Error::Kind::kRefusedForNow},
      {"NO [INUSE] mailbox locked", "The server refused UID STORE: NO [INUSE] mailbox locked",
       Error::Kind::kRefusedForNow},
      {"NO store refused", "The server refused UID STORE: NO store refused", Error::Kind::kOther},
      {"NO [NOPERM] Permission denied",
       "this folder does not let you change the flags of its messages; the server answered UID STORE with NO "
       "[NOPERM] Permission denied",
       Error::Kind::kNotPermitted},
      {"NO [READ-ONLY] Mailbox is read-only",
       "this folder does not let you change the flags of its messages; the server answered UID STORE with NO "
       "[READ-ONLY] Mailbox is read-only",
       Error::Kind::kNotPermitted},
      {"NO [CANNOT] not here",
       "this folder does not let you change the flags of its messages; the server answered UID STORE with NO "
       "[CANNOT] not here",
       Error::Kind::kNotPermitted},
      {"NO [OVERQUOTA] Quota exceeded",
       "your mailbox on the server is full until you make room in it; the server answered UID STORE with NO "
       "[OVERQUOTA] Quota exceeded",
       Error::Kind::kNotPermitted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ScriptedPeer peer(with_both_messages_fetched(
        {S::Expect{"W7 UID STORE 2 +FLAGS (\\Seen)"}, S::Send{"W7 " + c.answer + "\r\n"}}));
    auto backend = fetched_backend(peer);
    ASSERT_TRUE(backend);
    auto started = backend->set_flags({envelope_hash(2, "INBOX")}, mailbox_hash("INBOX"), {{true, flag_bits::seen}});
    ASSERT_TRUE(started);
    auto stored = std::move(*started).wait();
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), c.error);
    EXPECT_EQ(stored.error().kind(), c.kind);
    EXPECT_EQ(peer.mismatch(), "");
  }
}

// Dovecot, like other servers, answers a STORE that changes nothing without a FETCH; the
// flags of the UIDs left without one are asked for together, and only the one really
// gone fails.
TEST(ImapFakePeerTest, StoreWithoutFetchAsksOnceWhichMessagesAreStillThere) {
  using S = ScriptedPeer;
  ScriptedPeer peer(with_both_messages_fetched({
      S::Expect{"W7 UID STORE 1:2 +FLAGS (\\Seen)"},
      S::Send{"W7 OK nothing to change\r\n"},
      S::Expect{"W8 UID FETCH 1:2 (UID FLAGS)"},
      S::Send{"* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n* 2 FETCH (UID 2 FLAGS (\\Seen))\r\nW8 OK done\r\n"},
      S::Expect{"W9 UID STORE 1:2 +FLAGS (\\Deleted)"},
      S::Send{"* 1 FETCH (UID 1 FLAGS (\\Deleted))\r\nW9 OK done\r\n"},
      S::Expect{"W10 UID FETCH 2 (UID FLAGS)"},
      S::Send{"W10 OK done\r\n"},
  }));
  auto backend = fetched_backend(peer);
  ASSERT_TRUE(backend);
  const std::vector<EnvelopeHash> both = {envelope_hash(1, "INBOX"), envelope_hash(2, "INBOX")};
  auto flagged = backend->set_flags(both, mailbox_hash("INBOX"), {{true, flag_bits::seen}});
  ASSERT_TRUE(flagged);
  auto stored = std::move(*flagged).wait();
  EXPECT_TRUE(stored) << stored.error().message();
  auto deleting = backend->delete_messages(both, mailbox_hash("INBOX"));
  ASSERT_TRUE(deleting);
  auto deleted = std::move(*deleting).wait();
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "Message UID 2 is no longer on the server (deleting)");
  EXPECT_EQ(peer.mismatch(), "");
}

// A server that answers a change with OK and keeps the message as it was (an ACL that
// lets the user read but not change, without a PERMANENTFLAGS that says so): the change
// fails in the user's words, judged by the flags and expunges the server reports, and a
// message marked \Deleted that the server would not expunge loses the mark again. A
// scripted peer: Dovecot announces such a folder's flags, so it never gets this far.
TEST(ImapFakePeerTest, AChangeTheServerAnswersButDoesNotKeepFails) {
  using S = ScriptedPeer;
  struct Case {
    std::string name;
    bool remove;  // a delete, else a star
    std::vector<S::Step> answer;
    std::string error;  // empty: made
  };
  // Ours marked \Deleted (the STORE's FETCH numbers it 2), then the UID EXPUNGE answered
  // with the responses given, and what follows.
  auto expunge_answered = [](const std::string& responses, const std::vector<S::Step>& then = {}) {
    std::vector<S::Step> steps = {S::Expect{"W7 UID STORE 2 +FLAGS (\\Deleted)"},
                                  S::Send{"* 2 FETCH (UID 2 FLAGS (\\Deleted))\r\nW7 OK done\r\n"},
                                  S::Expect{"W8 UID EXPUNGE 2"}, S::Send{responses + "W8 OK done\r\n"}};
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
  };
  // One UID SEARCH finds ours still there, and it loses the mark again.
  const std::vector<S::Step> kept = {S::Expect{"W9 UID SEARCH UID 2"}, S::Send{"* SEARCH 2\r\nW9 OK done\r\n"},
                                     S::Expect{"W10 UID STORE 2 -FLAGS.SILENT (\\Deleted)"},
                                     S::Send{"W10 OK done\r\n"}};
  const std::vector<Case> cases = {
      {"star kept off in the STORE's FETCH", false,
       {S::Expect{"W7 UID STORE 2 +FLAGS (\\Flagged)"}, S::Send{"* 2 FETCH (UID 2 FLAGS ())\r\nW7 OK done\r\n"}},
       "this folder does not let you star messages"},
      {"star kept off, no FETCH", false,
       {S::Expect{"W7 UID STORE 2 +FLAGS (\\Flagged)"}, S::Send{"W7 OK done\r\n"},
        S::Expect{"W8 UID FETCH 2 (UID FLAGS)"}, S::Send{"* 2 FETCH (UID 2 FLAGS (\\Seen))\r\nW8 OK done\r\n"}},
       "this folder does not let you star messages"},
      {"star kept", false,
       {S::Expect{"W7 UID STORE 2 +FLAGS (\\Flagged)"},
        S::Send{"* 2 FETCH (UID 2 FLAGS (\\Flagged))\r\nW7 OK done\r\n"}},
       ""},
      {"delete mark kept off", true,
       {S::Expect{"W7 UID STORE 2 +FLAGS (\\Deleted)"}, S::Send{"* 2 FETCH (UID 2 FLAGS ())\r\nW7 OK done\r\n"}},
       "this folder does not let you delete messages"},
      {"marked but not expunged", true, expunge_answered("", kept), "this folder does not let you delete messages"},
      {"expunged", true, expunge_answered("* 2 EXPUNGE\r\n"), ""},
      // Whose an expunge report is: the STORE's FETCH gave ours its number, and a message
      // expunged before it moves it down by one; VANISHED names UIDs.
      {"expunged after another message, renumbered", true, expunge_answered("* 1 EXPUNGE\r\n* 1 EXPUNGE\r\n"), ""},
      {"reported vanished", true, expunge_answered("* VANISHED 2\r\n"), ""},
      {"another message expunged, ours kept", true, expunge_answered("* 1 EXPUNGE\r\n", kept),
       "this folder does not let you delete messages"},
      {"another message vanished, ours kept", true, expunge_answered("* VANISHED 1\r\n", kept),
       "this folder does not let you delete messages"},
      {"an expunge of a number the session never learnt", true,
       {S::Expect{"W7 UID STORE 2 +FLAGS (\\Deleted)"}, S::Send{"W7 OK done\r\n"},
        S::Expect{"W8 UID FETCH 2 (UID FLAGS)"}, S::Send{"* 2 FETCH (UID 2 FLAGS (\\Deleted))\r\nW8 OK done\r\n"},
        S::Expect{"W9 UID EXPUNGE 2"}, S::Send{"* 2 EXPUNGE\r\nW9 OK done\r\n"}, S::Expect{"W10 UID SEARCH UID 2"},
        S::Send{"W10 OK done\r\n"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(with_both_messages_fetched(c.answer));
    auto backend = fetched_backend(peer);
    ASSERT_TRUE(backend);
    const std::vector<EnvelopeHash> two = {envelope_hash(2, "INBOX")};
    auto started = c.remove ? backend->delete_messages(two, mailbox_hash("INBOX"))
                            : backend->set_flags(two, mailbox_hash("INBOX"), {{true, flag_bits::flagged}});
    ASSERT_TRUE(started);
    auto done = std::move(*started).wait();
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error().message();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), c.error);
      EXPECT_EQ(done.error().kind(), Error::Kind::kNotPermitted);
    }
    EXPECT_EQ(peer.mismatch(), "");
  }
}

// A folder whose SELECT names the flags that may change: another one fails before any
// STORE is sent, and what it allows goes through.
TEST(ImapFakePeerTest, AFlagThePermanentFlagsLeaveOutFailsWithoutAStore) {
  using S = ScriptedPeer;
  auto script = testing::scripted_imap_login_list();
  script.insert(script.end(), {
      S::Expect{"W4 SELECT \"INBOX\""},
      S::Send{"* 2 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\n* OK [PERMANENTFLAGS (\\Seen)] limited\r\n"
              "W4 OK [READ-WRITE] selected\r\n"},
      S::Expect{"W5 UID SEARCH ALL"},
      S::Send{"* SEARCH 1 2\r\nW5 OK done\r\n"},
      S::Expect{"W6 UID STORE 2 +FLAGS (\\Seen)"},
      S::Send{"* 2 FETCH (UID 2 FLAGS (\\Seen))\r\nW6 OK done\r\n"},
  });
  ScriptedPeer peer(script);
  auto backend = listed_backend(peer);
  ASSERT_TRUE(backend);
  const MailboxHash inbox = mailbox_hash("INBOX");
  ASSERT_TRUE(std::move(*backend->index_mailbox(inbox)).wait());
  const std::vector<EnvelopeHash> two = {envelope_hash(2, "INBOX")};
  // With a flag the folder allows in the same change, nothing of it is stored.
  for (const auto& [operation, error] : std::vector<std::pair<FlagOperation, std::string>>{
           {{true, flag_bits::flagged}, "this folder does not let you star messages"},
           {{false, flag_bits::flagged}, "this folder does not let you unstar messages"}}) {
    auto refused = std::move(*backend->set_flags(two, inbox, {{true, flag_bits::seen}, operation})).wait();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), error);
    EXPECT_EQ(refused.error().kind(), Error::Kind::kNotPermitted);
  }
  auto deleted = std::move(*backend->delete_messages(two, inbox)).wait();
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "this folder does not let you delete messages");
  auto read = std::move(*backend->set_flags(two, inbox, {{true, flag_bits::seen}})).wait();
  EXPECT_TRUE(read) << read.error().message();
  EXPECT_EQ(peer.mismatch(), "");
}

// The listing of a full pass: one command without header bytes, sent with the SELECT. The
// peer answers nothing before both commands are there.
TEST(ImapFakePeerTest, ListingGoesOutWithTheSelectAndAsksNoHeaders) {
  using S = ScriptedPeer;
  auto script = testing::scripted_imap_login_list();
  script.insert(script.end(), {
      S::Expect{"W4 SELECT \"INBOX\""},
      S::Expect{"W5 UID FETCH 1:* (UID FLAGS RFC822.SIZE INTERNALDATE)"},
      S::Send{"* 2 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\n* OK [UIDNEXT 3] ok\r\nW4 OK [READ-WRITE] selected\r\n"
              // Flag updates: one ahead of the message's own answer, one after it.
              "* 2 FETCH (UID 2 FLAGS ())\r\n"
              "* 1 FETCH (UID 1 FLAGS ($Junk) RFC822.SIZE 10 INTERNALDATE \"02-Jan-2024 10:00:00 +0000\")\r\n"
              "* 2 FETCH (UID 2 FLAGS (\\Seen) RFC822.SIZE 20 INTERNALDATE \"01-Jan-2024 10:00:00 -0100\")\r\n"
              "* 1 FETCH (UID 1 FLAGS (\\Flagged))\r\nW5 OK done\r\n"},
      // The mailbox stays selected for its bodies.
      S::Expect{"W6 UID FETCH 2 (UID BODY.PEEK[])"},
      S::Send{"* 2 FETCH (UID 2 BODY[] {5}\r\nhello)\r\nW6 OK done\r\n"},
  });
  ScriptedPeer peer(script);
  auto backend = listed_backend(peer);
  ASSERT_TRUE(backend);
  auto listing = std::move(*backend->list_envelopes(mailbox_hash("INBOX"))).wait();
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->uidvalidity, 5u);
  ASSERT_EQ(listing->envelopes.size(), 2u);
  const Envelope& two = listing->envelopes[0];  // newest UID first
  const Envelope& one = listing->envelopes[1];
  EXPECT_EQ(two.uid, 2u);
  EXPECT_EQ(two.hash, envelope_hash(2, "INBOX"));
  EXPECT_EQ(two.mailbox_hash, mailbox_hash("INBOX"));
  EXPECT_EQ(two.flags, flag_bits::seen);
  EXPECT_EQ(two.size, 20u);
  EXPECT_EQ(two.internal_date, 1704103200 + 3600);
  EXPECT_EQ(one.uid, 1u);
  EXPECT_EQ(one.flags, flag_bits::flagged);
  EXPECT_TRUE(one.keywords.empty());
  EXPECT_EQ(one.size, 10u);
  EXPECT_EQ(one.internal_date, 1704189600);
  EXPECT_TRUE(one.header_bytes.empty() && two.header_bytes.empty());
  EXPECT_EQ(backend->uid_index().size(), 2u);
  ASSERT_EQ(backend->known_mailboxes().at(mailbox_hash("INBOX")).counts()->unseen, 1u);

  auto stream = backend->fetch_bodies(mailbox_hash("INBOX"), {{two.hash, two.size}});
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(drain(*stream), (std::vector<std::vector<std::pair<EnvelopeHash, std::string>>>{{{two.hash, "hello"}}}));
  EXPECT_EQ(peer.mismatch(), "");
}

// Listings that are not a plain answer: each ends as stated, and the connection stays
// usable for the next command.
TEST(ImapFakePeerTest, RefusedSelectEmptyMailboxAndUnknownSizeEndTheListingAsTheyShould) {
  using S = ScriptedPeer;
  struct Case {
    std::string name;
    std::string status;  // the answer to the mailbox listing's STATUS
    std::vector<ScriptedPeer::Step> exchange;
    std::string error;   // empty: the listing succeeds with `listed` messages
    size_t listed = 0;
  };
  const std::string listing = "UID FETCH 1:* (UID FLAGS RFC822.SIZE INTERNALDATE)";
  const std::vector<Case> cases = {
      {"refused select", "* STATUS INBOX (MESSAGES 2 UNSEEN 2)\r\nW3 OK done\r\n",
       {S::Expect{"W4 SELECT"}, S::Expect{"W5 " + listing},
        S::Send{"W4 NO [NONEXISTENT] no such mailbox\r\nW5 BAD no mailbox selected\r\n"}},
       "The server refused SELECT: NO [NONEXISTENT] no such mailbox"},
      // Some servers call "1:*" of an empty mailbox an invalid set.
      {"empty mailbox", "* STATUS INBOX (MESSAGES 0 UNSEEN 0)\r\nW3 OK done\r\n",
       {S::Expect{"W4 SELECT"}, S::Expect{"W5 " + listing},
        S::Send{"* 0 EXISTS\r\nW4 OK [READ-WRITE] selected\r\nW5 BAD invalid message set\r\n"}},
       ""},
      // Without counts the SELECT's answer comes first: it may be too large for one command.
      {"unknown size", "W3 NO status unavailable\r\n",
       {S::Expect{"W4 SELECT"}, S::Send{"* 1 EXISTS\r\n* OK [UIDNEXT 8] ok\r\nW4 OK [READ-WRITE] selected\r\n"},
        S::Expect{"W5 " + listing},
        S::Send{"* 1 FETCH (UID 7 FLAGS () RFC822.SIZE 3 INTERNALDATE \"02-Jan-2024 10:00:00 +0000\")\r\n"
                "W5 OK done\r\n"}},
       "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = testing::scripted_imap_login_list();
    script.back() = S::Send{c.status};
    script.insert(script.end(), c.exchange.begin(), c.exchange.end());
    script.insert(script.end(), {S::Expect{"W6 NOOP"}, S::Send{"W6 OK done\r\n"}});
    ScriptedPeer peer(script);
    auto backend = listed_backend(peer);
    ASSERT_TRUE(backend);
    auto listed = std::move(*backend->list_envelopes(mailbox_hash("INBOX"))).wait();
    if (c.error.empty()) {
      ASSERT_TRUE(listed) << listed.error().message();
      EXPECT_EQ(listed->envelopes.size(), c.listed);
    } else {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().message(), c.error);
    }
    EXPECT_TRUE(std::move(*backend->online()).wait());
    EXPECT_EQ(peer.mismatch(), "");
  }
}

// A server without LIST-STATUS, with ACL: the counts and rights of every mailbox that can
// be selected are asked together; the peer answers nothing before all are there.
TEST(ImapFakePeerTest, CountsAndRightsOfEveryMailboxAreAskedTogether) {
  using S = ScriptedPeer;
  auto script = testing::scripted_imap_login("IMAP4rev1 ACL");
  script.insert(script.end(), {
      S::Expect{"W2 LIST \"\" \"*\""},
      S::Send{"* LIST () \"/\" INBOX\r\n* LIST (\\Noselect) \"/\" Folder\r\n* LIST () \"/\" Folder/Sent\r\n"
              "W2 OK done\r\n"},
      S::Expect{"W3 STATUS \"INBOX\" (MESSAGES UNSEEN UIDNEXT)"},
      S::Expect{"W4 MYRIGHTS \"INBOX\""},
      S::Expect{"W5 STATUS \"Folder/Sent\" (MESSAGES UNSEEN UIDNEXT)"},
      S::Expect{"W6 MYRIGHTS \"Folder/Sent\""},
      S::Send{"* STATUS INBOX (MESSAGES 4 UNSEEN 1)\r\nW3 OK done\r\n* MYRIGHTS INBOX lrs\r\nW4 OK done\r\n"
              "W5 NO status unavailable\r\n* MYRIGHTS Folder/Sent lrswipkxtea\r\nW6 OK done\r\n"},
      S::Expect{"W7 NOOP"},
      S::Send{"W7 OK done\r\n"},
  });
  ScriptedPeer peer(script);
  auto backend = ImapBackend::create(fake_peer_account(peer.port()), default_is_subscribed, {});
  ASSERT_TRUE(backend);
  ASSERT_TRUE(std::move(*(*backend)->online()).wait());
  auto listed = std::move(*(*backend)->mailboxes()).wait();
  ASSERT_TRUE(listed) << listed.error().message();
  const Mailbox& inbox = listed->at(mailbox_hash("INBOX"));
  const Mailbox& sent = listed->at(mailbox_hash("Folder/Sent"));
  ASSERT_TRUE(inbox.counts());
  EXPECT_EQ(inbox.counts()->total, 4u);
  EXPECT_EQ(inbox.counts()->unseen, 1u);
  EXPECT_FALSE(sent.counts());  // refused
  EXPECT_FALSE(listed->at(mailbox_hash("Folder")).counts());
  EXPECT_TRUE(inbox.permissions.set_flags);
  EXPECT_FALSE(inbox.permissions.create_messages);
  EXPECT_TRUE(sent.permissions.create_messages && sent.permissions.delete_mailbox);
  // The connection stays up for what comes next.
  EXPECT_TRUE(std::move(*(*backend)->online()).wait());
  EXPECT_EQ(peer.mismatch(), "");
}

// A scripted IMAP peer that answers as GNU imap4d does, a name that holds a space written
// unquoted in the STATUS answer, and whose answer for one mailbox breaks off in its items.
// The unquoted name is read; the broken answer settles nothing for its mailbox (no counts,
// no state), the listing goes on with the others, and the log names the mailbox once.
TEST(ImapFakePeerTest, AnUnreadableStatusAnswerSettlesNothingForItsMailboxAndTheListingGoesOn) {
  using S = ScriptedPeer;
  auto script = testing::scripted_imap_login("IMAP4rev1");
  script.insert(script.end(), {
      S::Expect{"W2 LIST \"\" \"*\""},
      S::Send{"* LIST () \"/\" INBOX\r\n* LIST () \"/\" \"My Folder\"\r\n* LIST () \"/\" \"Our Plans\"\r\n"
              "W2 OK done\r\n"},
      S::Expect{"W3 STATUS \"INBOX\" (MESSAGES UNSEEN UIDNEXT)"},
      S::Expect{"W4 STATUS \"My Folder\" (MESSAGES UNSEEN UIDNEXT)"},
      S::Expect{"W5 STATUS \"Our Plans\" (MESSAGES UNSEEN UIDNEXT)"},
      S::Send{"* STATUS INBOX (MESSAGES 4 UNSEEN 1)\r\nW3 OK done\r\n"
              "* STATUS My Folder (MESSAGES 3 UNSEEN\r\nW4 OK done\r\n"
              "* STATUS Our Plans (MESSAGES 2 UNSEEN 2)\r\nW5 OK done\r\n"},
      S::Expect{"W6 NOOP"},
      S::Send{"W6 OK done\r\n"},
  });
  ScriptedPeer peer(script);
  auto backend = ImapBackend::create(fake_peer_account(peer.port()), default_is_subscribed, {});
  ASSERT_TRUE(backend);
  ASSERT_TRUE(std::move(*(*backend)->online()).wait());
  logging::LogCapture capture;
  auto listed = std::move(*(*backend)->mailboxes()).wait();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 3u);
  ASSERT_TRUE(listed->at(mailbox_hash("INBOX")).counts());
  EXPECT_EQ(listed->at(mailbox_hash("INBOX")).counts()->total, 4u);
  ASSERT_TRUE(listed->at(mailbox_hash("Our Plans")).counts());
  EXPECT_EQ(*listed->at(mailbox_hash("Our Plans")).counts(), (MailboxCounts{.unseen = 2, .total = 2}));
  EXPECT_FALSE(listed->at(mailbox_hash("My Folder")).counts());
  EXPECT_FALSE((*backend)->listed_state(mailbox_hash("My Folder")));
  EXPECT_EQ(capture.count("Unreadable STATUS answer"), 1u);
  EXPECT_TRUE(capture.contains("Unreadable STATUS answer; the mailbox gets its own SELECT account=", "imap"));
  EXPECT_TRUE(capture.contains(" mailbox=My Folder reason=Malformed IMAP response", "imap"));
  EXPECT_TRUE(std::move(*(*backend)->online()).wait());
  EXPECT_EQ(peer.mismatch(), "");
}

// A listing of INBOX and Lists, asking each mailbox's state with it, by a client whose
// next command tag is W`tag` (moved past the listing's last): one LIST under LIST-STATUS,
// otherwise a LIST and then a STATUS per mailbox, the STATUS commands sent together. With
// `unselect` an UNSELECT goes on the wire before the LIST. The peer answers nothing before
// every command of a round trip is there.
std::vector<ScriptedPeer::Step> listing_with_states(bool list_status, bool unselect, int& tag,
                                                    uint64_t inbox_uidvalidity) {
  using S = ScriptedPeer;
  const std::string items = "(MESSAGES UNSEEN UIDNEXT UIDVALIDITY HIGHESTMODSEQ)";
  const std::string mailboxes = "* LIST () \"/\" INBOX\r\n* LIST () \"/\" Lists\r\n";
  const std::string inbox = fmt::format(
      "* STATUS INBOX (MESSAGES 2 UNSEEN 0 UIDNEXT 3 UIDVALIDITY {} HIGHESTMODSEQ 9)\r\n", inbox_uidvalidity);
  const std::string lists = "* STATUS Lists (MESSAGES 1 UNSEEN 1 UIDNEXT 2 UIDVALIDITY 6 HIGHESTMODSEQ 4)\r\n";
  std::vector<S::Step> steps;
  std::string answers;
  if (unselect) {
    steps.push_back(S::Expect{fmt::format("W{} UNSELECT", tag)});
    answers += fmt::format("W{} OK done\r\n", tag++);
  }
  if (list_status) {
    steps.push_back(S::Expect{fmt::format("W{} LIST \"\" \"*\" RETURN (STATUS {})", tag, items)});
    steps.push_back(S::Send{answers + mailboxes + inbox + lists + fmt::format("W{} OK done\r\n", tag++)});
    return steps;
  }
  steps.push_back(S::Expect{fmt::format("W{} LIST \"\" \"*\"", tag)});
  steps.push_back(S::Send{answers + mailboxes + fmt::format("W{} OK done\r\n", tag++)});
  steps.push_back(S::Expect{fmt::format("W{} STATUS \"INBOX\" {}", tag, items)});
  steps.push_back(S::Expect{fmt::format("W{} STATUS \"Lists\" {}", tag + 1, items)});
  steps.push_back(S::Send{inbox + fmt::format("W{} OK done\r\n", tag) + lists + fmt::format("W{} OK done\r\n", tag + 1)});
  tag += 2;
  return steps;
}

// A server answers STATUS of the mailbox selected in the session from that selected view,
// which misses that another client deleted and created it again. A listing for a sync
// pass leaves the selected mailbox first (UNSELECT, in the round trip of the LIST) and so
// learns its state from the server; a server without UNSELECT leaves that mailbox's state
// unknown, so that its pass selects it. Servers without LIST-STATUS (fakes: the test
// Dovecot offers it) are asked by STATUS commands sent together.
TEST(ImapFakePeerTest, ListingForASyncLearnsTheSelectedMailboxsStateOnlyAfterLeavingIt) {
  using S = ScriptedPeer;
  struct Case {
    std::string capabilities;
    bool list_status;
    bool unselect;
  };
  const std::vector<Case> cases = {
      {"IMAP4rev1 CONDSTORE LIST-STATUS UNSELECT", true, true},
      {"IMAP4rev1 CONDSTORE LIST-STATUS", true, false},
      {"IMAP4rev1 CONDSTORE UNSELECT", false, true},
      {"IMAP4rev1 CONDSTORE", false, false},
  };
  const SelectInfo lists{.uidvalidity = 6, .uidnext = 2, .exists = 1, .highest_modseq = 4};
  const SelectInfo inbox{.uidvalidity = 5, .uidnext = 3, .exists = 2, .highest_modseq = 9};
  SelectInfo inbox_created_again = inbox;
  inbox_created_again.uidvalidity = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capabilities);
    int tag = 2;
    auto script = testing::scripted_imap_login(c.capabilities);
    auto first = listing_with_states(c.list_status, false, tag, 5);
    script.insert(script.end(), first.begin(), first.end());
    script.insert(script.end(), {S::Expect{fmt::format("W{} SELECT \"INBOX\" (CONDSTORE)", tag)},
                                 S::Send{"* 2 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\n* OK [UIDNEXT 3] ok\r\n"
                                         "* OK [HIGHESTMODSEQ 9] ok\r\n" +
                                         fmt::format("W{} OK [READ-WRITE] selected\r\n", tag)}});
    ++tag;
    auto second = listing_with_states(c.list_status, c.unselect, tag, 8);
    script.insert(script.end(), second.begin(), second.end());
    // Left, INBOX is selected again by the next operation on it.
    if (c.unselect)
      script.insert(script.end(), {S::Expect{fmt::format("W{} SELECT \"INBOX\" (CONDSTORE)", tag)},
                                   S::Send{"* 2 EXISTS\r\n* OK [UIDVALIDITY 8] ok\r\n" +
                                           fmt::format("W{} OK [READ-WRITE] selected\r\n", tag)}});
    ScriptedPeer peer(script);
    auto backend = listed_backend(peer);
    ASSERT_TRUE(backend);
    const MailboxHash inbox_hash = mailbox_hash("INBOX");
    EXPECT_EQ(backend->listed_state(inbox_hash), inbox);
    EXPECT_EQ(backend->listed_state(mailbox_hash("Lists")), lists);

    auto selected = std::move(*backend->uidvalidity(inbox_hash)).wait();
    ASSERT_TRUE(selected) << selected.error().message();
    auto listed = std::move(*backend->mailboxes_and_states()).wait();
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(backend->listed_state(mailbox_hash("Lists")), lists);
    if (c.unselect) EXPECT_EQ(backend->listed_state(inbox_hash), inbox_created_again);
    else EXPECT_EQ(backend->listed_state(inbox_hash), std::nullopt);
    auto again = std::move(*backend->uidvalidity(inbox_hash)).wait();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, c.unselect ? 8u : 5u);  // without UNSELECT, still the session's own view
    EXPECT_EQ(peer.mismatch(), "");
  }
}

// A mailbox name that only a literal can carry waits for the server's go-ahead, so that
// query goes alone, after the ones before it are answered.
TEST(ImapFakePeerTest, QueryWithALiteralWaitsForTheQueriesBeforeIt) {
  using S = ScriptedPeer;
  const std::string drafts = "Entw\xc3\xbcrfe";
  auto script = testing::scripted_imap_login("IMAP4rev1");
  script.insert(script.end(), {
      S::Expect{"W2 LIST \"\" \"*\""},
      S::Send{"* LIST () \"/\" INBOX\r\n* LIST () \"/\" \"" + drafts + "\"\r\nW2 OK done\r\n"},
      S::Expect{"W3 STATUS \"INBOX\" (MESSAGES UNSEEN UIDNEXT)"},
      S::Send{"* STATUS INBOX (MESSAGES 4 UNSEEN 1)\r\nW3 OK done\r\n"},
      S::Expect{"W4 STATUS {9}"},
      S::Send{"+ go ahead\r\n"},
      S::Expect{drafts + " (MESSAGES UNSEEN UIDNEXT)"},
      S::Send{"* STATUS \"" + drafts + "\" (MESSAGES 3 UNSEEN 0)\r\nW4 OK done\r\n"},
  });
  ScriptedPeer peer(script);
  auto backend = listed_backend(peer);
  ASSERT_TRUE(backend);
  const auto listed = backend->known_mailboxes();
  ASSERT_TRUE(listed.at(mailbox_hash("INBOX")).counts());
  EXPECT_EQ(listed.at(mailbox_hash("INBOX")).counts()->total, 4u);
  ASSERT_TRUE(listed.at(mailbox_hash(drafts)).counts());
  EXPECT_EQ(listed.at(mailbox_hash(drafts)).counts()->total, 3u);
  EXPECT_EQ(peer.mismatch(), "");
}

// A server without SPECIAL-USE: the uses come from the names, one mailbox each.
TEST(ImapFakePeerTest, ListingWithoutSpecialUseNamesOneSentMailbox) {
  using S = ScriptedPeer;
  ScriptedPeer peer({
      S::Send{"* OK [CAPABILITY IMAP4rev1 LIST-STATUS] fake ready\r\n"},
      S::Expect{"W1 LOGIN \"wren\" \"pw\""},
      S::Send{"W1 OK [CAPABILITY IMAP4rev1 LIST-STATUS] logged in\r\n"},
      S::Expect{"W2 LIST \"\" \"*\" RETURN (STATUS (MESSAGES UNSEEN UIDNEXT))"},
      S::Send{"* LIST () \"/\" INBOX\r\n* LIST () \"/\" \"Sent Mail\"\r\n* LIST () \"/\" Sent\r\n"
              "* LIST () \"/\" \"Sent Items\"\r\n* LIST () \"/\" Trash\r\n* LIST (\\Noselect) \"/\" Junk\r\n"
              "W2 OK done\r\n"},
  });
  auto backend = ImapBackend::create(fake_peer_account(peer.port()), default_is_subscribed, {});
  ASSERT_TRUE(backend);
  ASSERT_TRUE(std::move(*(*backend)->online()).wait());
  auto listed = std::move(*(*backend)->mailboxes()).wait();
  ASSERT_TRUE(listed) << listed.error().message();
  std::map<std::string, std::string> uses;
  for (const auto& [hash, box] : *listed) uses[box.path] = std::string(special_use_name(box.special_use));
  EXPECT_EQ(uses, (std::map<std::string, std::string>{{"INBOX", "Inbox"},
                                                     {"Sent Mail", "Normal"},
                                                     {"Sent", "Sent"},
                                                     {"Sent Items", "Normal"},
                                                     {"Trash", "Trash"},
                                                     {"Junk", "Normal"}}));
  EXPECT_EQ(peer.mismatch(), "");
}

// A mailbox name that quoting cannot carry (8-bit bytes) goes as a literal.
constexpr const char* kEightBitName = "Caf\xc3\xa9";

ConnectionOptions plain_options(uint16_t port, const std::string& user, const std::string& password) {
  ConnectionOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.security = net::Security::none;
  options.timeout = std::chrono::seconds(20);
  options.username = user;
  options.password = password;
  options.use_deflate = false;
  return options;
}

// The real Dovecot offers LITERAL+: a command with a literal is pipelined like any other.
TEST(ImapPipeliningTest, CommandWithALiteralIsPipelinedOnTheRealServerWithLiteralPlus) {
  const auto& servers = testing::mail_servers();
  testing::append_message("INBOX", "Subject: a\r\n\r\nbody\r\n");
  auto connection = Connection::open(plain_options(servers.imap_port, servers.user, servers.password));
  ASSERT_TRUE(connection) << connection.error().chain_text();
  ASSERT_TRUE(connection->has_capability("LITERAL+"));
  Command select("SELECT");
  select.literal("INBOX");
  auto selected = connection->send(select);
  ASSERT_TRUE(selected) << selected.error().chain_text();
  Command fetch("UID FETCH");
  fetch.text("1:* (UID FLAGS)");
  auto fetching = connection->send(fetch);
  ASSERT_TRUE(fetching) << fetching.error().chain_text();
  size_t fetched = 0;
  auto count = [&](UntaggedResponse&& response) -> Status {
    if (std::holds_alternative<FetchData>(response.data)) ++fetched;
    return {};
  };
  auto select_done = connection->finish(*selected, count);
  ASSERT_TRUE(select_done) << select_done.error().chain_text();
  auto fetch_done = connection->finish(*fetching, count);
  ASSERT_TRUE(fetch_done) << fetch_done.error().chain_text();
  EXPECT_EQ(fetched, 1u);
}

// The real server sends no 8-bit mailbox names, so a scripted fake IMAP peer without
// LITERAL+ stands for one that does: the literal waits for the server's continuation,
// then the next command is pipelined behind it.
TEST(ImapPipeliningTest, LiteralWithoutLiteralPlusWaitsForTheServerThenOthersPipelineBehindIt) {
  using S = ScriptedPeer;
  auto script = testing::scripted_imap_login("IMAP4rev1");
  script.insert(script.end(), {S::Expect{"W2 SELECT {5}"}, S::Send{"+ go on\r\n"}, S::Expect{kEightBitName},
                               S::Expect{"W3 NOOP"},
                               S::Send{"* 0 EXISTS\r\nW2 OK [READ-WRITE] selected\r\nW3 OK done\r\n"}});
  ScriptedPeer peer(script);
  auto connection = Connection::open(plain_options(peer.port(), "wren", "pw"));
  ASSERT_TRUE(connection) << connection.error().chain_text();
  Command select("SELECT");
  select.string(kEightBitName);
  auto selected = connection->send(select);
  ASSERT_TRUE(selected) << selected.error().chain_text();
  auto noop = connection->send(Command("NOOP"));
  ASSERT_TRUE(noop) << noop.error().chain_text();
  // Its continuation could not be told from the answers the NOOP awaits.
  auto behind = connection->send(Command("SELECT").string(kEightBitName));
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().message(), "SELECT carries a literal and cannot follow commands awaiting their answers");
  auto ignore = [](UntaggedResponse&&) -> Status { return {}; };
  EXPECT_TRUE(connection->finish(*selected, ignore));
  EXPECT_TRUE(connection->finish(*noop, ignore));
}

// COMPRESS goes with the login when the greeting already offers it: the fake peer reads
// both commands before it answers either, so a client that waited for the login's answer
// would never get one. The real Dovecot offers COMPRESS only after the login (the next
// test), and a scripted fake is the only server here that offers it before.
TEST(ImapPipeliningTest, CompressGoesWithTheLoginWhenTheGreetingOffersIt) {
  using S = ScriptedPeer;
  struct Case {
    std::string name;
    std::vector<ScriptedPeer::Step> script;
    std::string error;  // empty: the connection opens compressed
  };
  const std::string offered = "* OK [CAPABILITY IMAP4rev1 COMPRESS=DEFLATE] fake ready\r\n";
  const std::string logged_in = "W1 OK [CAPABILITY IMAP4rev1 COMPRESS=DEFLATE] logged in\r\n";
  const std::vector<Case> cases = {
      {"offered before the login",
       {S::Send{offered}, S::Expect{"W1 LOGIN \"wren\" \"pw\""}, S::Expect{"W2 COMPRESS DEFLATE"},
        S::Send{logged_in + "W2 OK compressing\r\n"}},
       ""},
      {"a failed login",
       {S::Send{offered}, S::Expect{"W1 LOGIN"}, S::Expect{"W2 COMPRESS DEFLATE"},
        S::Send{"W1 NO [AUTHENTICATIONFAILED] wrong password\r\nW2 BAD log in first\r\n"}},
       "IMAP login failed: The server refused LOGIN: NO [AUTHENTICATIONFAILED] wrong password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    auto options = plain_options(peer.port(), "wren", "pw");
    options.use_deflate = true;
    auto connection = Connection::open(options);
    if (c.error.empty()) {
      ASSERT_TRUE(connection) << connection.error().chain_text();
      EXPECT_TRUE(connection->is_compressed());
    } else {
      ASSERT_FALSE(connection);
      EXPECT_EQ(connection.error().message(), c.error);
    }
    EXPECT_EQ(peer.mismatch(), "");
  }
}

// COMPRESS not settled by the login (offered only after it, as Dovecot does; refused with
// it; or not sent with it because the server asked for the credentials in a round trip of
// their own) goes out behind the first command, in its round trip: the fake peer reads
// both before it answers either, so a client that waited for the command's answer would
// never get one. The command's answer comes uncompressed; a refused COMPRESS leaves the
// connection working uncompressed. A scripted fake, because only it can refuse what it
// offered, or offer it before the login.
TEST(ImapPipeliningTest, CompressNotSettledByTheLoginGoesBehindTheFirstCommand) {
  using S = ScriptedPeer;
  struct Case {
    std::string name;
    std::vector<ScriptedPeer::Step> login;
    int tag;             // of the first command after the login; the COMPRESS has the next
    bool granted;        // the COMPRESS behind it
  };
  const std::string logged_in = "W1 OK [CAPABILITY IMAP4rev1 COMPRESS=DEFLATE] logged in\r\n";
  const std::string offered = "* OK [CAPABILITY IMAP4rev1 COMPRESS=DEFLATE] fake ready\r\n";
  const std::vector<Case> cases = {
      {"offered after the login",
       {S::Send{"* OK [CAPABILITY IMAP4rev1] fake ready\r\n"}, S::Expect{"W1 LOGIN \"wren\" \"pw\""},
        S::Send{logged_in}},
       2, true},
      {"offered after the login, refused",
       {S::Send{"* OK [CAPABILITY IMAP4rev1] fake ready\r\n"}, S::Expect{"W1 LOGIN"}, S::Send{logged_in}},
       2, false},
      {"refused with the login",
       {S::Send{offered}, S::Expect{"W1 LOGIN"}, S::Expect{"W2 COMPRESS DEFLATE"},
        S::Send{logged_in + "W2 BAD not yet\r\n"}},
       3, true},
      {"the credentials asked for in a round trip of their own",
       {S::Send{"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN COMPRESS=DEFLATE] fake ready\r\n"},
        S::Expect{"W1 AUTHENTICATE PLAIN"}, S::Send{"+ \r\n"}, S::Expect{"AHdyZW4AcHc="}, S::Send{logged_in}},
       2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string noop = fmt::format("W{}", c.tag), compress = fmt::format("W{}", c.tag + 1);
    std::vector<ScriptedPeer::Step> script = c.login;
    script.insert(script.end(), {S::Expect{noop + " NOOP"}, S::Expect{compress + " COMPRESS DEFLATE"},
                                 S::Send{"* 3 EXISTS\r\n" + noop + " OK done\r\n" + compress +
                                         (c.granted ? " OK compressing\r\n" : " NO not now\r\n")}});
    const std::string after = fmt::format("W{}", c.tag + 2);
    if (!c.granted) script.insert(script.end(), {S::Expect{after + " NOOP"}, S::Send{after + " OK still here\r\n"}});
    ScriptedPeer peer(script);
    auto options = plain_options(peer.port(), "wren", "pw");
    options.use_deflate = true;
    auto connection = Connection::open(options);
    ASSERT_TRUE(connection) << connection.error().chain_text();
    EXPECT_FALSE(connection->is_compressed());
    auto answered = connection->run(Command("NOOP"));
    ASSERT_TRUE(answered) << answered.error().chain_text();
    EXPECT_EQ(answered->size(), 1u);  // the command's own answer, read before the COMPRESS's
    EXPECT_EQ(connection->is_compressed(), c.granted);
    if (!c.granted) {
      EXPECT_TRUE(connection->run(Command("NOOP")));
    }
    EXPECT_TRUE(connection->usable());
    EXPECT_EQ(peer.mismatch(), "");
  }
}

// A server with MOVE but without UIDPLUS (a scripted fake: Dovecot always has UIDPLUS)
// says nothing of where a moved message went. The mark taken before the move finds it:
// of the destination's messages from the marked UIDNEXT on, the one with the marked size,
// arrival time and header bytes, not another client's message that only shares the first
// two. A change to the moved message then reaches that UID.
TEST(ImapFakePeerTest, MovedMessageIsFoundByItsMarkWhereTheServerSendsNoCopyuid) {
  using S = ScriptedPeer;
  const std::string caps = "IMAP4rev1 MOVE LIST-STATUS";
  const std::string date = "\"02-Jan-2024 10:00:00 +0000\"";
  auto script = testing::scripted_imap_login(caps);
  script.insert(script.end(), {
      S::Expect{"W2 LIST \"\" \"*\" RETURN (STATUS (MESSAGES UNSEEN UIDNEXT))"},
      S::Send{"* LIST () \"/\" INBOX\r\n* STATUS INBOX (MESSAGES 1 UNSEEN 1)\r\n"
              "* LIST () \"/\" Archive\r\n* STATUS Archive (MESSAGES 6 UNSEEN 0)\r\nW2 OK done\r\n"},
      S::Expect{"W3 SELECT \"INBOX\""},
      S::Send{"* 1 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\nW3 OK [READ-WRITE] selected\r\n"},
      S::Expect{"W4 UID SEARCH ALL"},
      S::Send{"* SEARCH 1\r\nW4 OK done\r\n"},
      // The mark: the message, then the destination's next UID.
      S::Expect{"W5 UID FETCH 1 (UID RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER])"},
      S::Send{"* 1 FETCH (UID 1 RFC822.SIZE 120 INTERNALDATE " + date +
              " BODY[HEADER] {12}\r\nSubject: a\r\n)\r\nW5 OK done\r\n"},
      S::Expect{"W6 STATUS \"Archive\" (UIDNEXT UIDVALIDITY)"},
      S::Send{"* STATUS Archive (UIDNEXT 7 UIDVALIDITY 9)\r\nW6 OK done\r\n"},
      S::Expect{"W7 UID FETCH 1 (UID FLAGS)"},
      S::Send{"* 1 FETCH (UID 1 FLAGS ())\r\nW7 OK done\r\n"},
      S::Expect{"W8 UID MOVE 1 \"Archive\""},
      S::Send{"* 1 EXPUNGE\r\nW8 OK moved\r\n"},
      // Another client's message came first; "n:*" also names a UID below n.
      S::Expect{"W9 SELECT \"Archive\""},
      S::Send{"* 9 EXISTS\r\n* OK [UIDVALIDITY 9] ok\r\nW9 OK [READ-WRITE] selected\r\n"},
      S::Expect{"W10 UID FETCH 7:* (UID RFC822.SIZE INTERNALDATE)"},
      S::Send{"* 6 FETCH (UID 6 RFC822.SIZE 120 INTERNALDATE " + date + ")\r\n* 7 FETCH (UID 7 RFC822.SIZE 120 "
              "INTERNALDATE " + date + ")\r\n* 8 FETCH (UID 8 RFC822.SIZE 120 INTERNALDATE " + date +
              ")\r\n* 9 FETCH (UID 9 RFC822.SIZE 99 INTERNALDATE " + date + ")\r\nW10 OK done\r\n"},
      S::Expect{"W11 UID FETCH 7:8 (UID BODY.PEEK[HEADER])"},
      S::Send{"* 7 FETCH (UID 7 BODY[HEADER] {12}\r\nSubject: b\r\n)\r\n"
              "* 8 FETCH (UID 8 BODY[HEADER] {12}\r\nSubject: a\r\n)\r\nW11 OK done\r\n"},
      S::Expect{"W12 UID STORE 8 +FLAGS (\\Flagged)"},
      S::Send{"* 8 FETCH (UID 8 FLAGS (\\Flagged))\r\nW12 OK done\r\n"},
  });
  ScriptedPeer peer(script);
  auto backend = ImapBackend::create(fake_peer_account(peer.port()), default_is_subscribed, {});
  ASSERT_TRUE(backend);
  ASSERT_TRUE(std::move(*(*backend)->online()).wait());
  ASSERT_TRUE(std::move(*(*backend)->mailboxes()).wait());
  const MailboxHash inbox = mailbox_hash("INBOX"), archive = mailbox_hash("Archive");
  ASSERT_TRUE(std::move(*(*backend)->index_mailbox(inbox)).wait());
  const EnvelopeHash moved = envelope_hash(1, "INBOX");

  auto marks = std::move(*(*backend)->mark_copies({moved}, inbox, archive)).wait();
  ASSERT_TRUE(marks) << marks.error().message();
  ASSERT_TRUE(marks->contains(moved));
  const CopyMark* mark = &marks->at(moved);
  EXPECT_EQ(*mark, (CopyMark{.destination_uidvalidity = 9, .destination_uidnext = 7, .size = 120,
                             .internal_date = 1704189600, .header_hash = siphash13("Subject: a\r\n")}));
  auto copied = std::move(*(*backend)->copy_messages({moved}, inbox, archive, true)).wait();
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_TRUE(copied->destination_hashes.empty());
  auto copies = std::move(*(*backend)->find_copies(archive, {*mark})).wait();
  ASSERT_TRUE(copies) << copies.error().message();
  ASSERT_EQ(copies->size(), 1u);
  const auto found = copies->front();
  EXPECT_EQ(found, std::optional<EnvelopeHash>(envelope_hash(8, "Archive")));
  ASSERT_TRUE(found);
  auto starred = (*backend)->set_flags({*found}, archive, {{.set = true, .bit = flag_bits::flagged}});
  ASSERT_TRUE(starred) << starred.error().message();
  ASSERT_TRUE(std::move(*starred).wait());
  EXPECT_EQ(peer.mismatch(), "");
}

}  // namespace
}  // namespace wrenbox_core::imap
