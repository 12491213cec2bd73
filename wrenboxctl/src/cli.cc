#include "cli.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <set>

#include "entry.h"
#include "grammar.h"
#include "table.h"
#include "wrenbox_core/text.h"

namespace wrenboxctl {
namespace {

using grammar::CommandSpec;
using grammar::OptionSpec;
using grammar::ValueKind;

constexpr std::string_view kHelpWord = "help";
constexpr std::string_view kMissingCommand = "a subcommand is required but one was not provided";

// A command line that cannot become records. Thrown only inside this file, from the
// record builders, and turned into a usage error at the top of the parse.
struct RecordError {
  std::string message;
};

// The checked values of one command level, by argument id. Builders take each value out
// exactly once.
class ParsedArgs {
 public:
  void set(std::string id, std::vector<std::string> values) { values_[std::move(id)] = std::move(values); }

  std::optional<std::string> take_optional_text(const std::string& id) {
    auto it = values_.find(id);
    if (it == values_.end() || it->second.empty()) return std::nullopt;
    std::string value = std::move(it->second.front());
    values_.erase(it);
    return value;
  }
  std::string take_text(const std::string& id) {
    auto value = take_optional_text(id);
    if (!value) throw RecordError{"the following required argument was not provided: " + id};
    return std::move(*value);
  }
  std::vector<std::string> take_texts(const std::string& id) {
    auto it = values_.find(id);
    if (it == values_.end()) return {};
    std::vector<std::string> values = std::move(it->second);
    values_.erase(it);
    return values;
  }
  template <typename Number>
  Number take_number(const std::string& id) {
    std::string text = take_text(id);
    Number value{};
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
  }
  std::optional<uint64_t> take_optional_u64(const std::string& id) {
    if (!values_.contains(id)) return std::nullopt;
    return take_number<uint64_t>(id);
  }
  std::optional<bool> take_optional_bool(const std::string& id) {
    auto text = take_optional_text(id);
    if (!text) return std::nullopt;
    return *text == "true";
  }
  bool take_flag(const std::string& id) { return take_optional_text(id).has_value(); }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Why a value is not of its kind, or nothing when it is.
std::optional<std::string> value_problem(ValueKind kind, const std::string& value) {
  auto decimal = [&](uint64_t max) -> std::optional<std::string> {
    if (value.empty()) return "cannot parse integer from empty string";
    for (char c : value) {
      if (c < '0' || c > '9') return "invalid digit found in string";
    }
    uint64_t number = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error == std::errc::result_out_of_range || number > max) {
      return value + " is not in 0..=" + std::to_string(max);
    }
    return std::nullopt;
  };
  switch (kind) {
    case ValueKind::text:
    case ValueKind::flag:
      if (!wrenbox_core::is_valid_utf8(value)) return "invalid UTF-8 was detected in the value";
      return std::nullopt;
    case ValueKind::u16: return decimal(std::numeric_limits<uint16_t>::max());
    case ValueKind::u32: return decimal(std::numeric_limits<uint32_t>::max());
    case ValueKind::u64: return decimal(std::numeric_limits<uint64_t>::max());
    case ValueKind::true_false:
      if (value == "true" || value == "false") return std::nullopt;
      return "possible values: true, false";
  }
  return std::nullopt;
}

// Help layout: value names in angle brackets, defaults and the environment variable in
// brackets after them, required options in the usage line.
class HelpFormatter : public CLI::Formatter {
 public:
  void mark_required(const CLI::Option* option, std::string display) { required_[option] = std::move(display); }

  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = "Usage: " + name + " [OPTIONS]";
    for (const CLI::Option* option : app->get_options()) {
      auto it = required_.find(option);
      if (it != required_.end()) usage += " " + it->second;
    }
    if (!app->get_subcommands({}).empty()) usage += " <COMMAND>";
    return usage + "\n";
  }

 private:
  std::map<const CLI::Option*, std::string> required_;
};

// One command of the tree with its parser object and its options.
struct Level {
  const CommandSpec* spec = nullptr;
  CLI::App* app = nullptr;
  std::string path;  // "wrenboxctl config add-account"
  std::vector<std::pair<const OptionSpec*, CLI::Option*>> options;
};

// Builds the parser for the whole tree, runs it once and turns the result into records.
// Single use, single thread.
class CommandLineParser {
 public:
  explicit CommandLineParser(std::optional<std::string> endpoint_variable)
      : endpoint_variable_(std::move(endpoint_variable)), formatter_(std::make_shared<HelpFormatter>()) {
    formatter_->column_width(40);
    root_.formatter(formatter_);
    add_level(grammar::command_tree(), &root_, "wrenboxctl");
  }

  std::variant<Cli, ParseExit> parse(const std::vector<std::string>& args) {
    std::vector<std::string> words = split_option_values(args);
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    if (!reversed.empty()) reversed.pop_back();  // the program name
    try {
      root_.parse(reversed);
    } catch (const CLI::CallForHelp&) {
      return help_exit(nearest_level(deepest_selected()));
    } catch (const CLI::ParseError& error) {
      return usage_error(nearest_level(deepest_selected()), error.what());
    }
    CLI::App* deepest_app = deepest_selected();
    if (!by_app_.contains(deepest_app)) return help_word(nearest_level(deepest_app), *deepest_app);
    const Level& deepest = level_of(deepest_app);
    if (deepest.spec->is_group()) return missing_command(deepest);
    if (auto problem = flag_value_problem(args)) return usage_error(deepest, *problem);
    try {
      return build(deepest);
    } catch (const RecordError& error) {
      return usage_error(level_of(&root_), error.message);
    }
  }

 private:
  void add_level(const CommandSpec& spec, CLI::App* app, std::string path) {
    Level& level = levels_.emplace_back();
    level.spec = &spec;
    level.app = app;
    level.path = path;
    by_app_[app] = &level;
    by_spec_[&spec] = &level;
    for (const OptionSpec& option : spec.options) level.options.emplace_back(&option, add_option(*app, option));
    if (!spec.is_group()) return;
    app->require_subcommand(0, 1);
    for (const CommandSpec& child : spec.children) {
      CLI::App* child_app = app->add_subcommand(std::string(child.name), std::string(child.about));
      add_level(child, child_app, path + " " + std::string(child.name));
    }
    // The `help` word is no command of the tree: it has no Level, and the words after it
    // name the command whose help is wanted.
    app->add_subcommand(std::string(kHelpWord), "Print this message or the help of the given subcommand(s)")
        ->allow_extras();
  }

  CLI::Option* add_option(CLI::App& app, const OptionSpec& spec) {
    std::string name = "--" + std::string(spec.name);
    CLI::Option* option = spec.kind == ValueKind::flag ? app.add_flag(name) : app.add_option(name);
    // Every occurrence is kept so repeats can be refused (or collected, for --to) here
    // rather than by the parser's own policies.
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    if (spec.kind != ValueKind::flag) {
      option->expected(1);
      option->type_name("<" + std::string(spec.value_name) + ">");
      option->option_text("<" + std::string(spec.value_name) + ">");
    }
    std::string description;
    if (spec.default_value) description = "[default: " + std::string(*spec.default_value) + "]";
    if (spec.name == "endpoint") {
      description = "[env: " + std::string(grammar::kEndpointVariable) + "=" +
                    wrenbox_core::to_valid_utf8(endpoint_variable_.value_or("")) + "]";
    }
    option->description(description);
    if (spec.required) formatter_->mark_required(option, spec.display());
    return option;
  }

  Level& level_of(const CLI::App* app) { return *by_app_.at(app); }

  CLI::App* deepest_selected() {
    CLI::App* app = &root_;
    while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
    return app;
  }

  // The command itself, or for the `help` word the group it belongs to.
  Level& nearest_level(CLI::App* app) {
    auto it = by_app_.find(app);
    return it != by_app_.end() ? *it->second : level_of(app->get_parent());
  }

  std::string help_text(const Level& level) const {
    return formatter_->make_help(level.app, level.path, CLI::AppFormatMode::Normal);
  }

  ParseExit help_exit(const Level& level) const { return {.status = 0, .standard_output = help_text(level), .standard_error = ""}; }

  ParseExit usage_error(const Level& level, const std::string& message) const {
    std::string text = "error: " + message + "\n\n" + formatter_->make_usage(level.app, level.path) +
                       "\nFor more information, try '--help'.\n";
    return {.status = 2, .standard_output = "", .standard_error = text};
  }

  // `help` followed by command words: the help of the command they name.
  ParseExit help_word(const Level& group, const CLI::App& help_app) {
    const Level* target = &group;
    for (const std::string& word : help_app.remaining()) {
      const CommandSpec* child = target->spec->child(word);
      if (child == nullptr) return usage_error(*target, "unrecognized subcommand '" + wrenbox_core::to_valid_utf8(word) + "'");
      target = by_spec_.at(child);
    }
    return help_exit(*target);
  }

  // A group without its child word: its help when nothing else was given at that level,
  // else the missing-command message; both on standard error with status 2.
  ParseExit missing_command(const Level& level) const {
    bool has_value = false;
    for (const auto& [spec, option] : level.options) has_value |= option->count() > 0;
    if (level.app == &root_ && endpoint_variable_) has_value = true;
    if (!has_value) return {.status = 2, .standard_output = "", .standard_error = help_text(level)};
    return usage_error(level, std::string(kMissingCommand));
  }

  // Walks the words the way the parser reads them: an option that takes a value consumes
  // the next word whatever it looks like, unless its value follows "=". Calls
  // `on_option(index, name, value after "=" or nothing)` for every word in option position.
  template <typename OnOption>
  static void scan_option_words(const std::vector<std::string>& args, OnOption on_option) {
    std::set<std::string_view> flags, valued;
    collect_option_names(grammar::command_tree(), flags, valued);
    bool next_is_value = false;
    for (size_t i = 1; i < args.size(); ++i) {
      std::string_view word = args[i];
      if (next_is_value) {
        next_is_value = false;
        continue;
      }
      if (word == "--") break;
      if (!word.starts_with("--")) continue;
      word.remove_prefix(2);
      size_t equals = word.find('=');
      std::string_view name = word.substr(0, equals);
      if (equals == std::string_view::npos) {
        next_is_value = valued.contains(name);
        on_option(i, name, std::optional<std::string_view>(), flags.contains(name));
      } else {
        on_option(i, name, std::optional<std::string_view>(word.substr(equals + 1)), flags.contains(name));
      }
    }
  }

  // The parser reads "--name=" as "--name" without a value and then takes the next word;
  // an empty text is a value like any other, so "--name=value" is handed over as two words.
  static std::vector<std::string> split_option_values(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    size_t copied = 0;
    scan_option_words(args, [&](size_t index, std::string_view name, std::optional<std::string_view> value, bool is_flag) {
      if (!value || is_flag) return;
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(copied), args.begin() + static_cast<std::ptrdiff_t>(index));
      words.push_back("--" + std::string(name));
      words.emplace_back(*value);
      copied = index + 1;
    });
    words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(copied), args.end());
    return words;
  }

  // The parser lets a flag take "=value" when the value matches its default; a flag takes
  // no value at all.
  static std::optional<std::string> flag_value_problem(const std::vector<std::string>& args) {
    std::optional<std::string> problem;
    scan_option_words(args, [&](size_t, std::string_view name, std::optional<std::string_view> value, bool is_flag) {
      if (problem || !value || !is_flag) return;
      problem = "unexpected value '" + wrenbox_core::to_valid_utf8(*value) + "' for '--" + std::string(name) +
                "' found; no more were expected";
    });
    return problem;
  }

  static void collect_option_names(const CommandSpec& spec, std::set<std::string_view>& flags,
                                   std::set<std::string_view>& valued) {
    for (const auto& option : spec.options) (option.kind == ValueKind::flag ? flags : valued).insert(option.name);
    for (const auto& child : spec.children) collect_option_names(child, flags, valued);
  }

  // Checks counts, kinds and required options of one level and fills in defaults.
  ParsedArgs check_level(const Level& level) const {
    ParsedArgs parsed;
    std::vector<std::string> missing;
    for (const auto& [spec, option] : level.options) {
      std::vector<std::string> values = option->results();
      if (spec->kind == ValueKind::flag) values.assign(option->count(), "true");
      if (values.size() > 1 && !spec->repeatable) {
        throw RecordError{"the argument '" + spec->display() + "' cannot be used multiple times"};
      }
      if (values.empty() && spec->default_value) values.emplace_back(*spec->default_value);
      if (values.empty() && spec->required) missing.push_back(spec->display());
      for (const auto& value : values) {
        if (auto problem = value_problem(spec->kind, value)) {
          std::string shown = spec->secret ? "" : "'" + wrenbox_core::to_valid_utf8(value) + "' ";
          throw RecordError{"invalid value " + shown + "for '" + spec->display() + "': " + *problem};
        }
      }
      if (!values.empty()) parsed.set(spec->id(), std::move(values));
    }
    if (!missing.empty()) {
      std::string message = "the following required arguments were not provided:";
      for (const auto& name : missing) message += "\n  " + name;
      throw RecordError{message};
    }
    return parsed;
  }

  std::variant<Cli, ParseExit> build(const Level& leaf) {
    Cli cli;
    try {
      ParsedArgs root = check_level(level_of(&root_));
      cli.endpoint = root.take_optional_text("endpoint");
      if (!cli.endpoint && endpoint_variable_) {
        if (!wrenbox_core::is_valid_utf8(*endpoint_variable_)) {
          return usage_error(level_of(&root_), "invalid UTF-8 was detected in " + std::string(grammar::kEndpointVariable));
        }
        cli.endpoint = endpoint_variable_;
      }
    } catch (const RecordError& error) {
      return usage_error(level_of(&root_), error.message);
    }
    try {
      ParsedArgs args = check_level(leaf);
      cli.command = build_commands(command_words(leaf), args);
    } catch (const RecordError& error) {
      return usage_error(leaf, error.message);
    }
    return cli;
  }

  std::vector<std::string> command_words(const Level& leaf) const {
    std::vector<std::string> words;
    for (const CLI::App* app = leaf.app; app != &root_; app = app->get_parent()) words.insert(words.begin(), app->get_name());
    return words;
  }

  static Commands build_commands(const std::vector<std::string>& words, ParsedArgs& args);

  std::optional<std::string> endpoint_variable_;
  std::shared_ptr<HelpFormatter> formatter_;
  CLI::App root_{"", "wrenboxctl"};
  std::deque<Level> levels_;
  std::map<const CLI::App*, Level*> by_app_;
  std::map<const CommandSpec*, Level*> by_spec_;
};

[[noreturn]] void invalid_subcommand(const std::string& word) {
  throw RecordError{"the subcommand '" + word + "' wasn't recognized"};
}

ConfigCommands build_config(const std::string& word, ParsedArgs& args) {
  if (word == "print") return {ConfigCommands::Print{}};
  if (word == "add-account") {
    AddAccountArgs a;
    a.id = args.take_text("id");
    a.identity = args.take_text("identity");
    a.server = args.take_text("server");
    a.username = args.take_text("username");
    a.password = args.take_optional_text("password");
    a.password_env = args.take_optional_text("password_env");
    a.password_command = args.take_optional_text("password_command");
    a.display_name = args.take_optional_text("display_name");
    a.imap_port = args.take_number<uint16_t>("imap_port");
    a.smtp_port = args.take_number<uint16_t>("smtp_port");
    return {ConfigCommands::AddAccount{std::move(a)}};
  }
  if (word == "remove-account") return {ConfigCommands::RemoveAccount{{args.take_text("account")}}};
  if (word == "set-daemon") {
    SetDaemonArgs a;
    a.listen_addr = args.take_optional_text("listen_addr");
    a.sync_interval_secs = args.take_optional_u64("sync_interval_secs");
    return {ConfigCommands::SetDaemon{std::move(a)}};
  }
  invalid_subcommand(word);
}

DaemonCommands build_daemon(const std::string& word, ParsedArgs& args) {
  if (word == "health") return {DaemonCommands::Health{}};
  if (word == "version") return {DaemonCommands::Version{}};
  if (word == "install-service") return {DaemonCommands::InstallService{args.take_flag("start")}};
  if (word == "uninstall-service") return {DaemonCommands::UninstallService{args.take_flag("no_stop")}};
  if (word == "start") return {DaemonCommands::Start{}};
  if (word == "stop") return {DaemonCommands::Stop{}};
  if (word == "restart") return {DaemonCommands::Restart{}};
  if (word == "service-status") return {DaemonCommands::ServiceStatus{}};
  invalid_subcommand(word);
}

OutboxCommands build_outbox(const std::string& word, ParsedArgs& args) {
  if (word == "list") {
    OutboxCommands::List list;
    list.account = args.take_optional_text("account");
    list.include_sent = args.take_flag("include_sent");
    list.limit = args.take_number<uint32_t>("limit");
    return {std::move(list)};
  }
  if (word == "flush") return {OutboxCommands::Flush{args.take_optional_text("account")}};
  if (word == "remove") return {OutboxCommands::Remove{args.take_text("id")}};
  invalid_subcommand(word);
}

CopyMoveArgs build_copy_move(ParsedArgs& args) {
  CopyMoveArgs a;
  a.account = args.take_text("account");
  a.source_mailbox_hash = args.take_text("source_mailbox_hash");
  a.destination = args.take_text("destination");
  a.hash = args.take_text("hash");
  return a;
}

Commands build_top_level(const std::string& word, ParsedArgs& args) {
  if (word == "accounts") return {Commands::Accounts{}};
  if (word == "sync") {
    SyncArgs a;
    a.account = args.take_optional_text("account");
    a.mailbox = args.take_optional_text("mailbox");
    a.all = args.take_flag("all");
    return {Commands::Sync{std::move(a)}};
  }
  if (word == "mailboxes") return {Commands::Mailboxes{{args.take_text("account")}}};
  if (word == "messages") {
    MessagesArgs a;
    a.account = args.take_text("account");
    a.mailbox = args.take_optional_text("mailbox");
    a.limit = args.take_number<uint32_t>("limit");
    a.offset = args.take_number<uint32_t>("offset");
    a.query = args.take_optional_text("query");
    return {Commands::Messages{std::move(a)}};
  }
  if (word == "inbox") {
    InboxArgs a;
    a.account = args.take_text("account");
    a.limit = args.take_number<uint32_t>("limit");
    a.query = args.take_optional_text("query");
    return {Commands::Inbox{std::move(a)}};
  }
  if (word == "show") {
    ShowArgs a;
    a.account = args.take_text("account");
    a.hash = args.take_text("hash");
    a.raw = args.take_flag("raw");
    return {Commands::Show{std::move(a)}};
  }
  if (word == "flags") {
    FlagsArgs a;
    a.account = args.take_text("account");
    a.mailbox_hash = args.take_text("mailbox_hash");
    a.hash = args.take_text("hash");
    a.seen = args.take_optional_bool("seen");
    a.flagged = args.take_optional_bool("flagged");
    return {Commands::Flags{std::move(a)}};
  }
  if (word == "copy") return {Commands::Copy{build_copy_move(args)}};
  if (word == "move") return {Commands::Move{build_copy_move(args)}};
  if (word == "delete") {
    DeleteArgs a;
    a.account = args.take_text("account");
    a.mailbox_hash = args.take_text("mailbox_hash");
    a.hash = args.take_text("hash");
    return {Commands::Delete{std::move(a)}};
  }
  if (word == "operations") {
    OperationsArgs a;
    a.account = args.take_optional_text("account");
    a.include_finished = args.take_flag("include_finished");
    a.limit = args.take_number<uint32_t>("limit");
    return {Commands::Operations{std::move(a)}};
  }
  if (word == "retry-operation") return {Commands::RetryOperation{{args.take_text("id")}}};
  if (word == "send") {
    SendArgs a;
    a.account = args.take_text("account");
    a.from = args.take_optional_text("from");
    a.to = args.take_texts("to");
    a.subject = args.take_text("subject");
    a.body = args.take_text("body");
    a.flush = args.take_flag("flush");
    return {Commands::Send{std::move(a)}};
  }
  invalid_subcommand(word);
}

Commands CommandLineParser::build_commands(const std::vector<std::string>& words, ParsedArgs& args) {
  if (words.empty()) throw RecordError{std::string(kMissingCommand)};
  const std::string& word = words.front();
  bool group = word == "config" || word == "daemon" || word == "outbox";
  if (group && words.size() < 2) throw RecordError{std::string(kMissingCommand)};
  if (word == "config") return {Commands::Config{build_config(words[1], args)}};
  if (word == "daemon") return {Commands::Daemon{build_daemon(words[1], args)}};
  if (word == "outbox") return {Commands::Outbox{build_outbox(words[1], args)}};
  return build_top_level(word, args);
}

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args,
                                                const std::optional<std::string>& endpoint_variable) {
  CommandLineParser parser(endpoint_variable);
  return parser.parse(args);
}

Cli Cli::parse(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::optional<std::string> endpoint_variable;
  if (const char* value = std::getenv(std::string(grammar::kEndpointVariable).c_str())) endpoint_variable = value;
  auto result = parse_command_line(args, endpoint_variable);
  if (auto* cli = std::get_if<Cli>(&result)) return std::move(*cli);
  const auto& exit = std::get<ParseExit>(result);
  print_text(exit.standard_output);
  std::fwrite(exit.standard_error.data(), 1, exit.standard_error.size(), stderr);
  int status = exit.status;
  if (auto output = finish_standard_output(); !output) {
    std::string report = error_report(output.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    if (status == 0) status = 1;
  }
  std::fflush(stderr);
  std::exit(status);
}

}  // namespace wrenboxctl
