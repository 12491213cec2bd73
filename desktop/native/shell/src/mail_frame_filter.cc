#include "mail_frame_filter.h"

#include <system_error>
#include <utility>

namespace wrenbox_desktop_lib {
namespace {

constexpr const char* kFilterId = "mail-frame";

// What the asynchronous compile hands back to the waiting caller.
struct CompileResult {
  bool done = false;
  WebKitUserContentFilter* filter = nullptr;
  std::string error;
};

void on_saved(GObject* store, GAsyncResult* result, gpointer data) {
  auto* outcome = static_cast<CompileResult*>(data);
  GError* error = nullptr;
  outcome->filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  if (error != nullptr) {
    outcome->error = error->message;
    g_error_free(error);
  }
  outcome->done = true;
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

wrenbox_core::Result<MailFrameFilter> MailFrameFilter::compile(const std::filesystem::path& storage_dir) {
  std::error_code ignored;
  std::filesystem::create_directories(storage_dir, ignored);
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(storage_dir.c_str());
  const std::string rules = mail_frame_filter_rules();
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  CompileResult outcome;
  webkit_user_content_filter_store_save(store, kFilterId, source, nullptr, on_saved, &outcome);
  while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
  g_bytes_unref(source);
  g_object_unref(store);
  if (outcome.filter == nullptr) {
    return wrenbox_core::fail("cannot compile the mail frame's content rules: " + outcome.error);
  }
  return MailFrameFilter(outcome.filter);
}

MailFrameFilter::MailFrameFilter(MailFrameFilter&& other) noexcept : filter_(std::exchange(other.filter_, nullptr)) {}

MailFrameFilter& MailFrameFilter::operator=(MailFrameFilter&& other) noexcept {
  if (this != &other) {
    if (filter_ != nullptr) webkit_user_content_filter_unref(filter_);
    filter_ = std::exchange(other.filter_, nullptr);
  }
  return *this;
}

MailFrameFilter::~MailFrameFilter() {
  if (filter_ != nullptr) webkit_user_content_filter_unref(filter_);
}

}  // namespace wrenbox_desktop_lib
