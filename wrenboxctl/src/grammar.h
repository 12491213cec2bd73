#pragma once

#include <optional>
#include <string_view>
#include <vector>

// The declared command tree of wrenboxctl: every command word, about text and option with
// its value kind. The command-line parser is built from this table, and the records are
// filled from it, so the two cannot drift apart.

namespace wrenboxctl::grammar {

enum class ValueKind {
  text,        // one word of valid UTF-8, kept as typed
  u16,         // decimal 0..65535
  u32,         // decimal 0..4294967295
  u64,         // decimal 0..18446744073709551615
  true_false,  // exactly "true" or "false"
  flag,        // no value
};

struct OptionSpec {
  std::string_view name;        // long name without the leading "--"
  std::string_view value_name;  // upper case, shown as "--name <VALUE_NAME>"
  ValueKind kind = ValueKind::text;
  bool required = false;
  std::optional<std::string_view> default_value;  // checked like a typed value
  bool repeatable = false;                        // only `send --to`
  bool secret = false;  // a password or the command that prints one: never echoed in errors

  // The argument id the records are filled from: the long name with "-" as "_".
  std::string id() const;
  // "--name <VALUE_NAME>", or "--name" for a flag.
  std::string display() const;
};

// A command with children requires exactly one of them.
struct CommandSpec {
  std::string_view name;
  std::string_view about;  // empty: none
  std::vector<OptionSpec> options;
  std::vector<CommandSpec> children;

  bool is_group() const { return !children.empty(); }
  const CommandSpec* child(std::string_view word) const;
};

inline constexpr std::string_view kEndpointVariable = "WRENBOXD_ENDPOINT";

// The root command `wrenboxctl` with the whole tree. Immutable; built on first use.
const CommandSpec& command_tree();

// The option sets shared by several commands.
std::vector<OptionSpec> account_args();
std::vector<OptionSpec> copy_move_args();

}  // namespace wrenboxctl::grammar
