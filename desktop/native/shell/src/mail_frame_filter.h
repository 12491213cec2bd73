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
// WebKit keeps what it compiled in a store on disk, so only the first start with a
// given set of rules compiles them; every later start loads the stored form. The
// stored rules are named by a digest of their text: a program with other rules
// compiles its own and never takes another's.
//
// Thread safety: main thread only (it waits on the default main context while WebKit
// loads or compiles the rules).
class MailFrameFilter {
 public:
  // Loads the rules from the store in `storage_dir` (created when missing), compiling
  // and storing them first when the store does not hold them; waits until WebKit is done.
  static wrenbox_core::Result<MailFrameFilter> open(const std::filesystem::path& storage_dir,
                                                    const std::string& rules = mail_frame_filter_rules());

  MailFrameFilter(MailFrameFilter&& other) noexcept;
  MailFrameFilter& operator=(MailFrameFilter&& other) noexcept;
  MailFrameFilter(const MailFrameFilter&) = delete;
  MailFrameFilter& operator=(const MailFrameFilter&) = delete;
  ~MailFrameFilter();

  WebKitUserContentFilter* get() const { return filter_; }
  // Whether opening these rules compiled them, rather than loading the stored form.
  bool compiled() const { return compiled_; }

 private:
  MailFrameFilter(WebKitUserContentFilter* filter, bool compiled) : filter_(filter), compiled_(compiled) {}
  WebKitUserContentFilter* filter_ = nullptr;
  bool compiled_ = false;
};

}  // namespace wrenbox_desktop_lib
