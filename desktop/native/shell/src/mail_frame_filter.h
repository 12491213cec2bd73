#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

#include "wrenbox_core/error.h"

namespace wrenbox_desktop_lib {

// The rules, in WebKit's content-blocker form, that refuse every web request made by an
// inline document (about:srcdoc) or by a frame inside one: that is where a mail's HTML
// body is shown. A mail's frame policy keeps it from fetching anything; these rules make
// the same promise from outside the page, whatever the document holds. Only a mail whose
// reader asked for its remote content is loaded from an address of its own, out of their
// reach. The program's own pages are never inline documents.
std::string mail_frame_filter_rules();

// The compiled rules, ready to be added to a web view's content manager.
//
// Thread safety: main thread only (it waits on the default main context while WebKit
// compiles the rules).
class MailFrameFilter {
 public:
  // Compiles the rules into a store in `storage_dir` (created when missing), waiting
  // until WebKit has done so.
  static wrenbox_core::Result<MailFrameFilter> compile(const std::filesystem::path& storage_dir);

  MailFrameFilter(MailFrameFilter&& other) noexcept;
  MailFrameFilter& operator=(MailFrameFilter&& other) noexcept;
  MailFrameFilter(const MailFrameFilter&) = delete;
  MailFrameFilter& operator=(const MailFrameFilter&) = delete;
  ~MailFrameFilter();

  WebKitUserContentFilter* get() const { return filter_; }

 private:
  explicit MailFrameFilter(WebKitUserContentFilter* filter) : filter_(filter) {}
  WebKitUserContentFilter* filter_ = nullptr;
};

}  // namespace wrenbox_desktop_lib
