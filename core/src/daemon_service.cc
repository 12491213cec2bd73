/*
 * Installs, removes and controls the mail daemon as a systemd user unit. Installing resolves the
 * daemon binary and the unit path, escapes the paths for the unit syntax, swaps the unit file in
 * and has the manager reload before any start. Removal stops the service, deletes the file and
 * reloads. Commands to the manager all pass through run_manager_client, which turns a bad exit
 * status into an error with the command's output. Nothing is cached: paths come from the
 * environment and the file system on each call.
 */
#include "wrenbox_core/daemon_service.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "wrenbox_core/files.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/process.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::daemon_service {
namespace {

constexpr std::string_view kLogTarget = "daemon";
constexpr std::string_view kManagerClient = "systemctl";
// systemctl's exit status for a unit that is installed but not running.
constexpr int kStatusInactive = 3;

std::string unit_name() { return std::string(SERVICE_LABEL) + ".service"; }

std::string display(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

// Keeps "unset" (no value) apart from "set but empty" (an empty string), which callers treat
// differently. The copy matters because a later change to the environment may invalidate getenv's
// pointer.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::filesystem::path> home_dir() {
  auto home = variable("HOME");
  if (!home || home->empty()) return fail("HOME is not set");
  return std::filesystem::path(*home);
}

std::string binary_name() { return "wrenboxd"; }

// The regular-file test is needed because access() with X_OK also succeeds for a directory that
// may be searched. A path that cannot be examined gives false instead of an exception.
bool is_executable_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// A path for an error text, control characters shown as escapes.
std::string escaped_for_error(std::string_view text) {
  std::string out;
  // Bytes are taken as unsigned so that those from 0x80 up do not turn negative and pass the "<
  // 0x20" test. A line feed comes out as the four characters \x0a.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A unit line ends at a line feed, and the manager reads unit files as UTF-8: a path that
// breaks either rule would name another file or add directives of its own.
Status check_unit_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // This check must come first: in valid UTF-8 a C2 byte is followed by 80..BF, so the C1 test
  // below needs only the upper bound. C2 85 is refused, while C2 A0, a no-break space, passes.
  if (!is_valid_utf8(text)) {
    return fail("Path is not valid UTF-8 and cannot be written into the service unit: " + to_valid_utf8(text));
  }
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // C0 controls and DEL are single bytes; C1 controls (U+0080..U+009F) are C2 80..C2 9F.
    bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) {
      return fail("Path contains a control character and cannot be written into the service unit: " +
                  escaped_for_error(text));
    }
  }
  return {};
}

// A percent sign starts a specifier in unit files, and a doubled one stands for itself:
// "/data/50%" becomes "/data/50%%".
std::string double_percent_signs(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// Deliberately narrow: any other byte, including those of non-ASCII letters, makes
// systemd_escape_path quote the whole path. Since '%' is not in the set, a plain path needs no
// doubling either.
bool is_plain_path_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '-';
}

// For log and error texts only. Arguments are not quoted, so the result must not be run as a
// command line; run_process gets the separate arguments.
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

// Runs systemctl with the arguments; a non-zero end is a failure carrying its output.
// `also_success` names an extra exit status that counts as success.
Result<ProcessOutput> run_manager_client(const std::vector<std::string>& args, std::optional<int> also_success) {
  std::vector<std::string> argv{std::string(kManagerClient)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto output = run_process(argv);
  if (!output) return std::unexpected(std::move(output.error()));
  // An extra status is accepted only when the caller named one, so the same exit code remains a
  // failure for other commands.
  if (output->succeeded() || (also_success && output->exit_code == also_success)) return output;
  // Both streams go into the message, standard output first, because systemctl may explain itself
  // on either.
  return fail(std::string(kManagerClient) + " " + joined(args) + " failed: " + to_valid_utf8(output->standard_output) +
              to_valid_utf8(output->standard_error));
}

Status run_command(const std::vector<std::string>& args) {
  logging::debug(kLogTarget, "Running service command: {} {}", kManagerClient, joined(args));
  auto output = run_manager_client(args, std::nullopt);
  if (!output) return std::unexpected(std::move(output.error()));
  return {};
}

Result<std::string> run_command_output(const std::vector<std::string>& args, std::optional<int> also_success) {
  auto output = run_manager_client(args, also_success);
  if (!output) return std::unexpected(std::move(output.error()));
  return to_valid_utf8(output->standard_output);
}

Status after_install_reload() { return run_command({"--user", "daemon-reload"}); }

std::string_view verb(ServiceAction action) {
  switch (action) {
    case ServiceAction::Start: return "start";
    case ServiceAction::Stop: return "stop";
    case ServiceAction::Restart: return "restart";
  }
  // Reached only by a value outside the enumerators. A new action needs its own case above, or
  // systemctl would be given an empty verb.
  return "";
}

Status run_service_command(ServiceAction action) { return run_command({"--user", std::string(verb(action)), unit_name()}); }

Result<std::string> service_status_text() {
  // A stopped unit makes systemctl exit with 3 but still print its status, so that code is let
  // through and the text returned. The pager is turned off because the output is captured, not
  // read at a terminal.
  return run_command_output({"--user", "status", unit_name(), "--no-pager"}, kStatusInactive);
}

// Follows symbolic links, so a link whose target is gone counts as nothing there, as does a path
// that cannot be examined.
bool something_at(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

Status create_unit_directory(const std::filesystem::path& directory) {
  std::error_code error;
  // A directory that already exists is no error here, which lets a repeated install pass.
  std::filesystem::create_directories(directory, error);
  if (error) return fail(errno_text(error.value()));
  return {};
}

}  // namespace

// With XDG_CONFIG_HOME=/cfg the result lies in /cfg/systemd/user; otherwise it lies in
// .config/systemd/user below HOME. HOME is consulted only in the second case, so its absence
// matters only then. The file need not exist.
Result<std::filesystem::path> service_file_path() {
  std::filesystem::path base;
  // The XDG rule: an empty or relative value counts as unset, since the manager would
  // never look there.
  if (auto config_home = variable("XDG_CONFIG_HOME"); config_home && std::filesystem::path(*config_home).is_absolute()) {
    base = *config_home;
  } else {
    auto home = home_dir();
    if (!home) return std::unexpected(std::move(home.error()));
    base = *home / ".config";
  }
  return base / "systemd" / "user" / unit_name();
}

// WRENBOXD_BIN takes precedence over the sibling lookup. A readable value that is empty, missing
// or not executable is an error rather than a reason to fall back, so a mistyped setting does not
// quietly install another binary. A value that is not valid UTF-8 is passed over.
Result<std::filesystem::path> daemon_binary_path() {
  if (auto configured = variable("WRENBOXD_BIN"); configured && is_valid_utf8(*configured)) {
    std::filesystem::path path(*configured);
    if (configured->empty() || !something_at(path)) return fail("WRENBOXD_BIN points to missing file " + *configured);
    // The manager starts the unit from its own working directory, and only an executable
    // file can be started: anything else would install a unit that never runs.
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return fail(errno_text(error.value()));
    if (!is_executable_file(absolute)) return fail("WRENBOXD_BIN is not an executable file: " + display(absolute));
    return absolute;
  }
  std::error_code error;
  // The link names the running program itself, so the lookup depends on neither the working
  // directory nor PATH. A program at /opt/app/cli looks for /opt/app/wrenboxd.
  std::filesystem::path running = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(errno_text(error.value()));
  std::filesystem::path candidate = running.parent_path() / binary_name();
  if (!is_executable_file(candidate)) {
    return fail("Unable to locate " + binary_name() + " next to " + display(running) + "; set WRENBOXD_BIN");
  }
  return candidate;
}

// Produces a word for ExecStart, where spaces separate arguments and quotes and backslashes have
// meaning. A plain path is returned unchanged; /opt/my app/50% becomes "/opt/my app/50%%" with the
// quotes included.
Result<std::string> systemd_escape_path(const std::filesystem::path& path) {
  if (auto checked = check_unit_path(path); !checked) return std::unexpected(std::move(checked.error()));
  const std::string& text = path.native();
  bool plain = true;
  for (char c : text) plain = plain && is_plain_path_character(c);
  if (plain) return text;
  std::string quoted = "\"";
  for (char c : text) {
    // The backslash goes in before the character it protects, so a quote inside the path does not
    // end the quoted word early.
    if (c == '\\') quoted += '\\';
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return double_percent_signs(quoted);
}

// For the append: settings, which take the rest of the line as the path. Quotes would become part
// of the file name there, so spaces stay as they are and only percent signs are doubled.
Result<std::string> systemd_escape_append_path(const std::filesystem::path& path) {
  if (auto checked = check_unit_path(path); !checked) return std::unexpected(std::move(checked.error()));
  return double_percent_signs(path.native());
}

// Inserts its arguments untouched, so they must already be escaped: the first by
// systemd_escape_path, the logs by systemd_escape_append_path. The three placeholders are filled
// in order, and a literal brace added to the template would have to be doubled.
std::string service_file_contents(std::string_view exec_start, std::string_view stdout_log,
                                  std::string_view stderr_log) {
  return fmt::format(
      "[Unit]\n"
      "Description=wrenbox background mail daemon\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "RestartSec=10\n"
      "Environment=WRENBOX_LOG=info\n"
      "StandardOutput=append:{}\n"
      "StandardError=append:{}\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      exec_start, stdout_log, stderr_log);
}

Result<ServiceInfo> service_info() {
  auto path = service_file_path();
  if (!path) return std::unexpected(std::move(path.error()));
  ServiceInfo info;
  // Says only that a unit file is present, not that the manager has loaded it or that the daemon
  // runs.
  info.installed = something_at(*path);
  info.path = std::move(*path);
  return info;
}

// Everything that can fail while preparing the text comes before the unit file is replaced. A
// failure after that, in the reload or the start, is returned with the new unit left in place.
Result<ServiceInfo> install(const paths::WrenboxPaths& paths, bool start) {
  if (auto created = paths.ensure(); !created) return std::unexpected(std::move(created.error()));
  auto binary = daemon_binary_path();
  if (!binary) return std::unexpected(std::move(binary.error()));
  auto unit_path = service_file_path();
  if (!unit_path) return std::unexpected(std::move(unit_path.error()));
  if (auto created = create_unit_directory(unit_path->parent_path()); !created) {
    return std::unexpected(std::move(created.error()));
  }
  // The manager accepts only absolute log paths.
  std::filesystem::path data_dir = std::filesystem::absolute(paths.data_dir);
  auto exec_start = systemd_escape_path(*binary);
  if (!exec_start) return std::unexpected(std::move(exec_start.error()));
  auto stdout_log = systemd_escape_append_path(data_dir / "wrenboxd.log");
  if (!stdout_log) return std::unexpected(std::move(stdout_log.error()));
  auto stderr_log = systemd_escape_append_path(data_dir / "wrenboxd.err.log");
  if (!stderr_log) return std::unexpected(std::move(stderr_log.error()));

  std::string contents = service_file_contents(*exec_start, *stdout_log, *stderr_log);
  // Through a sibling and a rename: a failed re-install must leave the working unit as it was.
  std::filesystem::path temporary = *unit_path;
  // Appends to the file name rather than adding a path component. The sibling is thus in the same
  // directory, where a rename can replace the target in one step.
  temporary += ".tmp";
  if (auto replaced = replace_private_file(*unit_path, temporary, contents); !replaced) {
    return std::unexpected(std::move(replaced.error()));
  }
  logging::info(kLogTarget, "Installed {} service at {} using daemon {}", SERVICE_LABEL, display(*unit_path),
                display(*binary));
  // The manager keeps its own copy of unit definitions, so a start without this reload could miss
  // the new file or use the former one.
  if (auto reloaded = after_install_reload(); !reloaded) return std::unexpected(std::move(reloaded.error()));
  if (start) {
    if (auto started = run_service_command(ServiceAction::Start); !started) {
      return std::unexpected(std::move(started.error()));
    }
  }
  return service_info();
}

Result<ServiceInfo> uninstall(bool stop) {
  // The path comes first: without it nothing may be changed, not even the running service.
  auto unit_path = service_file_path();
  if (!unit_path) return std::unexpected(std::move(unit_path.error()));
  if (stop) {
    // Stopping comes while the unit file still exists. A failure is only logged, since a service
    // that is not running or not loaded must still be removable.
    if (auto stopped = run_service_command(ServiceAction::Stop); !stopped) {
      logging::debug(kLogTarget, "Ignoring service stop failure during uninstall: {}", stopped.error().message());
    }
  }
  // A missing file is not an error, so uninstalling twice still reaches the reload.
  if (something_at(*unit_path)) {
    std::error_code error;
    std::filesystem::remove(*unit_path, error);
    if (error) return fail(Error(errno_text(error.value())).context("Removing " + display(*unit_path)));
    logging::info(kLogTarget, "Removed {} service file {}", SERVICE_LABEL, display(*unit_path));
  }
  if (auto reloaded = after_install_reload(); !reloaded) return std::unexpected(std::move(reloaded.error()));
  return service_info();
}

Status start() { return run_service_command(ServiceAction::Start); }
Status stop() { return run_service_command(ServiceAction::Stop); }
Status restart() { return run_service_command(ServiceAction::Restart); }

Result<std::string> status_text() { return service_status_text(); }

}  // namespace wrenbox_core::daemon_service
