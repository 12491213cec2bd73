#include "mail_frame_filter.h"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

namespace wrenbox_desktop_lib {
namespace {

constexpr std::string_view kFilterPrefix = "mail-frame-";

// What an asynchronous load or compile hands back to the waiting caller.
struct FilterOutcome {
  bool done = false;
  WebKitUserContentFilter* filter = nullptr;
  GError* error = nullptr;
};

void on_loaded(GObject* store, GAsyncResult* result, gpointer data) {
  auto* outcome = static_cast<FilterOutcome*>(data);
  outcome->filter = webkit_user_content_filter_store_load_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result,
                                                                 &outcome->error);
  outcome->done = true;
}

void on_saved(GObject* store, GAsyncResult* result, gpointer data) {
  auto* outcome = static_cast<FilterOutcome*>(data);
  outcome->filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result,
                                                                 &outcome->error);
  outcome->done = true;
}

void wait_for(const FilterOutcome& outcome) {
  while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
}

// The stored rules' name: a 64-bit FNV-1a digest of their text, so that other rules
// (another version of the program) are stored under another name.
std::string filter_id(std::string_view rules) {
  std::uint64_t digest = 0xcbf29ce484222325ULL;
  for (unsigned char byte : rules) {
    digest ^= byte;
    digest *= 0x100000001b3ULL;
  }
  return fmt::format("{}{:016x}", kFilterPrefix, digest);
}

}  // namespace

std::string mail_frame_filter_rules() {
  // Content-blocker patterns have no alternation, hence one rule per scheme; matching is
  // case-insensitive. The frame address of a frame inside an inline document is that
  // frame's own, so the nested ones are named as well.
  return R"([
  {"trigger": {"url-filter": "^https?:", "if-frame-url": ["^about:srcdoc"]}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^wss?:", "if-frame-url": ["^about:srcdoc"]}, "action": {"type": "block"}}
])";
}

wrenbox_core::Result<MailFrameFilter> MailFrameFilter::open(const std::filesystem::path& storage_dir,
                                                             const std::string& rules) {
  std::error_code ignored;
  std::filesystem::create_directories(storage_dir, ignored);
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(storage_dir.c_str());
  const std::string id = filter_id(rules);
  FilterOutcome loaded;
  webkit_user_content_filter_store_load(store, id.c_str(), nullptr, on_loaded, &loaded);
  wait_for(loaded);
  if (loaded.filter != nullptr) {
    g_object_unref(store);
    return MailFrameFilter(loaded.filter, false);
  }
  // Not stored yet (or unreadable): compile the rules, which stores them for later starts.
  g_clear_error(&loaded.error);
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  FilterOutcome saved;
  webkit_user_content_filter_store_save(store, id.c_str(), source, nullptr, on_saved, &saved);
  wait_for(saved);
  g_bytes_unref(source);
  g_object_unref(store);
  if (saved.filter == nullptr) {
    std::string reason = saved.error != nullptr ? saved.error->message : "unknown error";
    g_clear_error(&saved.error);
    return wrenbox_core::fail("cannot compile the mail frame's content rules: " + reason);
  }
  return MailFrameFilter(saved.filter, true);
}

MailFrameFilter::MailFrameFilter(MailFrameFilter&& other) noexcept
    : filter_(std::exchange(other.filter_, nullptr)), compiled_(other.compiled_) {}

MailFrameFilter& MailFrameFilter::operator=(MailFrameFilter&& other) noexcept {
  if (this != &other) {
    if (filter_ != nullptr) webkit_user_content_filter_unref(filter_);
    filter_ = std::exchange(other.filter_, nullptr);
    compiled_ = other.compiled_;
  }
  return *this;
}

MailFrameFilter::~MailFrameFilter() {
  if (filter_ != nullptr) webkit_user_content_filter_unref(filter_);
}

}  // namespace wrenbox_desktop_lib
