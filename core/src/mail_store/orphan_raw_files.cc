// Raw files that no message row names: those a batch renamed into place before a kill
// kept its rows from being committed, their temporary siblings, and the files of a
// mailbox whose UIDVALIDITY changed. They are removed so that nothing ever takes them
// for a message's bytes.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "wrenbox_core/log.h"
#include "wrenbox_core/mail_store/mail_store.h"
#include "wrenbox_core/text.h"

namespace wrenbox_core::mail_store {
namespace {

constexpr const char* kLog = "db";

// The names store_messages_batch gives raw files and their temporary siblings:
// "<digits>.eml" or "<digits>.<digits>.eml", each possibly followed by ".tmp".
bool is_raw_file_name(std::string_view name) {
  if (name.ends_with(".tmp")) name.remove_suffix(4);
  if (!name.ends_with(".eml")) return false;
  name.remove_suffix(4);
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// "<account folder>/<mailbox folder>/<file name>": a raw file within the mail directory.
// Rows are compared by this much of their path only, so a row written under another
// spelling of the mail directory (a symlinked home, say) still keeps its file.
std::string_view folder_key(std::string_view path) {
  size_t cut = path.size();
  for (int components = 0; components < 3; ++components) {
    if (cut == 0) return path;
    cut = path.rfind('/', cut - 1);
    if (cut == std::string_view::npos) return path;
  }
  return path.substr(cut + 1);
}

// One query: every raw file any row names, read from the raw-path index alone.
Result<std::unordered_set<std::string>> named_raw_files(sqlite::Connection& connection) {
  auto query = connection.prepare("SELECT raw_path FROM messages INDEXED BY messages_raw_path");
  if (!query) return fail(std::move(query.error()));
  std::unordered_set<std::string> named;
  while (true) {
    auto row = query->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return named;
    auto path = query->column_text(0);
    if (!path) return fail(std::move(path.error()));
    named.emplace(folder_key(*path));
  }
}

// A directory entry that is a directory itself, not a symlink to one.
bool is_real_directory(const std::filesystem::directory_entry& entry) {
  std::error_code error;
  return entry.symlink_status(error).type() == std::filesystem::file_type::directory;
}

// Removes the raw files of the mailbox folders that no name in `named` covers; every
// folder of the account folder when mailbox_hash is empty.
Result<uint32_t> remove_unnamed_files(const std::filesystem::path& account_dir, std::string_view mailbox_hash,
                                      const std::unordered_set<std::string>& named) {
  uint32_t removed = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator folders(account_dir, error), end; !error && folders != end;
       folders.increment(error)) {
    if (!is_real_directory(*folders)) continue;
    const std::string folder = folders->path().filename().string();
    if (!mailbox_hash.empty() && folder != mailbox_hash) continue;
    const std::string key_prefix = account_dir.filename().string() + "/" + folder + "/";
    std::error_code walk_error;
    for (std::filesystem::directory_iterator files(folders->path(), walk_error); !walk_error && files != end;
         files.increment(walk_error)) {
      const std::filesystem::path& path = files->path();
      const std::string name = path.filename().string();
      std::error_code status_error;
      if (files->symlink_status(status_error).type() != std::filesystem::file_type::regular) continue;
      if (!is_raw_file_name(name) || named.contains(key_prefix + name)) continue;
      if (::unlink(path.c_str()) == 0) {
        ++removed;
      } else if (errno != ENOENT) {
        logging::debug(kLog, "Unable to remove orphaned raw message {}: {}", path.string(), errno_text(errno));
      }
    }
    if (walk_error) return fail(Error(walk_error.message()).context("Reading " + folders->path().string()));
  }
  if (error && error != std::errc::no_such_file_or_directory)
    return fail(Error(error.message()).context("Reading " + account_dir.string()));
  return removed;
}

}  // namespace

Result<uint32_t> MessageCache::remove_orphan_raw_files(std::string_view account_id,
                                                       std::string_view mailbox_hash) const {
  if (!is_safe_path_component(account_id))
    return fail(fmt::format("Account id `{}` cannot name a folder of the mail directory", account_id));
  auto connection = connections_.connect();
  if (!connection) return fail(std::move(connection.error()));
  auto named = named_raw_files(*connection);
  if (!named) return fail(std::move(named.error()));
  return remove_orphans_of_account(account_id, mailbox_hash, *named);
}

Result<uint32_t> MessageCache::remove_orphan_raw_files() const {
  auto connection = connections_.connect();
  if (!connection) return fail(std::move(connection.error()));
  auto named = named_raw_files(*connection);
  if (!named) return fail(std::move(named.error()));
  uint32_t removed = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator accounts(connections_.mail_dir(), error), end; !error && accounts != end;
       accounts.increment(error)) {
    const std::string account_id = accounts->path().filename().string();
    // Rows hold paths as UTF-8 text, so a folder whose name is not UTF-8 cannot be matched
    // against them and is left alone.
    if (!is_real_directory(*accounts) || !is_safe_path_component(account_id) || to_valid_utf8(account_id) != account_id)
      continue;
    auto count = remove_orphans_of_account(account_id, "", *named);
    if (!count) return fail(std::move(count.error()));
    removed += *count;
  }
  if (error && error != std::errc::no_such_file_or_directory)
    return fail(Error(error.message()).context("Reading " + connections_.mail_dir().string()));
  return removed;
}

Result<uint32_t> MessageCache::remove_orphans_of_account(std::string_view account_id, std::string_view mailbox_hash,
                                                         const std::unordered_set<std::string>& named) const {
  auto removed = remove_unnamed_files(connections_.mail_dir() / std::string(account_id), mailbox_hash, named);
  if (!removed) return fail(std::move(removed.error()));
  if (*removed > 0)
    logging::info(kLog, "Removed orphaned raw message files account={} mailbox={} count={}", account_id,
                  mailbox_hash.empty() ? "*" : mailbox_hash, *removed);
  return removed;
}

}  // namespace wrenbox_core::mail_store
