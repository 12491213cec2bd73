// The IMAP client against a real Dovecot on loopback, checked with an independent client
// (Python's imaplib) wherever the server's state matters.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>

#include "support/mail_servers.h"
#include "wrenbox_core/imap/backend.h"
#include "wrenbox_core/process.h"
#include "wrenbox_core/siphash.h"

namespace wrenbox_core::imap {
namespace {

using testing::append_message;
using testing::imapctl;
using testing::mail_servers;
using testing::server_flags;
using testing::TestAccountOptions;

// A creation failure is recorded as a non-fatal test failure and gives back null, so the test
// carries on. The text after `<<` is evaluated only when the expectation fails, which is why
// calling error() there is fine on the success path.
std::unique_ptr<ImapBackend> make_backend(const TestAccountOptions& options = {}) {
  auto backend = ImapBackend::create(testing::test_account_settings(options), default_is_subscribed, EventCallback());
  EXPECT_TRUE(backend) << backend.error().message();
  return backend ? std::move(*backend) : nullptr;
}

// An operation can fail twice over, when it is started and when its result is waited for. Both
// errors end up in the one Status, so tests can check a single value. wait() is called on an
// rvalue: the started handle is used up by it.
Status go_online(ImapBackend& backend) {
  auto started = backend.online();
  if (!started) return std::unexpected(started.error());
  return std::move(*started).wait();
}

// A failed listing records a failure and gives an empty map. Tests that drop the result call this
// for what the LIST does to the session, not for the map.
std::map<MailboxHash, Mailbox> list(ImapBackend& backend) {
  auto started = backend.mailboxes();
  EXPECT_TRUE(started);
  auto listed = std::move(*started).wait();
  EXPECT_TRUE(listed) << listed.error().message();
  return listed ? *listed : std::map<MailboxHash, Mailbox>{};
}

// Reads batches until the stream gives an empty optional, which marks its end. An error also ends
// the loop after recording a failure, so the vector may then hold only the batches that came
// before it.
std::vector<Envelope> fetch_all(ImapBackend& backend, MailboxHash mailbox) {
  auto stream = backend.fetch(mailbox);
  EXPECT_TRUE(stream) << stream.error().message();
  std::vector<Envelope> all;
  for (;;) {
    auto batch = stream->next();
    EXPECT_TRUE(batch) << batch.error().message();
    if (!batch || !*batch) break;
    all.insert(all.end(), (*batch)->begin(), (*batch)->end());
  }
  return all;
}

// The hash must already be known to the backend, through a fetch or index_mailbox, because
// fetch_raw refuses an unknown one at the start. A failed wait records a failure and gives an
// empty string.
std::string raw(ImapBackend& backend, EnvelopeHash hash) {
  auto started = backend.fetch_raw(hash);
  EXPECT_TRUE(started) << started.error().message();
  auto bytes = std::move(*started).wait();
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes ? *bytes : "";
}

// A mailbox hash depends on the name alone, so tests can compute it without asking the backend for
// a listing.
const MailboxHash kInbox = mailbox_hash("INBOX");

TEST(ImapBackendTest, LogsInWithRawPasswordOrPasswordCommand) {
  struct Case {
    std::string name;
    TestAccountOptions options;
  };
  // The command prints the password followed by a space and two newlines. The login can succeed
  // only if that trailing white space is dropped before the password is sent.
  const std::vector<Case> cases = {
      {"raw", {}},
      {"command with trailing white space", {.password_command = "printf 'wren-secret \\n\\n'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = make_backend(c.options);
    ASSERT_TRUE(backend);
    auto online = go_online(*backend);
    EXPECT_TRUE(online) << online.error().message();
  }
}

TEST(ImapBackendTest, WrongPasswordFailsWithTheServersText) {
  auto backend = make_backend({.password = "not-the-password"});
  auto online = go_online(*backend);
  ASSERT_FALSE(online);
  EXPECT_NE(online.error().message().find("Authentication failed"), std::string::npos) << online.error().message();
  // The error may pass on the server's reason but must not repeat the password that was tried.
  EXPECT_EQ(online.error().message().find("not-the-password"), std::string::npos);
}

TEST(ImapBackendTest, FailingPasswordCommandOrNoPasswordFailsCreation) {
  // The command both prints something and fails. The error has to name the exit status yet leave
  // the output out, since what a password command prints may be the password itself.
  auto settings = testing::test_account_settings({.password_command = "echo nope; exit 3"});
  auto failed = ImapBackend::create(settings, default_is_subscribed, {});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("exit status 3"), std::string::npos);
  EXPECT_EQ(failed.error().message().find("nope"), std::string::npos);

  // This relies on test_account_settings putting the password entry last; adding another setting
  // after it there would make this remove the wrong one.
  settings.server_settings.pop_back();  // no password key at all
  // Goes through the creator registered under "imap" instead of calling ImapBackend::create, so
  // the lookup by name is covered as well and has to report the same kind of creation error.
  auto creator = find_backend_creator("imap");
  ASSERT_TRUE(creator);
  auto missing = (**creator)(settings, default_is_subscribed, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No IMAP password is configured");
}

TEST(ImapBackendTest, CertificateForAnotherHostNameIsRefusedWithEitherTlsMode) {
  // The server's certificate names localhost only; reaching it as 127.0.0.1 must fail.
  for (bool starttls : {false, true}) {
    SCOPED_TRACE(starttls ? "STARTTLS" : "implicit TLS");
    auto backend = make_backend({.host = "127.0.0.1", .use_starttls = starttls});
    // make_backend expects creation to succeed, so the refusal has to come from going online. The
    // loop covers both modes because the TLS handshake happens at a different point in each: at
    // once, or after the STARTTLS command.
    auto online = go_online(*backend);
    ASSERT_FALSE(online);
    EXPECT_NE(online.error().message().find("certificate"), std::string::npos) << online.error().message();
  }
}

TEST(ImapBackendTest, StartTlsImplicitTlsAndCompressionAllWork) {
  struct Case {
    std::string name;
    TestAccountOptions options;
    bool compressed;
  };
  const std::vector<Case> cases = {
      {"implicit TLS", {}, false},
      {"STARTTLS", {.use_starttls = true}, false},
      {"implicit TLS with COMPRESS", {.use_deflate = true}, true},
      {"STARTTLS with COMPRESS", {.use_starttls = true, .use_deflate = true}, true},
  };
  // One message serves all four cases, each of which opens its own session. The size check below
  // holds only if INBOX was empty before this append.
  append_message("INBOX", "Subject: over every transport\r\n\r\nbody\r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = make_backend(c.options);
    ASSERT_TRUE(go_online(*backend));
    list(*backend);  // the COMPRESS Dovecot offers after the login goes behind the first command
    EXPECT_EQ(backend->connection_compressed(), c.compressed);
    auto envelopes = fetch_all(*backend, kInbox);
    ASSERT_EQ(envelopes.size(), 1u);
    EXPECT_EQ(raw(*backend, envelopes[0].hash), "Subject: over every transport\r\n\r\nbody\r\n");
  }
}

TEST(ImapBackendTest, ListGivesSpecialUsesPathsParentsAndCounts) {
  // Only the nested folder is created, yet the listing is expected to hold Projects as an entry of
  // its own, which gives the nested one a parent to point to.
  imapctl({"create", "Projects/2024"});
  append_message("Projects/2024", "Subject: a\r\n\r\nx\r\n", "\\Seen");
  append_message("Projects/2024", "Subject: b\r\n\r\ny\r\n");
  auto backend = make_backend();
  ASSERT_TRUE(go_online(*backend));
  auto mailboxes = list(*backend);

  std::map<std::string, std::string> uses;
  for (const auto& [hash, box] : mailboxes) {
    EXPECT_EQ(hash, siphash13(box.full_name));
    uses[box.path] = std::string(special_use_name(box.special_use));
  }
  // The whole map is compared, so a folder left behind by another test, such as RefreshA, would
  // make this fail. The test needs the account in its initial state.
  EXPECT_EQ(uses, (std::map<std::string, std::string>{{"INBOX", "Inbox"},
                                                     {"Sent", "Sent"},
                                                     {"Drafts", "Drafts"},
                                                     {"Trash", "Trash"},
                                                     {"Archive", "Archive"},
                                                     {"Junk", "Junk"},
                                                     {"Projects", "Normal"},
                                                     {"Projects/2024", "Normal"}}));
  const Mailbox& nested = mailboxes.at(mailbox_hash("Projects/2024"));
  EXPECT_EQ(nested.name, "2024");
  EXPECT_EQ(nested.parent, mailbox_hash("Projects"));
  EXPECT_FALSE(mailboxes.at(kInbox).parent);
  auto counts = nested.counts();
  ASSERT_TRUE(counts);
  // Two messages were appended and one of them carried \Seen, which gives a total of 2 and 1
  // unseen.
  EXPECT_EQ(counts->total, 2u);
  EXPECT_EQ(counts->unseen, 1u);
  EXPECT_TRUE(nested.permissions.set_flags);
}

TEST(ImapBackendTest, FetchOfAThousandMessagesGivesStableHashesAndLeavesThemUnseen) {
  std::vector<std::string> messages;
  for (int i = 0; i < 1000; ++i) messages.push_back(testing::sample_message(i));
  testing::seed_maildir("INBOX", messages);

  auto backend = make_backend();
  ASSERT_TRUE(go_online(*backend));
  list(*backend);
  auto envelopes = fetch_all(*backend, kInbox);
  ASSERT_EQ(envelopes.size(), 1000u);
  // Equal hashes would collapse in the set, so a size of 1000 afterwards proves that no two
  // messages share one.
  std::set<EnvelopeHash> hashes;
  for (const auto& envelope : envelopes) {
    hashes.insert(envelope.hash);
    EXPECT_EQ(envelope.flags & flag_bits::seen, 0u);
    // The fetch must also have entered each message in the UID index, since later operations
    // address messages by hash and need the UID behind it.
    EXPECT_EQ(backend->uid_index().lookup(envelope.hash)->uid, envelope.uid);
  }
  EXPECT_EQ(hashes.size(), 1000u);
  EXPECT_NE(envelopes[0].header_bytes.find("Subject: Sample"), std::string::npos);

  // CPython's hash() of bytes is SipHash-1-3 with a zero key when PYTHONHASHSEED=0.
  for (size_t i : {size_t{0}, size_t{499}, size_t{999}}) {
    const Envelope& e = envelopes[i];
    // The hashed input is the UID as eight little-endian bytes followed by the mailbox name: for
    // UID 1 in INBOX that is 01, seven zero bytes and the five letters. Python's hash() is signed,
    // so the modulo maps it to the unsigned value the client uses; -2, for example, becomes
    // 18446744073709551614.
    auto python = run_process({"env", "PYTHONHASHSEED=0", "/usr/bin/python3", "-c",
                               "import struct,sys; print(hash(struct.pack('<Q', int(sys.argv[1])) + b'INBOX') "
                               "% 2**64)",
                               std::to_string(e.uid)});
    ASSERT_TRUE(python && python->succeeded());
    EXPECT_EQ(python->standard_output, std::to_string(e.hash) + "\n") << "UID " << e.uid;
  }
  // Reading whole messages must not mark them read either.
  for (size_t i = 0; i < 5; ++i) raw(*backend, envelopes[i].hash);
  // The flags are read by the independent client, so this tests the server's state and not what
  // the backend believes about it.
  auto flags = server_flags("INBOX");
  ASSERT_EQ(flags.size(), 1000u);
  for (const auto& [uid, text] : flags) EXPECT_EQ(text.find("\\Seen"), std::string::npos) << "UID " << uid;
}

TEST(ImapBackendTest, RawFetchReturnsTheExactBytes) {
  // The content imitates protocol text: {5} looks like an IMAP literal marker and "* 3 EXISTS"
  // like an untagged response. The bytes 0xff 0xfe are not valid UTF-8. A client that parsed
  // inside the literal or converted its text would return something else.
  std::string message =
      "From: =?utf-8?q?J=C3=B6rg?= <j@example.org>\r\nSubject: {5}\r\n\r\n* 3 EXISTS\r\n\xff\xfe binary-ish\r\n.\r\n";
  uint64_t uid = append_message("INBOX", message);
  auto backend = make_backend({.use_deflate = true});
  ASSERT_TRUE(go_online(*backend));
  list(*backend);
  fetch_all(*backend, kInbox);
  // The hash is computed from the UID the append returned, so the test does not depend on which
  // envelope the fetch lists first.
  std::string fetched = raw(*backend, envelope_hash(uid, "INBOX"));
  EXPECT_EQ(fetched, message);
  EXPECT_EQ(fetched, testing::server_message("INBOX", uid));
}

TEST(ImapBackendTest, FlagCopyMoveAndDeleteAreVisibleToAnotherClient) {
  uint64_t one = append_message("INBOX", "Subject: one\r\n\r\n1\r\n");
  uint64_t two = append_message("INBOX", "Subject: two\r\n\r\n2\r\n");
  uint64_t three = append_message("INBOX", "Subject: three\r\n\r\n3\r\n");
  // Someone else marked this one \Deleted without expunging: deleting another must not take it.
  uint64_t bystander = append_message("INBOX", "Subject: bystander\r\n\r\n4\r\n", "\\Deleted");

  auto backend = make_backend();
  ASSERT_TRUE(go_online(*backend));
  list(*backend);
  fetch_all(*backend, kInbox);
  // The operations have different result types, so a generic lambda reduces each to a Status. It
  // fails if either the start or the wait does.
  auto run = [](auto started) -> Status {
    if (!started) return std::unexpected(started.error());
    if (auto done = std::move(*started).wait(); !done) return std::unexpected(done.error());
    return {};
  };
  EnvelopeHash h1 = envelope_hash(one, "INBOX"), h2 = envelope_hash(two, "INBOX"), h3 = envelope_hash(three, "INBOX");

  // Each change is a pair: true sets the flag, false clears it. Clearing \Seen below must leave
  // \Flagged in place, which shows that flags are changed one by one and not replaced as a set.
  ASSERT_TRUE(run(backend->set_flags({h1}, kInbox, {{true, flag_bits::seen}, {true, flag_bits::flagged}})));
  EXPECT_EQ(server_flags("INBOX")[one], "\\Flagged \\Seen");
  ASSERT_TRUE(run(backend->set_flags({h1}, kInbox, {{false, flag_bits::seen}})));
  EXPECT_EQ(server_flags("INBOX")[one], "\\Flagged");

  // The last argument chooses between copy (false) and move (true). After the copy the original is
  // still in INBOX; after the move it is gone there and its old hash no longer resolves.
  ASSERT_TRUE(run(backend->copy_messages({h2}, kInbox, mailbox_hash("Archive"), false)));
  EXPECT_EQ(server_flags("Archive").size(), 1u);
  EXPECT_TRUE(server_flags("INBOX").contains(two));

  ASSERT_TRUE(run(backend->copy_messages({h2}, kInbox, mailbox_hash("Trash"), true)));
  EXPECT_FALSE(server_flags("INBOX").contains(two));
  EXPECT_EQ(server_flags("Trash").size(), 1u);
  EXPECT_FALSE(backend->uid_index().lookup(h2));

  ASSERT_TRUE(run(backend->delete_messages({h3}, kInbox)));
  auto left = server_flags("INBOX");
  // Of the four messages, two was moved to Trash and three was deleted, which leaves one and the
  // bystander.
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.contains(one));
  EXPECT_TRUE(left.contains(bystander));

  // A message gone from the server is an error, not a silent success.
  uint64_t doomed = append_message("INBOX", "Subject: doomed\r\n\r\n5\r\n");
  // This fetch makes the new message known to the backend before the other client expunges it.
  // Without it the calls below would fail merely because the hash was never indexed, and would
  // prove nothing about a vanished message.
  fetch_all(*backend, kInbox);
  imapctl({"expunge", "INBOX", std::to_string(doomed)});
  EnvelopeHash hd = envelope_hash(doomed, "INBOX");
  EXPECT_FALSE(run(backend->set_flags({hd}, kInbox, {{true, flag_bits::seen}})));
  EXPECT_FALSE(run(backend->delete_messages({hd}, kInbox)));
  EXPECT_FALSE(run(backend->copy_messages({hd}, kInbox, mailbox_hash("Archive"), true)));
  // The single message is the copy made earlier; the failed move must not have added another.
  EXPECT_EQ(server_flags("Archive").size(), 1u);
}

TEST(ImapBackendTest, UidListingIsEnoughToAddressAMessage) {
  uint64_t uid = append_message("INBOX", "Subject: addressed\r\n\r\nx\r\n");
  auto backend = make_backend();
  ASSERT_TRUE(go_online(*backend));
  list(*backend);
  EnvelopeHash hash = envelope_hash(uid, "INBOX");
  // Listing the mailboxes does not index their messages, so the hash cannot be resolved yet.
  // index_mailbox alone must fill that gap, and no envelope is fetched anywhere in this test.
  EXPECT_FALSE(backend->uid_index().lookup(hash));
  auto indexed = backend->index_mailbox(kInbox);
  ASSERT_TRUE(indexed);
  auto hashes = std::move(*indexed).wait();
  ASSERT_TRUE(hashes);
  EXPECT_EQ(*hashes, std::vector<EnvelopeHash>{hash});
  auto started = backend->set_flags({hash}, kInbox, {{true, flag_bits::flagged}});
  ASSERT_TRUE(started);
  ASSERT_TRUE(std::move(*started).wait());
  EXPECT_EQ(server_flags("INBOX")[uid], "\\Flagged");
}

TEST(ImapBackendTest, AppendWithSeenLandsInSent) {
  auto backend = make_backend();
  ASSERT_TRUE(go_online(*backend));
  list(*backend);
  auto started = backend->save("Subject: sent copy\n\nbody\n", mailbox_hash("Sent"), flag_bits::seen);
  ASSERT_TRUE(started);
  auto uid = std::move(*started).wait();
  ASSERT_TRUE(uid) << uid.error().message();
  // A successful save holds an optional UID, so both layers are checked before **uid is read.
  ASSERT_TRUE(*uid);
  EXPECT_EQ(server_flags("Sent"), (std::map<uint64_t, std::string>{{**uid, "\\Seen"}}));
  // The text was handed over with bare line feeds; the stored message must have CRLF line ends.
  EXPECT_EQ(testing::server_message("Sent", **uid), "Subject: sent copy\r\n\r\nbody\r\n");
}

TEST(ImapBackendTest, RefreshDeliversExactlyTheServerSideChanges) {
  for (bool condstore : {true, false}) {
    SCOPED_TRACE(condstore ? "with CONDSTORE" : "by UID and flag comparison");
    // Each pass needs a folder of its own, as both run against the same server within one test and
    // the event and count checks assume exactly the three messages appended here.
    std::string box = condstore ? "RefreshA" : "RefreshB";
    imapctl({"create", box});
    uint64_t kept = append_message(box, "Subject: kept\r\n\r\n1\r\n");
    uint64_t removed = append_message(box, "Subject: removed\r\n\r\n2\r\n");
    uint64_t flagged = append_message(box, "Subject: flagged\r\n\r\n3\r\n");
    auto backend = make_backend({.use_condstore = condstore});
    ASSERT_TRUE(go_online(*backend));
    list(*backend);
    MailboxHash hash = mailbox_hash(box);
    ASSERT_EQ(fetch_all(*backend, hash).size(), 3u);

    // These changes come after the fetch and from another client, so the backend can learn of them
    // only through refresh.
    uint64_t added = append_message(box, "Subject: added\r\n\r\n4\r\n");
    imapctl({"expunge", box, std::to_string(removed)});
    imapctl({"store", box, std::to_string(flagged), "+", "\\Seen"});

    auto started = backend->refresh(hash);
    ASSERT_TRUE(started);
    auto refreshed = std::move(*started).wait();
    ASSERT_TRUE(refreshed);
    std::vector<std::string> seen;
    for (const auto& event : *refreshed) {
      EXPECT_EQ(event.mailbox_hash, hash);
      EXPECT_EQ(event.account_hash, account_hash("work"));
      seen.push_back(describe(event.kind));
      if (auto* create = std::get_if<refresh::Create>(&event.kind)) {
        EXPECT_NE(create->envelope.header_bytes.find("Subject: added"), std::string::npos);
      }
    }
    // Both lists are sorted because the test does not prescribe the order in which refresh reports
    // its events.
    std::sort(seen.begin(), seen.end());
    // The message called flagged is given \Seen, not \Flagged, hence 0x4. The untouched message,
    // kept, must not appear at all.
    std::vector<std::string> expected = {
        fmt::format("Create({})", envelope_hash(added, box)),
        fmt::format("NewFlags({}, 0x4)", envelope_hash(flagged, box)),
        fmt::format("Remove({})", envelope_hash(removed, box)),
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(backend->uid_index().lookup(envelope_hash(added, box)));
    auto counts = backend->known_mailboxes().at(hash).counts();
    ASSERT_TRUE(counts);
    // Three messages plus one added minus one removed gives 3. Of those only flagged is \Seen, so
    // kept and added make 2 unseen.
    EXPECT_EQ(counts->total, 3u);
    EXPECT_EQ(counts->unseen, 2u);
    (void)kept;

    // Nothing changed since: nothing to report.
    started = backend->refresh(hash);
    refreshed = std::move(*started).wait();
    ASSERT_TRUE(refreshed);
    EXPECT_TRUE(refreshed->empty());
  }
}

// Another device (a second IMAP session) stars two messages of the folder; then the user
// marks one of them read. The server's answer to that STORE reports the stars too (Dovecot
// tells the selected session of every flag change since its last command), yet only the
// user's own change is what the cache has: the next refresh still tells of both stars.
TEST(ImapBackendTest, FlagsAnotherDeviceSetAreStillNewsToTheRefreshAfterAChangeOfOurs) {
  for (bool condstore : {true, false}) {
    SCOPED_TRACE(condstore ? "with CONDSTORE" : "by UID and flag comparison");
    const std::string box = condstore ? "OtherDeviceA" : "OtherDeviceB";
    imapctl({"create", box});
    const uint64_t read = append_message(box, "Subject: read here\r\n\r\n1\r\n");
    const uint64_t other = append_message(box, "Subject: starred there\r\n\r\n2\r\n");
    auto backend = make_backend({.use_condstore = condstore});
    ASSERT_TRUE(go_online(*backend));
    list(*backend);
    const MailboxHash hash = mailbox_hash(box);
    ASSERT_EQ(fetch_all(*backend, hash).size(), 2u);

    imapctl({"store", box, std::to_string(read), "+", "\\Flagged"});
    imapctl({"store", box, std::to_string(other), "+", "\\Flagged"});
    // The change is addressed to one message only, but both were starred just before. If the
    // backend took the flags in the server's answer as already reported, the stars would be
    // missing from the refresh below.
    auto marked = backend->set_flags({envelope_hash(read, box)}, hash, {{true, flag_bits::seen}});
    ASSERT_TRUE(marked);
    ASSERT_TRUE(std::move(*marked).wait());

    auto started = backend->refresh(hash);
    ASSERT_TRUE(started);
    auto refreshed = std::move(*started).wait();
    ASSERT_TRUE(refreshed) << refreshed.error().message();
    std::set<std::string> events;
    for (const auto& event : *refreshed) events.insert(describe(event.kind));
    // NewFlags carries the full set of flags, not the difference. The message read here has
    // \Flagged 0x20 and \Seen 0x4, together 0x24; the other has only the star, 0x20.
    EXPECT_EQ(events, (std::set<std::string>{fmt::format("NewFlags({}, 0x24)", envelope_hash(read, box)),
                                             fmt::format("NewFlags({}, 0x20)", envelope_hash(other, box))}));
  }
}

TEST(ImapBackendTest, UidValidityResetGivesRescan) {
  imapctl({"create", "Reset"});
  append_message("Reset", "Subject: before\r\n\r\n1\r\n");
  auto backend = make_backend();
  ASSERT_TRUE(go_online(*backend));
  list(*backend);
  MailboxHash hash = mailbox_hash("Reset");
  fetch_all(*backend, hash);

  // Deleting and recreating the folder gives it a new UIDVALIDITY, after which the old UIDs mean
  // nothing, even if the new message gets the same number as the old one. One Rescan therefore
  // replaces any events about single messages.
  imapctl({"delete", "Reset"});
  imapctl({"create", "Reset"});
  append_message("Reset", "Subject: after\r\n\r\n2\r\n");
  auto started = backend->refresh(hash);
  ASSERT_TRUE(started);
  auto refreshed = std::move(*started).wait();
  ASSERT_TRUE(refreshed);
  auto events = *refreshed;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<refresh::Rescan>(events[0].kind));
}

TEST(ImapBackendTest, RefreshOfAMailboxNeverFetchedAsksForARescan) {
  auto backend = make_backend();
  ASSERT_TRUE(go_online(*backend));
  list(*backend);
  // Nothing was fetched or adopted for this mailbox, so refresh has no earlier state to compare
  // with.
  auto started = backend->refresh(kInbox);
  auto refreshed = std::move(*started).wait();
  ASSERT_TRUE(refreshed);
  auto events = *refreshed;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<refresh::Rescan>(events[0].kind));
}

// A session that knows a mailbox only by the state an earlier session recorded (no
// listing) tells by mod-sequence what changed since, and asks for a rescan where it cannot.
TEST(ImapBackendTest, RefreshFromAnAdoptedBasisTellsTheChangesOrAsksForARescan) {
  struct Case {
    std::string box;
    // Runs after the session has adopted the basis and before it refreshes. The UIDs are those of
    // the three messages, in the order they were appended.
    std::function<void(const std::string& box, const std::vector<uint64_t>& uids, ImapBackend& session)> change;
    std::function<std::vector<std::string>(const std::string& box, const std::vector<uint64_t>& uids)> expected;
    bool condstore = true;     // of the session that adopts the basis
    bool basis_modseq = true;  // whether the recorded basis has a mod-sequence
  };
  const auto nothing = [](const std::string&, const std::vector<uint64_t>&, ImapBackend&) {};
  const auto none = [](const std::string&, const std::vector<uint64_t>&) { return std::vector<std::string>{}; };
  const auto rescan = [](const std::string&, const std::vector<uint64_t>&) {
    return std::vector<std::string>{"Rescan"};
  };
  const std::vector<Case> cases = {
      {"BasisSame", nothing, none},
      {"BasisFlags",
       [](const std::string& box, const auto& uids, ImapBackend&) {
         imapctl({"store", box, std::to_string(uids[1]), "+", "\\Seen"});
       },
       [](const std::string& box, const auto& uids) {
         return std::vector<std::string>{fmt::format("NewFlags({}, 0x4)", envelope_hash(uids[1], box))};
       }},
      {"BasisAdded",
       [](const std::string& box, const auto&, ImapBackend&) { append_message(box, "Subject: added\r\n\r\n4\r\n"); },
       [](const std::string& box, const auto& uids) {
         // Assumes the server gives the next message the next UID, which holds here because
         // nothing else is appended to the folder.
         return std::vector<std::string>{fmt::format("Create({})", envelope_hash(uids.back() + 1, box))};
       }},
      {"BasisDeletedHere",
       [](const std::string& box, const auto& uids, ImapBackend& session) {
         // The adopted basis brings no list of messages, so the mailbox has to be indexed before a
         // message can be deleted by its hash. A deletion made by the session itself is no news to
         // it, so the refresh reports nothing.
         auto indexed = session.index_mailbox(mailbox_hash(box));
         ASSERT_TRUE(indexed && std::move(*indexed).wait());
         auto deleted = session.delete_messages({envelope_hash(uids[0], box)}, mailbox_hash(box));
         ASSERT_TRUE(deleted && std::move(*deleted).wait());
       },
       none},
      {"BasisExpunged",
       [](const std::string& box, const auto& uids, ImapBackend&) {
         // The same removal done by another client does call for a rescan: without a listing the
         // session cannot tell which message went away.
         imapctl({"expunge", box, std::to_string(uids[0])});
       },
       rescan},
      {"BasisRenumbered",
       [](const std::string& box, const auto&, ImapBackend&) {
         imapctl({"delete", box});
         imapctl({"create", box});
         // Three messages are put back so that the count equals the one in the basis; a comparison
         // of counts alone would miss the replacement.
         for (int i = 0; i < 3; ++i) append_message(box, "Subject: again\r\n\r\nx\r\n");
       },
       rescan},
      {"BasisNoCondstore", nothing, rescan, false},
      {"BasisNoModseq", nothing, rescan, true, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.box);
    imapctl({"create", test.box});
    std::vector<uint64_t> uids;
    for (int i = 1; i <= 3; ++i)
      uids.push_back(append_message(test.box, fmt::format("Subject: m{}\r\n\r\n{}\r\n", i, i)));
    const MailboxHash hash = mailbox_hash(test.box);
    std::optional<SelectInfo> basis;
    {
      auto earlier = make_backend();
      ASSERT_TRUE(go_online(*earlier));
      list(*earlier);
      ASSERT_EQ(fetch_all(*earlier, hash).size(), 3u);
      // The basis is kept outside the block because the earlier session ends with it; the next
      // session gets nothing else from that one.
      basis = earlier->sync_basis(hash);
    }
    ASSERT_TRUE(basis);
    EXPECT_EQ(basis->exists, 3u);
    // Zero is how a basis says it has no mod-sequence, so a real one must be above it for the next
    // step to make a difference.
    EXPECT_GT(basis->highest_modseq, 0u);
    if (!test.basis_modseq) basis->highest_modseq = 0;

    auto session = make_backend({.use_condstore = test.condstore});
    ASSERT_TRUE(go_online(*session));
    list(*session);
    session->adopt_sync_basis(hash, *basis);
    // An ASSERT inside the lambda returns only from the lambda. This wrapper turns such a failure
    // into an end of the whole test, so refresh is not judged after a change that did not take
    // place.
    ASSERT_NO_FATAL_FAILURE(test.change(test.box, uids, *session));
    auto started = session->refresh(hash);
    ASSERT_TRUE(started);
    auto refreshed = std::move(*started).wait();
    ASSERT_TRUE(refreshed);
    std::vector<std::string> seen;
    for (const auto& event : *refreshed) seen.push_back(describe(event.kind));
    EXPECT_EQ(seen, test.expected(test.box, uids));
    // With a rescan requested the session must have dropped its basis, so the checks below, which
    // need one, do not apply.
    if (seen == std::vector<std::string>{"Rescan"}) {
      EXPECT_FALSE(session->sync_basis(hash));
      continue;
    }
    // Caught up: the basis counts what the server holds, and nothing is left to report.
    ASSERT_TRUE(session->sync_basis(hash));
    // For BasisAdded this is 4 and for BasisDeletedHere 2, so both the server's changes and the
    // session's own must have reached the count.
    EXPECT_EQ(session->sync_basis(hash)->exists, server_flags(test.box).size());
    started = session->refresh(hash);
    refreshed = std::move(*started).wait();
    ASSERT_TRUE(refreshed);
    EXPECT_TRUE(refreshed->empty());
  }
}

TEST(ImapBackendTest, OperationsOnUnknownMailboxesOrMessagesFailAtStart) {
  auto backend = make_backend();
  ASSERT_TRUE(go_online(*backend));
  list(*backend);
  // The starting call itself must return the error; no handle is given out, so there is nothing to
  // wait for.
  EXPECT_FALSE(backend->fetch(12345));
  EXPECT_FALSE(backend->fetch_raw(67890));
  EXPECT_FALSE(backend->set_flags({67890}, kInbox, {{true, flag_bits::seen}}));
  EXPECT_FALSE(backend->set_flags({67890}, kInbox, {{true, flag_bits::passed}}));
}

}  // namespace
}  // namespace wrenbox_core::imap
