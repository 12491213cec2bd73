#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets.h"
#include "command_bridge.h"
#include "mail_frame_filter.h"
#include "permissions.h"
#include "window_options.h"
#include "wrenbox_core/error.h"

namespace wrenbox_desktop_lib {

class Shell;
struct AnswerGate;

// How this run of the shell behaves beyond its fixed configuration.
struct ShellSettings {
  // Development builds: the front-end's development server may be shown when asked for.
  bool development = false;
  // Load the main window from the development server instead of the built-in assets.
  bool use_dev_server = false;
  // Test hooks: the "test:" functions of the bridge, and a script run in the main window
  // each time its page has loaded. Only development builds honour them.
  bool test_hooks = false;
  std::optional<std::string> test_script;
};

// The answer to one bridge message: a JSON value or an error text.
using BridgeOutcome = std::expected<nlohmann::json, std::string>;

// Where the answer to one bridge message goes: the window that sent it and the message's
// id. The id is made by the page and names the page as well as the message, so a page that
// was reloaded or navigated since never takes an answer meant for the one before it. The
// name of what the message asked for goes with it, so that a log line about the answer says
// whose answer it was: a page sends many messages of its own beside the one in question.
struct AnswerAddress {
  std::string window_label;
  uint64_t window_serial = 0;  // a window opened later under the same label is another window
  std::string message_id;
  std::string asked_for;  // the command or shell function, by name ("sync_mail")
  std::chrono::steady_clock::time_point received;
};

// The answer a page waits for on one bridge message: its reply envelope as JSON text,
// {"ok": true, "value": ...} or {"ok": false, "error": "..."}, which the bridge script turns
// into a resolved or rejected promise.
//
// Each message is answered at most once: give() spends the answer, and a second give()
// (a path that answers what another already answered) is dropped with a log line. The
// answer goes into the page by its address when it is given, never through an object of
// WebKit's kept from the message's arrival: an answer may come long after (a daemon that
// stood still), to a page that moved on or a window that closed, and is then dropped.
//
// Thread safety: made and moved on any thread; give() on the main thread only, while the
// shell runs (the answer gate sees to that).
class PageAnswer {
 public:
  PageAnswer(Shell& shell, AnswerAddress address) : shell_(&shell), address_(std::move(address)) {}
  PageAnswer(PageAnswer&& other) noexcept
      : shell_(std::exchange(other.shell_, nullptr)), address_(std::move(other.address_)) {}
  PageAnswer& operator=(PageAnswer&& other) noexcept {
    shell_ = std::exchange(other.shell_, nullptr);
    address_ = std::move(other.address_);
    return *this;
  }
  PageAnswer(const PageAnswer&) = delete;
  PageAnswer& operator=(const PageAnswer&) = delete;

  void give(std::string envelope);
  const AnswerAddress& address() const { return address_; }

 private:
  Shell* shell_;  // null once given
  AnswerAddress address_;
};

// The reply envelope of a shell function's answer.
std::string reply_text(const BridgeOutcome& outcome);

// The reply envelope of a native command's answer, which is JSON text already: it goes in
// as it is once it is known to be well-formed, never parsed into a value and written out
// again. A message's answer can be megabytes long, and the main loop that delivers it also
// carries the window's input; this is made on the thread that finished the command.
std::string command_reply_text(const CommandOutcome& outcome);

// One window of the shell: a GTK top-level window around a web view that shows one of the
// program's pages, with the page bridge injected into its top frame. Undecorated windows
// get resize borders; the page draws its own title bar and moves the window through the
// bridge.
//
// Thread safety: main thread only.
class ShellWindow {
 public:
  ShellWindow(Shell& shell, WebKitWebContext* context, const WindowOptions& options, uint64_t serial);
  ~ShellWindow();
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  const std::string& label() const { return options_.label; }
  uint64_t serial() const { return serial_; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }
  const WindowOptions& options() const { return options_; }
  // Whether the page shown now is one of the program's own.
  bool shows_app_page() const;

  // Delivers a window event to the page's listeners.
  void deliver_event(std::string_view event, const nlohmann::json& payload);
  // Runs script in the page (test hooks and event delivery).
  void run_script(const std::string& script);
  // Hands the page the answer to one of its messages; the page drops an answer it no
  // longer waits for. Logs (debug) whether the page took it.
  void deliver_answer(const AnswerAddress& address, std::string envelope);

  // Window controls.
  void close();
  void minimize();
  void toggle_maximize();
  // How often toggle_maximize ran, for the test hooks (without a window manager the
  // maximised state itself never changes).
  unsigned maximize_toggles() const { return maximize_toggles_; }
  wrenbox_core::Status start_dragging();
  void show_and_focus(bool focus);

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  std::optional<GdkWindowEdge> resize_edge_at(double x, double y) const;
  void handle_message(JSCValue* message, WebKitScriptMessageReply* reply);

  Shell& shell_;
  WindowOptions options_;
  uint64_t serial_;
  std::string token_;  // proves that a bridge message comes from our injected script
  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  std::optional<GdkEventButton> last_press_;  // the press a drag starts from
  unsigned maximize_toggles_ = 0;
};

// The desktop shell: one web context (so every window shares local storage), the
// application scheme that serves the built-in assets, the windows by label, the page
// bridge with its permission checks, window events, and the event loop. The process ends
// when the last window has closed.
//
// Thread safety: main thread only, except complete_on_main_thread().
class Shell {
 public:
  Shell(ShellSettings settings, AssetTable assets, PermissionTable permissions, CommandDispatcher dispatcher);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Creates a window; fails when the label is taken.
  wrenbox_core::Status create_window(const WindowOptions& options);
  // The main window of the configuration (or the development server's page).
  wrenbox_core::Status create_main_window();
  // Runs the event loop until the last window has closed; returns the exit status.
  // Command answers that arrive later are dropped.
  int run();

  const ShellSettings& settings() const { return settings_; }
  // The rules every window applies to mail documents; null when they could not be compiled.
  WebKitUserContentFilter* mail_frame_filter() const { return mail_frame_filter_ ? mail_frame_filter_->get() : nullptr; }

  ShellWindow* window(std::string_view label) const;
  std::vector<std::string> labels() const;
  // Delivers a window event to every window's listeners.
  void emit_event(std::string_view event, const nlohmann::json& payload);

  // Called by windows.
  void window_destroyed(ShellWindow* window);
  void invoke_command(ShellWindow& caller, std::string command, const nlohmann::json& args, PageAnswer answer);
  BridgeOutcome call_function(ShellWindow& caller, std::string_view function, const nlohmann::json& args,
                              std::move_only_function<void(BridgeOutcome)>& async_reply);
  void page_loaded(ShellWindow& window);
  // Gives an answer to the window it is meant for, if that window is still open.
  void give_answer(const AnswerAddress& address, std::string envelope);

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  BridgeOutcome call_window_function(ShellWindow& caller, std::string_view function, const nlohmann::json& args);
  BridgeOutcome call_event_function(ShellWindow& caller, std::string_view function, const nlohmann::json& args);
  BridgeOutcome call_test_function(ShellWindow& caller, std::string_view function, const nlohmann::json& args,
                                   std::move_only_function<void(BridgeOutcome)>& async_reply);
  ShellWindow* target_window(ShellWindow& caller, const nlohmann::json& args) const;

  ShellSettings settings_;
  AssetTable assets_;
  PermissionTable permissions_;
  CommandDispatcher dispatcher_;
  std::shared_ptr<AnswerGate> answers_;  // closed once the loop has ended
  WebKitWebContext* context_ = nullptr;
  std::optional<MailFrameFilter> mail_frame_filter_;
  GMainLoop* loop_ = nullptr;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;
  std::vector<std::unique_ptr<ShellWindow>> closing_;  // destroyed windows, freed when idle
  unsigned next_listener_id_ = 1;
  uint64_t next_window_serial_ = 1;
};

// The script injected into the top frame of every page: window.__WRENBOX_SHELL__ for the
// window `label`, whose messages carry `token`, and which says whether the window paints in
// software (no GPU: every repaint costs the page's CPU).
std::string bridge_script(std::string_view label, std::string_view token, bool paints_in_software = false);

}  // namespace wrenbox_desktop_lib
