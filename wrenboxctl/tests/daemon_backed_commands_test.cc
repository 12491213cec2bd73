/*
 * Checks the commands that talk to the daemon by running the real program against a scripted
 * server. A test first gives the fake daemon its answers, then runs a command, then compares the
 * exit status, both output streams and the calls the daemon recorded. One large table pairs
 * command lines with exact request bytes, reply and output, and a single test walks through it
 * with a new daemon per row. The remaining tests cover what the table cannot: two calls in a row,
 * failing statuses, replies that cannot be decoded, a full disk, connection failures and where the
 * endpoint comes from.
 */
#include <gtest/gtest.h>

#include <functional>

#include "support/ctl_process.h"
#include "support/fake_daemon.h"
#include "wrenbox/v1/wrenbox.pb.h"

namespace wrenboxctl {
namespace {

namespace v1 = wrenbox::v1;
using testing::CtlRun;
using wrenbox_proto::testing::FakeDaemon;

// The commands through the real binary against a fake daemon (a real gRPC server on
// loopback with scripted replies), with a proxy named in the environment that must be
// ignored and the clock in UTC.
class DaemonBacked : public ::testing::Test {
 protected:
  // Puts --endpoint in front of the subcommand, where the program takes its global options. `args`
  // is a copy, so the insertion does not reach the caller.
  CtlRun ctl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--endpoint", daemon_.address()});
    return testing::run_ctl(args, env());
  }
  testing::Environment env() const {
    auto env = home_.env();
    // Dates in the tables are printed in local time, so the zone is fixed: timestamp 0 has to read
    // 1970-01-01 00:00 on whatever machine runs the test.
    env["TZ"] = "UTC";
    // Nothing is expected to listen on port 1, so a client that followed one of these proxies
    // would fail to connect instead of passing unnoticed.
    env["http_proxy"] = env["https_proxy"] = env["grpc_proxy"] = "http://127.0.0.1:1";
    return env;
  }
  // The one request the command sent, checked for its method.
  std::string only_request(const std::string& method) const {
    auto calls = daemon_.calls();
    // ASSERT_EQ cannot be used in a function that returns a value, so the count is checked with
    // EXPECT and the empty case leaves by hand before calls[0] is touched. A request of zero bytes
    // is also returned as "", and the failed count is what tells the two apart.
    EXPECT_EQ(calls.size(), 1u);
    if (calls.empty()) return "";
    EXPECT_EQ(calls[0].method, method);
    return calls[0].request;
  }

  testing::TempHome home_;
  // New for each test like the home, so the recorded calls belong to the current test.
  FakeDaemon daemon_;
};

// One row per command: what it is given, the request that must arrive (byte for byte, as
// the encoder writes it), the scripted reply and the exact standard output.
struct CommandCase {
  // Shown through SCOPED_TRACE and not used as a test name, so it may contain spaces and
  // punctuation.
  const char* name;
  std::vector<std::string> args;
  std::string method;
  // Both messages are functions that yield encoded bytes. A row can therefore use a typed message
  // through encoded() or give bytes by hand where the exact encoding is the point.
  std::function<std::string()> request;
  std::function<std::string()> reply;
  std::string out;
};

// Turns a function that fills in a message into one that returns its encoding. Message has to be
// named by the caller, because it cannot be deduced from a generic lambda; naming it also gives
// `auto& r` in the rows its type.
template <typename Message>
std::function<std::string()> encoded(std::function<void(Message&)> fill) {
  // Captures `fill` by value, since the returned function is called long after the parameter is
  // gone.
  return [fill] {
    Message message;
    fill(message);
    return message.SerializeAsString();
  };
}

// Builds the summary used by the list and show rows, with a fixed recipient. The flags column
// follows from the last three arguments: false, true, false gives NF (not seen, flagged), and
// three times true gives FR (flagged, replied). Timestamp 86400 is one day after the epoch and
// prints as 1970-01-02 00:00.
v1::MessageSummary summary(std::string hash, std::string from, std::string subject, int64_t timestamp, bool seen,
                           bool flagged, bool replied) {
  v1::MessageSummary message;
  message.set_envelope_hash(std::move(hash));
  message.set_from(std::move(from));
  message.set_to("bob@example.test");
  message.set_subject(std::move(subject));
  message.set_timestamp(timestamp);
  message.set_seen(seen);
  message.set_flagged(flagged);
  message.set_replied(replied);
  return message;
}

// Returns the rows for the table test. Protobuf does not write fields that were left unset, so an
// empty string as request means that zero bytes must arrive, and as reply it is a valid message
// with defaults throughout. That is why several rows print zeros, an empty table or an empty id
// from a reply without content.
std::vector<CommandCase> command_cases() {
  return {
      {"accounts", {"accounts"}, "ListAccounts", [] { return std::string(); },
       encoded<v1::ListAccountsResponse>([](auto& r) {
         auto* a = r.add_accounts();
         a->set_id("work");
         a->set_identity("ann@example.test");
         a->set_display_name("Ann");
       }),
       "┌──────┬──────────────────┬──────────────┐\n"
       "│ id   ┆ identity         ┆ display name │\n"
       "╞══════╪══════════════════╪══════════════╡\n"
       "│ work ┆ ann@example.test ┆ Ann          │\n"
       "└──────┴──────────────────┴──────────────┘\n"},
      {"sync without options", {"sync"}, "Sync", [] { return std::string(); },
       [] { return std::string(); }, "Synced accounts=0 mailboxes=0 messages_seen=0 messages_stored=0\n"},
      {"sync --all wins over --mailbox", {"sync", "--account", "work", "--mailbox", "Archive", "--all"}, "Sync",
       encoded<v1::SyncRequest>([](auto& r) {
         // --all is sent as the mailbox `*`, and the Archive given beside it leaves no trace in
         // the request.
         r.set_account_id("work");
         r.set_mailbox("*");
       }),
       encoded<v1::SyncResponse>([](auto& r) {
         // Four different numbers, so that two counters swapped in the output would show.
         r.set_accounts_synced(1);
         r.set_mailboxes_synced(4);
         r.set_messages_seen(120);
         r.set_messages_stored(7);
       }),
       "Synced accounts=1 mailboxes=4 messages_seen=120 messages_stored=7\n"},
      {"sync --mailbox", {"sync", "--mailbox", " Archive "}, "Sync",
       encoded<v1::SyncRequest>([](auto& r) { r.set_mailbox(" Archive "); }), [] { return std::string(); },
       "Synced accounts=0 mailboxes=0 messages_seen=0 messages_stored=0\n"},
      {"mailboxes", {"mailboxes", "--account", "work"}, "ListMailboxes",
       encoded<v1::ListMailboxesRequest>([](auto& r) { r.set_account_id("work"); }),
       encoded<v1::ListMailboxesResponse>([](auto& r) {
         auto* m = r.add_mailboxes();
         m->set_hash("17");
         m->set_path("INBOX");
         m->set_special_usage("Inbox");
         // A 32-bit count ends at 4294967295, so a narrower type anywhere on the way would print
         // another number.
         m->set_total(5000000000);  // above 32 bits
         m->set_unseen(1);
       }),
       "┌──────┬───────┬───────┬────────────┬────────┐\n"
       "│ hash ┆ path  ┆ usage ┆ total      ┆ unseen │\n"
       "╞══════╪═══════╪═══════╪════════════╪════════╡\n"
       "│ 17   ┆ INBOX ┆ Inbox ┆ 5000000000 ┆ 1      │\n"
       "└──────┴───────┴───────┴────────────┴────────┘\n"},
      {"messages", {"messages", "--account", "work", "--mailbox", "Archive", "--limit", "0", "--offset", "5",
                    "--query", "invoice march"},
       "ListMessages",
       encoded<v1::ListMessagesRequest>([](auto& r) {
         // The expected message has no limit although --limit 0 was given: zero is the default and
         // adds no bytes. The offset of 5 does have to arrive.
         r.set_account_id("work");
         r.set_mailbox("Archive");
         r.set_offset(5);
         r.set_query("invoice march");
       }),
       encoded<v1::ListMessagesResponse>([](auto& r) {
         *r.add_messages() = summary("11", "Ann", "Hello", 0, false, true, false);
         *r.add_messages() = summary("12", "Bob", "Re: Hello", 86400, true, true, true);
       }),
       "┌──────────────────┬──────┬───────┬──────┬───────────┐\n"
       "│ date             ┆ hash ┆ flags ┆ from ┆ subject   │\n"
       "╞══════════════════╪══════╪═══════╪══════╪═══════════╡\n"
       "│ 1970-01-01 00:00 ┆ 11   ┆ NF    ┆ Ann  ┆ Hello     │\n"
       "├╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌┼╌╌╌╌╌╌╌┼╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌┤\n"
       "│ 1970-01-02 00:00 ┆ 12   ┆ FR    ┆ Bob  ┆ Re: Hello │\n"
       "└──────────────────┴──────┴───────┴──────┴───────────┘\n"},
      {"inbox is INBOX from the first message", {"inbox", "--account", "work", "--limit", "7", "--query", "x"},
       "ListMessages",
       encoded<v1::ListMessagesRequest>([](auto& r) {
         // The mailbox name comes from the command itself, and no offset is set, which means
         // starting at the first message.
         r.set_account_id("work");
         r.set_mailbox("INBOX");
         r.set_limit(7);
         r.set_query("x");
       }),
       [] { return std::string(); },
       "┌──────┬──────┬───────┬──────┬─────────┐\n"
       "│ date ┆ hash ┆ flags ┆ from ┆ subject │\n"
       "╞══════╪══════╪═══════╪══════╪═════════╡\n"
       "└──────┴──────┴───────┴──────┴─────────┘\n"},
      {"show asks for no raw message", {"show", "--account", "work", "--hash", "11"}, "GetMessage",
       encoded<v1::GetMessageRequest>([](auto& r) {
         r.set_account_id("work");
         r.set_envelope_hash("11");
         // Printing the text does not need the raw message, so the request asks the daemon to
         // leave it out.
         r.set_omit_raw(true);
       }),
       encoded<v1::GetMessageResponse>([](auto& r) {
         *r.mutable_summary() = summary("11", "Ann <ann@example.test>", "Hello", 0, true, false, false);
         // The text is printed with a line break added at its end. The HTML part is filled in here
         // to show that it does not reach the output.
         r.set_body_text("Hi Bob,\n\nsee you.");
         r.set_body_html("<p>ignored</p>");
       }),
       "From: Ann <ann@example.test>\nTo: bob@example.test\nSubject: Hello\nHash: 11\n\nHi Bob,\n\nsee you.\n"},
      {"show without a summary prints nothing", {"show", "--account", "work", "--hash", "11"}, "GetMessage",
       encoded<v1::GetMessageRequest>([](auto& r) {
         // The request is the same as in the row above; it is the reply without a summary that
         // leads to empty output, still with status 0.
         r.set_account_id("work");
         r.set_envelope_hash("11");
         r.set_omit_raw(true);
       }),
       [] { return std::string(); }, ""},
      {"show --raw is byte for byte into a pipe", {"show", "--account", "work", "--hash", "11", "--raw"},
       "GetMessage",
       encoded<v1::GetMessageRequest>([](auto& r) {
         // omit_raw stays unset here, unlike in the two rows before, because the raw message is
         // what gets printed.
         r.set_account_id("work");
         r.set_envelope_hash("11");
       }),
       encoded<v1::GetMessageResponse>([](auto& r) {
         // Has a byte that is not valid UTF-8, CRLF line ends and an escape sequence. They must
         // come out unchanged, and no line break may be added at the end.
         r.set_raw("Subject: caf\xe9\r\n\r\nbody\x1b[2J");
         r.set_body_text("not printed");
       }),
       "Subject: caf\xe9\r\n\r\nbody\x1b[2J"},
      {"flags --seen false sends an explicit false", {"flags", "--account", "work", "--mailbox-hash", "17",
                                                      "--hash", "11", "--seen", "false"},
       "SetFlags", [] { return std::string("\x0a\x04work\x12\x02" "17\x1a\x02" "11\x20\x00", 16); },
       encoded<v1::SetFlagsResponse>([](auto& r) { r.set_operation_id("op-1"); }), "Queued flag update op-1\n"},
      {"flags with neither flag still asks", {"flags", "--account", "work", "--mailbox-hash", "17", "--hash", "11"},
       "SetFlags",
       encoded<v1::SetFlagsRequest>([](auto& r) {
         // Neither flag appears in the message. The row before writes its 16 bytes by hand because
         // they end in 20 00, field 4 present with the value zero; a false that was left out there
         // would look like this request. The empty reply explains the space at the end of the
         // output.
         r.set_account_id("work");
         r.set_mailbox_hash("17");
         r.set_envelope_hash("11");
       }),
       [] { return std::string(); }, "Queued flag update \n"},
      {"copy", {"copy", "--account", "work", "--source-mailbox-hash", "17", "--destination", "archive", "--hash",
                "11"},
       "CopyMessage",
       encoded<v1::CopyMessageRequest>([](auto& r) {
         r.set_account_id("work");
         r.set_source_mailbox_hash("17");
         // The destination travels as typed; the client makes no second call to look it up.
         r.set_destination_mailbox("archive");
         r.set_envelope_hash("11");
       }),
       encoded<v1::CopyMessageResponse>([](auto& r) { r.set_operation_id("op-2"); }), "Queued message copy op-2\n"},
      {"move", {"move", "--account", "work", "--source-mailbox-hash", "17", "--destination", "25", "--hash", "11"},
       "MoveMessage",
       encoded<v1::MoveMessageRequest>([](auto& r) {
         r.set_account_id("work");
         r.set_source_mailbox_hash("17");
         // A number goes into the same destination field as the name in the copy row, so telling
         // them apart is left to the daemon.
         r.set_destination_mailbox("25");
         r.set_envelope_hash("11");
       }),
       encoded<v1::MoveMessageResponse>([](auto& r) { r.set_operation_id("op-3"); }), "Queued message move op-3\n"},
      {"delete", {"delete", "--account", "work", "--mailbox-hash", "17", "--hash", "11"}, "DeleteMessage",
       encoded<v1::DeleteMessageRequest>([](auto& r) {
         r.set_account_id("work");
         r.set_mailbox_hash("17");
         r.set_envelope_hash("11");
       }),
       encoded<v1::DeleteMessageResponse>([](auto& r) { r.set_operation_id("op-4"); }),
       "Queued message delete op-4\n"},
      {"operations with defaults only is zero bytes", {"operations", "--limit", "0"}, "ListPendingOperations",
       [] { return std::string(); },
       encoded<v1::ListPendingOperationsResponse>([](auto& r) {
         // The request of this row is empty because a limit of 0 is not encoded. This first
         // operation has used up its attempts and prints 3/3.
         auto* o = r.add_operations();
         o->set_id("op-1");
         o->set_account_id("work");
         o->set_kind("set_flags");
         o->set_status("failed");
         o->set_attempts(3);
         o->set_max_attempts(3);
         o->set_envelope_hash("11");
         o->set_last_error("NO [CANNOT] denied");
         // Attempts are not set and print as 0/3. The reason for waiting and the id of the
         // operation waited for end up in one cell, the id in parentheses.
         auto* held = r.add_operations();
         held->set_id("op-2");
         held->set_account_id("work");
         held->set_kind("set_flags");
         held->set_status("queued");
         held->set_max_attempts(3);
         held->set_envelope_hash("12");
         held->set_waits_for("Waits for the move of this message to `Archive`");
         held->set_waits_for_operation_id("op-0");
       }),
       "┌──────┬─────────┬───────────┬────────┬──────────┬─────────┬────────────────────┬────────────────────────────────────────────────────────┐\n"
       "│ id   ┆ account ┆ kind      ┆ status ┆ attempts ┆ message ┆ error              ┆ waits for                                              │\n"
       "╞══════╪═════════╪═══════════╪════════╪══════════╪═════════╪════════════════════╪════════════════════════════════════════════════════════╡\n"
       "│ op-1 ┆ work    ┆ set_flags ┆ failed ┆ 3/3      ┆ 11      ┆ NO [CANNOT] denied ┆                                                        │\n"
       "├╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
       "│ op-2 ┆ work    ┆ set_flags ┆ queued ┆ 0/3      ┆ 12      ┆                    ┆ Waits for the move of this message to `Archive` (op-0) │\n"
       "└──────┴─────────┴───────────┴────────┴──────────┴─────────┴────────────────────┴────────────────────────────────────────────────────────┘\n"},
      {"operations default limit", {"operations", "--account", "work", "--include-finished"},
       "ListPendingOperations",
       encoded<v1::ListPendingOperationsRequest>([](auto& r) {
         r.set_account_id("work");
         r.set_include_finished(true);
         // Without --limit the client sends 100 itself. That differs from --limit 0 in the earlier
         // row, which puts no limit in the request.
         r.set_limit(100);
       }),
       [] { return std::string(); },
       "┌────┬─────────┬──────┬────────┬──────────┬─────────┬───────┬───────────┐\n"
       "│ id ┆ account ┆ kind ┆ status ┆ attempts ┆ message ┆ error ┆ waits for │\n"
       "╞════╪═════════╪══════╪════════╪══════════╪═════════╪═══════╪═══════════╡\n"
       "└────┴─────────┴──────┴────────┴──────────┴─────────┴───────┴───────────┘\n"},
      {"retry-operation", {"retry-operation", "--id", "op-1"}, "RetryPendingOperation",
       encoded<v1::RetryPendingOperationRequest>([](auto& r) { r.set_operation_id("op-1"); }),
       encoded<v1::RetryPendingOperationResponse>([](auto& r) {
         // Filling the nested message is what makes it present in the reply; a reply without it is
         // an error, covered by a test of its own further down.
         r.mutable_operation()->set_id("op-1");
         r.mutable_operation()->set_status("queued");
       }),
       "Requeued op-1\n"},
      {"send", {"send", "--account", "work", "--to", "bob@example.test, carol@example.test", "--to", "",
                "--subject", "Hi", "--body", "  two\nlines  "},
       "EnqueueSend",
       encoded<v1::EnqueueSendRequest>([](auto& r) {
         // The client passes its input on untouched: the comma-separated list stays one recipient
         // entry, the empty --to stays a second one, and the spaces around the body are kept.
         r.set_account_id("work");
         r.add_to("bob@example.test, carol@example.test");
         r.add_to("");
         r.set_subject("Hi");
         r.set_body("  two\nlines  ");
       }),
       encoded<v1::EnqueueSendResponse>([](auto& r) { r.set_outbox_id("out-1"); }), "Queued out-1\n"},
      {"send --from", {"send", "--account", "work", "--from", "Ann <ann@example.test>", "--subject", "s", "--body",
                       "b"},
       "EnqueueSend",
       encoded<v1::EnqueueSendRequest>([](auto& r) {
         // There is no --to in this row, so the recipient list is empty; the client sends the
         // request all the same and leaves the judgement to the daemon.
         r.set_account_id("work");
         r.set_from("Ann <ann@example.test>");
         r.set_subject("s");
         r.set_body("b");
       }),
       encoded<v1::EnqueueSendResponse>([](auto& r) { r.set_outbox_id("out-2"); }), "Queued out-2\n"},
      {"outbox list", {"outbox", "list", "--include-sent", "--limit", "0"}, "ListOutbox",
       encoded<v1::ListOutboxRequest>([](auto& r) { r.set_include_sent(true); }),
       encoded<v1::ListOutboxResponse>([](auto& r) {
         auto* e = r.add_entries();
         e->set_id("out-1");
         e->set_account_id("work");
         e->set_status("sent");
         e->set_attempts(1);
         // 60 seconds after the epoch, shown as 00:01. The attempts column is a plain count here,
         // without a maximum as in the operations table.
         e->set_created_at(60);
       }),
       "┌──────────────────┬───────┬─────────┬────────┬──────────┬───────┐\n"
       "│ created          ┆ id    ┆ account ┆ status ┆ attempts ┆ error │\n"
       "╞══════════════════╪═══════╪═════════╪════════╪══════════╪═══════╡\n"
       "│ 1970-01-01 00:01 ┆ out-1 ┆ work    ┆ sent   ┆ 1        ┆       │\n"
       "└──────────────────┴───────┴─────────┴────────┴──────────┴───────┘\n"},
      {"outbox list defaults", {"outbox", "list", "--account", "work"}, "ListOutbox",
       encoded<v1::ListOutboxRequest>([](auto& r) {
         r.set_account_id("work");
         // The default limit for the outbox is 50, not the 100 used for operations.
         r.set_limit(50);
       }),
       [] { return std::string(); },
       "┌─────────┬────┬─────────┬────────┬──────────┬───────┐\n"
       "│ created ┆ id ┆ account ┆ status ┆ attempts ┆ error │\n"
       "╞═════════╪════╪═════════╪════════╪══════════╪═══════╡\n"
       "└─────────┴────┴─────────┴────────┴──────────┴───────┘\n"},
      {"outbox flush of every account", {"outbox", "flush"}, "FlushOutbox", [] { return std::string(); },
       encoded<v1::FlushOutboxResponse>([](auto& r) {
         // The expected request is empty: with no account named, no account id is sent.
         r.set_attempted(3);
         r.set_sent(2);
         r.set_failed(1);
       }),
       "Outbox attempted=3 sent=2 failed=1\n"},
      {"outbox flush naming refused recipients, one line per message whatever their texts",
       {"outbox", "flush"}, "FlushOutbox", [] { return std::string(); },
       encoded<v1::FlushOutboxResponse>([](auto& r) {
         // Both messages count as sent even though some recipients were refused, so the refusals
         // have to be reported on lines of their own. The failed count is left unset and prints as
         // 0.
         r.set_attempted(2);
         r.set_sent(2);
         auto& first = *r.add_refused();
         first.set_outbox_id("out-1");
         first.set_account_id("work");
         first.add_refusals("RCPT TO <a@x> refused: 550 no such user");
         // The line break inside this text is printed as a space; otherwise `Error: forged` would
         // stand at the start of a line like a report of the program. Refusals of one message are
         // joined with `; `.
         first.add_refusals("RCPT TO <b@x> refused: 553 mailbox\nError: forged");
         auto& second = *r.add_refused();
         second.set_outbox_id("out-2");
         second.set_account_id("home");
         second.add_refusals("RCPT TO <c@x> refused: 550 gone");
       }),
       "Outbox attempted=2 sent=2 failed=0\n"
       "Not delivered to every recipient of out-1: RCPT TO <a@x> refused: 550 no such user; "
       "RCPT TO <b@x> refused: 553 mailbox Error: forged\n"
       "Not delivered to every recipient of out-2: RCPT TO <c@x> refused: 550 gone\n"},
      {"outbox remove", {"outbox", "remove", "--id", "out-3"}, "DeleteOutboxMessage",
       encoded<v1::DeleteOutboxMessageRequest>([](auto& r) { r.set_outbox_id("out-3"); }),
       [] { return std::string(); }, "Removed out-3\n"},
      {"daemon health", {"daemon", "health"}, "Health", [] { return std::string(); },
       encoded<v1::HealthResponse>([](auto& r) { r.set_status("ok"); }), "ok\n"},
      {"daemon version prints even an empty text", {"daemon", "version"}, "GetVersion",
       [] { return std::string(); }, [] { return std::string(); }, "\n"},
  };
}

// Takes the rows one after another through the whole path: script the reply, run the program,
// compare output and request. Requests are compared as bytes, so a default value that is sent
// explicitly counts as a difference.
TEST_F(DaemonBacked, EveryCommandSendsItsRequestAndPrintsItsReply) {
  for (const auto& c : command_cases()) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon;  // a fresh record per command
    // The scripted answer must be in place before the program starts, and it belongs to this row's
    // method alone.
    daemon.answer(c.method, FakeDaemon::Answer{.reply = c.reply()});
    std::vector<std::string> args = c.args;
    // ctl() would address the fixture's daemon, so the endpoint of the local one is put in front
    // here.
    args.insert(args.begin(), {"--endpoint", daemon.address()});
    auto run = testing::run_ctl(args, env());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, c.out);
    auto calls = daemon.calls();
    // ASSERT guards the index below; it ends the test, so rows after a failing one are not run.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, c.method);
    EXPECT_EQ(calls[0].request, c.request());
  }
}

// With --flush the program enqueues first and then asks for a flush, printing one line for each
// step.
TEST_F(DaemonBacked, SendFlushMakesTwoCallsOnOneConnection) {
  v1::EnqueueSendResponse queued;
  queued.set_outbox_id("out-7");
  daemon_.reply("EnqueueSend", queued);
  v1::FlushOutboxResponse flushed;
  flushed.set_attempted(2);
  flushed.set_sent(2);
  daemon_.reply("FlushOutbox", flushed);
  auto run = ctl({"send", "--account", "work", "--to", "bob@example.test", "--subject", "s", "--body", "b",
                  "--flush"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Queued out-7\nOutbox attempted=2 sent=2 failed=0\n");
  auto calls = daemon_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "EnqueueSend");
  EXPECT_EQ(calls[1].method, "FlushOutbox");
  EXPECT_EQ(calls[0].peer, calls[1].peer);  // the same client port: one connection
  // The flush is limited to the account the message was sent from, unlike a bare `outbox flush`,
  // whose request is empty.
  v1::FlushOutboxRequest flush;
  flush.set_account_id("work");
  EXPECT_EQ(calls[1].request, flush.SerializeAsString());
}

// The message is already queued when the flush fails. The id must stay on standard output while
// the status reports the failure, otherwise the user could take the message for unsent and queue
// it twice.
TEST_F(DaemonBacked, FailedFlushKeepsTheQueuedLineAndFails) {
  v1::EnqueueSendResponse queued;
  queued.set_outbox_id("out-8");
  daemon_.reply("EnqueueSend", queued);
  daemon_.fail("FlushOutbox", grpc::Status(grpc::StatusCode::INTERNAL, "Reading accounts.toml"));
  auto run = ctl({"send", "--account", "work", "--to", "bob@example.test", "--subject", "s", "--body", "b",
                  "--flush"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Queued out-8\n");
  EXPECT_EQ(run.err, "Error: status: Internal, message: \"Reading accounts.toml\", details: [], metadata: {}\n");
}

// An error from the first call ends the command. The single recorded call shows that no flush was
// attempted, although --flush was given.
TEST_F(DaemonBacked, FailedEnqueuePrintsNothingAndDoesNotFlush) {
  daemon_.fail("EnqueueSend", grpc::Status(grpc::StatusCode::INTERNAL, "At least one recipient is required"));
  auto run = ctl({"send", "--account", "work", "--subject", "s", "--body", "b", "--flush"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Error: status: Internal, message: \"At least one recipient is required\", details: [], metadata: {}\n");
  EXPECT_EQ(daemon_.calls().size(), 1u);
}

// The daemon's status reaches the report whole: code name, escaped message, details bytes
// and the metadata that came with it.
TEST_F(DaemonBacked, StatusPassesThroughIntoTheReport) {
  // The details are two raw bytes with an explicit length and are reported as numbers: 01 ff
  // becomes [1, 255]. The quotes in the trailer's value come out escaped, so they cannot end the
  // quoted text early.
  daemon_.answer("ListMailboxes", FakeDaemon::Answer{
                                      .status = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                                             "account_id is required", std::string("\x01\xff", 2)),
                                      .trailers = {{"x-hint", "see \"logs\""}}});
  auto run = ctl({"mailboxes", "--account", ""});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Error: status: InvalidArgument, message: \"account_id is required\", details: [1, 255], "
            "metadata: {\"x-hint\": \"see \\\"logs\\\"\"}\n");
  EXPECT_EQ(only_request("ListMailboxes"), "");  // the empty account travels as sent
}

TEST_F(DaemonBacked, StatusMessageCannotForgeLines) {
  daemon_.fail("Sync", grpc::Status(grpc::StatusCode::INTERNAL, "IMAP said\nError: fake\x1b[2J"));
  auto run = ctl({"sync"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error: status: Internal, message: \"IMAP said\\nError: fake\\u{1b}[2J\", details: [], metadata: {}\n");
}

// A reply printed to a full disk is a failure, for a table and for a raw message alike.
TEST_F(DaemonBacked, OutputToAFullDiskFails) {
  v1::ListMessagesResponse listing;
  *listing.add_messages() = summary("11", "Ann", "Hello", 0, false, true, false);
  daemon_.reply("ListMessages", listing);
  v1::GetMessageResponse message;
  *message.mutable_summary() = summary("11", "Ann", "Hello", 0, false, true, false);
  // Large on purpose: a short table may sit in a buffer until the final flush, whereas this much
  // output can fail in the middle of writing. Both have to end in the same report.
  message.set_raw(std::string(200000, 'x'));
  daemon_.reply("GetMessage", message);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"messages", "--account", "work"},
                                                std::vector<std::string>{"show", "--account", "work", "--hash", "11",
                                                                         "--raw"}}) {
    // ctl() has no parameter for where the output goes, so the endpoint is added by hand and
    // run_ctl called directly.
    std::vector<std::string> with_endpoint = args;
    with_endpoint.insert(with_endpoint.begin(), {"--endpoint", daemon_.address()});
    // On Linux, writes to /dev/full fail with `No space left on device`, which stands in for a
    // full disk.
    auto run = testing::run_ctl(with_endpoint, env(), "/dev/full");
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_EQ(run.err, "Error: Writing standard output: No space left on device\n") << args[0];
  }
}

// The call itself succeeds, but the reply has no operation in it. The client must check for that
// and not print `Requeued` with an empty id.
TEST_F(DaemonBacked, RetryWithoutAnOperationFails) {
  daemon_.reply("RetryPendingOperation", v1::RetryPendingOperationResponse());
  auto run = ctl({"retry-operation", "--id", "op-1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: Daemon returned no operation\n");
}

// A reply past gRPC's default limit of 4 MiB is read whole: `show --raw` is how a user
// takes a large attachment out.
TEST_F(DaemonBacked, RepliesPastFourMebibytesAreRead) {
  constexpr size_t kDefaultLimit = 4 * 1024 * 1024;
  v1::GetMessageResponse reply;
  // 1024 bytes past the limit of 4194304. The ASSERT below confirms that the encoded message
  // really exceeds it, without which the test would pass for the wrong reason.
  reply.set_raw(std::string(kDefaultLimit + 1024, 'x'));
  ASSERT_GT(reply.ByteSizeLong(), kDefaultLimit);
  daemon_.reply("GetMessage", reply);
  auto run = ctl({"show", "--account", "work", "--hash", "11", "--raw"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Compares sizes, so a mismatch prints two numbers and not megabytes of text.
  EXPECT_EQ(run.out.size(), kDefaultLimit + 1024);
}

// The fake daemon answers with bytes that are no whole ListAccountsResponse: the report
// says so, and the library's own log line never reaches standard error raw.
TEST_F(DaemonBacked, UndecodableRepliesAreReportedAsDecodingFailures) {
  struct Case {
    std::string name;
    std::string reply;
    std::string report;
  };
  // accounts { id: "ok" }, then an account whose id is not UTF-8, or whose length runs
  // past the end of the reply.
  const Case cases[] = {
      {"invalid UTF-8", std::string("\x0a\x04\x0a\x02ok\x0a\x03\x0a\x01\xff", 11),
       "Error: status: Internal, message: \"failed to decode Protobuf message: Account.id: invalid string value: "
       "data is not UTF-8 encoded\", details: [], metadata: {}\n"},
      {"truncated", std::string("\x0a\x04\x0a\x02ok\x0a\x09\x0a\x01x", 11),
       "Error: status: Internal, message: \"failed to decode Protobuf message: invalid wire format\", details: [], "
       "metadata: {}\n"},
  };
  // Both replies begin with a complete account `ok`, yet the output must be empty: a table of the
  // part that could be read would hide the failure. In the second reply the last account announces
  // 9 bytes and 3 follow.
  for (const auto& c : cases) {
    daemon_.reply_bytes("ListAccounts", c.reply);
    auto run = ctl({"accounts"});
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, c.report) << c.name;
  }
}

// The fake daemon ends the call with OK but sends no message. That differs from an empty reply,
// which is a message of zero bytes and prints an empty table.
TEST_F(DaemonBacked, AnOkAnswerWithoutAReplyIsAnError) {
  daemon_.fail("ListAccounts", grpc::Status::OK);
  auto run = ctl({"accounts"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: status: Internal, message: \"Missing response message.\", details: [], metadata: {}\n");
}

// No answer is scripted for ListAccounts, so the fake daemon responds as a server without that
// method would, with Unimplemented and an empty message.
TEST_F(DaemonBacked, UnknownMethodOfAnOlderDaemonIsReported) {
  auto run = ctl({"accounts"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: status: Unimplemented, message: \"\", details: [], metadata: {}\n");
}

// Connection failures: nothing is sent, nothing printed, the report names the endpoint.
struct ConnectCase {
  const char* endpoint;
  const char* report_start;
};

// Has no fake daemon, since these endpoints must fail before a request could be answered.
class ConnectFailure : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectFailure, FailsAtOnceWithTheEndpoint) {
  testing::TempHome home;
  auto run = testing::run_ctl({"--endpoint", GetParam().endpoint, "accounts"}, home.env());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with(GetParam().report_start)) << run.err;
  // Exactly one line break means that the report is a single line and that no log output of the
  // library is mixed into it.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

// The first row fails when connecting, the others because of the endpoint's text: an unsupported
// scheme, a space in the host, a port above 65535, no host, and a user name before the host.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, ConnectFailure,
    ::testing::Values(
        // Port 1 on loopback: nothing listens there, the connection is refused.
        ConnectCase{"127.0.0.1:1", "Error: Connecting to http://127.0.0.1:1: "},
        ConnectCase{"https://127.0.0.1:1",
                    "Error: Connecting to https://127.0.0.1:1: https endpoints are not supported"},
        ConnectCase{"127.0.0.1 :1", "Error: Connecting to http://127.0.0.1 :1: invalid URI: invalid URI character"},
        ConnectCase{"127.0.0.1:99999", "Error: Connecting to http://127.0.0.1:99999: invalid URI: invalid port"},
        ConnectCase{"http://:4477", "Error: Connecting to http://:4477: invalid URI: the host is missing"},
        ConnectCase{"http://u@127.0.0.1:1",
                    "Error: Connecting to http://u@127.0.0.1:1: invalid URI: user information is not allowed"}));

// Complements the first ConnectFailure row, which stops at the endpoint: the system's own reason
// has to be somewhere in the report.
TEST(ConnectRefused, NamesTheOperatingSystemReason) {
  testing::TempHome home;
  auto run = testing::run_ctl({"--endpoint", "127.0.0.1:1", "daemon", "health"}, home.env());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Connection refused"), std::string::npos) << run.err;
}

// Without an endpoint the listen address of accounts.toml is the daemon's address.
TEST_F(DaemonBacked, WithoutEndpointUsesTheAccountsFile) {
  std::filesystem::create_directories(home_.accounts_file().parent_path());
  testing::write_file(home_.accounts_file(), "[daemon]\nlisten_addr = \"" + daemon_.address() + "\"\n");
  v1::HealthResponse health;
  health.set_status("ok");
  daemon_.reply("Health", health);
  // Calls run_ctl directly, because ctl() would add --endpoint and the file would not be
  // consulted.
  auto run = testing::run_ctl({"daemon", "health"}, env());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "ok\n");
}

// WRENBOXD_ENDPOINT stands in for the option, and the option wins over it; either makes
// a broken accounts file irrelevant.
TEST_F(DaemonBacked, EndpointVariableAndOptionBeatTheAccountsFile) {
  std::filesystem::create_directories(home_.accounts_file().parent_path());
  // The section header is not closed, so a command that needed this file would fail to parse it.
  // Success below shows that the address came from elsewhere.
  testing::write_file(home_.accounts_file(), "[daemon");
  v1::HealthResponse health;
  health.set_status("ok");
  daemon_.reply("Health", health);
  auto with_variable = env();
  with_variable["WRENBOXD_ENDPOINT"] = daemon_.address();
  auto run = testing::run_ctl({"daemon", "health"}, with_variable);
  EXPECT_EQ(run.out, "ok\n") << run.err;
  // Now the variable names a port where the connection is refused, so `ok` can only come from the
  // option.
  with_variable["WRENBOXD_ENDPOINT"] = "127.0.0.1:1";
  run = testing::run_ctl({"--endpoint", "http://" + daemon_.address(), "daemon", "health"}, with_variable);
  EXPECT_EQ(run.out, "ok\n") << run.err;
  // Both runs must have reached this daemon, one through the variable and one through the option.
  EXPECT_EQ(daemon_.calls().size(), 2u);
}

}  // namespace
}  // namespace wrenboxctl
