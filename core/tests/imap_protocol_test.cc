// The IMAP response parser on its own, and the client against a scripted fake IMAP peer
// for faults a real server will not produce on demand.

#include <gtest/gtest.h>

#include "support/mail_servers.h"
#include "wrenbox_core/imap/backend.h"
#include "wrenbox_core/imap/response.h"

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

TEST(ImapResponseParserTest, RejectsTruncatedAndHostileInput) {
  const std::vector<std::string> cases = {
      "",
      "* 1 FETCH (BODY[] {10}\r\nshort",
      "* 1 FETCH (UID",
      "* LIST (\\Noselect \"/\" x",
      "* 1 FETCH (X " + std::string(10000, '(') + ")\r\n",
      "* STATUS INBOX (MESSAGES 99999999999999999999999)\r\n",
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

// --- faults from a scripted fake IMAP peer -------------------------------------------

AccountSettings fake_peer_account(uint16_t port) {
  AccountSettings settings;
  settings.name = "fake";
  settings.server_settings = {{"server_hostname", "127.0.0.1"}, {"server_port", std::to_string(port)},
                              {"server_username", "wren"},      {"server_password", "pw"},
                              {"use_tls", "false"},             {"timeout", "10"}};
  return settings;
}

std::vector<ScriptedPeer::Step> login_list_select() { return testing::scripted_imap_login_list_select(); }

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

TEST(ImapFakePeerTest, ConnectionDroppedInTheMiddleOfAFetchFailsTheFetch) {
  using S = ScriptedPeer;
  auto script = login_list_select();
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

TEST(ImapFakePeerTest, NoOnStoreFailsWithTheServersText) {
  using S = ScriptedPeer;
  auto script = login_list_select();
  script.insert(script.end(),
                {S::Expect{"W6 UID FETCH 1:2 (UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER])"},
                 S::Send{"* 1 FETCH (UID 1 FLAGS () BODY[HEADER] {5}\r\na\r\n\r\n)\r\n"
                         "* 2 FETCH (UID 2 FLAGS () BODY[HEADER] {5}\r\nb\r\n\r\n)\r\nW6 OK done\r\n"},
                 S::Expect{"W7 UID STORE 2 +FLAGS (\\Seen)"},
                 S::Send{"W7 NO [SERVERBUG] store refused\r\n"}});
  ScriptedPeer peer(script);
  auto backend = ImapBackend::create(fake_peer_account(peer.port()), default_is_subscribed, {});
  ASSERT_TRUE(backend);
  std::vector<Envelope> fetched;
  ASSERT_TRUE(drive(**backend, &fetched));
  ASSERT_EQ(fetched.size(), 2u);
  auto started = (*backend)->set_flags({envelope_hash(2, "INBOX")}, mailbox_hash("INBOX"), {{true, flag_bits::seen}});
  ASSERT_TRUE(started);
  auto stored = std::move(*started).wait();
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "The server refused UID STORE: NO [SERVERBUG] store refused");
  EXPECT_EQ(peer.mismatch(), "");
}

}  // namespace
}  // namespace wrenbox_core::imap
