#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The typed form of one wrenboxctl command line. Records are plain values: built once by
// Cli::parse, owned by whoever holds them, never shared between threads.

namespace wrenboxctl {

struct AccountArgs {
  std::string account;
  bool operator==(const AccountArgs&) const = default;
};

struct AddAccountArgs {
  std::string id;
  std::string identity;
  std::string server;
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> password_env;
  std::optional<std::string> password_command;
  std::optional<std::string> display_name;
  uint16_t imap_port = 993;
  uint16_t smtp_port = 465;
  bool operator==(const AddAccountArgs&) const = default;
};

struct SetDaemonArgs {
  std::optional<std::string> listen_addr;
  std::optional<uint64_t> sync_interval_secs;
  bool operator==(const SetDaemonArgs&) const = default;
};

struct SyncArgs {
  std::optional<std::string> account;
  std::optional<std::string> mailbox;
  bool all = false;
  bool operator==(const SyncArgs&) const = default;
};

struct MessagesArgs {
  std::string account;
  std::optional<std::string> mailbox;
  uint32_t limit = 50;
  uint32_t offset = 0;
  std::optional<std::string> query;
  bool operator==(const MessagesArgs&) const = default;
};

struct InboxArgs {
  std::string account;
  uint32_t limit = 50;
  std::optional<std::string> query;
  bool operator==(const InboxArgs&) const = default;
};

struct ShowArgs {
  std::string account;
  std::string hash;
  bool raw = false;
  bool operator==(const ShowArgs&) const = default;
};

struct FlagsArgs {
  std::string account;
  std::string mailbox_hash;
  std::string hash;
  std::optional<bool> seen;
  std::optional<bool> flagged;
  bool operator==(const FlagsArgs&) const = default;
};

struct CopyMoveArgs {
  std::string account;
  std::string source_mailbox_hash;
  std::string destination;
  std::string hash;
  bool operator==(const CopyMoveArgs&) const = default;
};

struct DeleteArgs {
  std::string account;
  std::string mailbox_hash;
  std::string hash;
  bool operator==(const DeleteArgs&) const = default;
};

struct OperationsArgs {
  std::optional<std::string> account;
  bool include_finished = false;
  uint32_t limit = 100;
  bool operator==(const OperationsArgs&) const = default;
};

struct RetryOperationArgs {
  std::string id;
  bool operator==(const RetryOperationArgs&) const = default;
};

struct SendArgs {
  std::string account;
  std::optional<std::string> from;
  std::vector<std::string> to;  // command-line order
  std::string subject;
  std::string body;
  bool flush = false;
  bool operator==(const SendArgs&) const = default;
};

// The children of `config`.
struct ConfigCommands {
  struct Print {
    bool operator==(const Print&) const = default;
  };
  struct AddAccount {
    AddAccountArgs args;
    bool operator==(const AddAccount&) const = default;
  };
  struct RemoveAccount {
    AccountArgs args;
    bool operator==(const RemoveAccount&) const = default;
  };
  struct SetDaemon {
    SetDaemonArgs args;
    bool operator==(const SetDaemon&) const = default;
  };
  std::variant<Print, AddAccount, RemoveAccount, SetDaemon> value;
  bool operator==(const ConfigCommands&) const = default;
};

// The children of `daemon`.
struct DaemonCommands {
  struct Health {
    bool operator==(const Health&) const = default;
  };
  struct Version {
    bool operator==(const Version&) const = default;
  };
  struct InstallService {
    bool start = false;
    bool operator==(const InstallService&) const = default;
  };
  struct UninstallService {
    bool no_stop = false;
    bool operator==(const UninstallService&) const = default;
  };
  struct Start {
    bool operator==(const Start&) const = default;
  };
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  struct Restart {
    bool operator==(const Restart&) const = default;
  };
  struct ServiceStatus {
    bool operator==(const ServiceStatus&) const = default;
  };
  std::variant<Health, Version, InstallService, UninstallService, Start, Stop, Restart, ServiceStatus> value;
  bool operator==(const DaemonCommands&) const = default;
};

// The children of `outbox`.
struct OutboxCommands {
  struct List {
    std::optional<std::string> account;
    bool include_sent = false;
    uint32_t limit = 50;
    bool operator==(const List&) const = default;
  };
  struct Flush {
    std::optional<std::string> account;
    bool operator==(const Flush&) const = default;
  };
  struct Remove {
    std::string id;
    bool operator==(const Remove&) const = default;
  };
  std::variant<List, Flush, Remove> value;
  bool operator==(const OutboxCommands&) const = default;
};

// One variant per top-level command, in the order the dispatcher matches them.
struct Commands {
  struct Config {
    ConfigCommands command;
    bool operator==(const Config&) const = default;
  };
  struct Daemon {
    DaemonCommands command;
    bool operator==(const Daemon&) const = default;
  };
  struct Accounts {
    bool operator==(const Accounts&) const = default;
  };
  struct Sync {
    SyncArgs args;
    bool operator==(const Sync&) const = default;
  };
  struct Mailboxes {
    AccountArgs args;
    bool operator==(const Mailboxes&) const = default;
  };
  struct Messages {
    MessagesArgs args;
    bool operator==(const Messages&) const = default;
  };
  struct Inbox {
    InboxArgs args;
    bool operator==(const Inbox&) const = default;
  };
  struct Show {
    ShowArgs args;
    bool operator==(const Show&) const = default;
  };
  struct Flags {
    FlagsArgs args;
    bool operator==(const Flags&) const = default;
  };
  struct Copy {
    CopyMoveArgs args;
    bool operator==(const Copy&) const = default;
  };
  struct Move {
    CopyMoveArgs args;
    bool operator==(const Move&) const = default;
  };
  struct Delete {
    DeleteArgs args;
    bool operator==(const Delete&) const = default;
  };
  struct Operations {
    OperationsArgs args;
    bool operator==(const Operations&) const = default;
  };
  struct RetryOperation {
    RetryOperationArgs args;
    bool operator==(const RetryOperation&) const = default;
  };
  struct Send {
    SendArgs args;
    bool operator==(const Send&) const = default;
  };
  struct Outbox {
    OutboxCommands command;
    bool operator==(const Outbox&) const = default;
  };
  std::variant<Config, Daemon, Accounts, Sync, Mailboxes, Messages, Inbox, Show, Flags, Copy, Move, Delete,
               Operations, RetryOperation, Send, Outbox>
      value;
  bool operator==(const Commands&) const = default;
};

// How a command line ended without producing records: a help request (status 0, text
// for standard output) or a usage error (status 2, text for standard error).
struct ParseExit {
  int status = 0;
  std::string standard_output;
  std::string standard_error;
};

// The whole parsed command line.
struct Cli {
  std::optional<std::string> endpoint;  // --endpoint, else WRENBOXD_ENDPOINT
  Commands command;
  bool operator==(const Cli&) const = default;

  // Parses the process's command line. Returns only with a valid record: help requests
  // and usage errors write the parser's text and end the process (0 and 2).
  static Cli parse(int argc, char** argv);
};

// The parse itself, without touching the process: `args` starts with the program name,
// `endpoint_variable` is the value of WRENBOXD_ENDPOINT as it was when the grammar was
// built (absent when unset).
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args,
                                                const std::optional<std::string>& endpoint_variable);

}  // namespace wrenboxctl
