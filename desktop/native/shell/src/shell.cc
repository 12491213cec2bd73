/*
 * Owns the windows, the shared web context and the main loop, and turns messages from pages into
 * native work. A shell function goes through call_function, which checks permission and returns an
 * outcome at once or, for a snapshot, takes over the reply callback. A command goes through
 * invoke_command to the dispatcher, and its completion, on whatever thread, is queued by
 * post_answer so that the page is touched on the main thread. The answer gate, shared by the shell
 * and its outstanding completions, must close before the windows are torn down. Windows are
 * created first, then run() blocks until window_destroyed has removed the last one.
 */
#include "shell.h"

#include <cairo.h>

#include <filesystem>
#include <iostream>
#include <mutex>

#include "wrenbox_core/files.h"
#include "wrenbox_core/log.h"
#include "wrenbox_desktop/dispatcher.h"

namespace wrenbox_desktop_lib {
namespace {

using nlohmann::json;
using wrenbox_core::fail;

// An application identifier in reverse-domain form; it names the per-application
// directories of the web context (local storage, caches).
constexpr const char* kApplicationId = "org.wrenbox.desktop";

}  // namespace

// Whether command answers may still reach the windows: open while the main loop runs.
// Answers finish on the command runtime's and gRPC's threads, also after the loop has
// ended (a Sync or a poll still in flight when the last window closes); those are dropped,
// because the web views they would go to are gone and only the main thread may touch them.
//
// Thread safety: the mutex guards `open`; the gate outlives the shell in the answers that
// still hold it.
struct AnswerGate {
  std::mutex mutex;
  bool open = true;

  // The result can be stale at once on another thread. It holds on the main thread because run()
  // and the destructor, which close the gate, run there too.
  bool is_open() {
    std::lock_guard lock(mutex);
    return open;
  }
  // Taking the mutex makes this wait for a post_answer that is just attaching its source. After it
  // returns, no further answer can be queued.
  void close() {
    std::lock_guard lock(mutex);
    open = false;
  }
};

namespace {

// A command's reply envelope on its way from whichever thread finished it to the main loop.
struct PendingAnswer {
  // A share of its own, because the source that holds this struct may outlive the shell.
  std::shared_ptr<AnswerGate> gate;
  PageAnswer answer;
  std::string envelope;
};

// Runs once per answer, either as a source callback or called directly by post_answer, which
// ignores the return value. It never frees the struct: the source's destroy function or the
// caller's unique_ptr does.
gboolean deliver_pending_answer(gpointer data) {
  auto* pending = static_cast<PendingAnswer*>(data);
  // Checked again here because the gate may have closed between queueing and dispatch. PageAnswer
  // holds a plain pointer to the shell, which may be gone by then.
  if (!pending->gate->is_open()) return G_SOURCE_REMOVE;
  pending->answer.give(std::move(pending->envelope));
  return G_SOURCE_REMOVE;
}

// Delivers an answer on the main loop: at once when this is the loop's own thread (a
// command that answered inside its call), else through a source of the default context,
// which only the loop that owns the context dispatches; never on another thread.
void post_answer(std::unique_ptr<PendingAnswer> pending) {
  // This branch must come before the mutex is taken: deliver_pending_answer locks the same
  // non-recursive mutex through is_open() and would deadlock.
  if (g_main_context_is_owner(g_main_context_default())) {
    deliver_pending_answer(pending.get());
    return;
  }
  // A copy of the shared pointer, since release() below gives the struct to the source and the
  // main loop may free it while this function still holds the lock.
  const auto gate = pending->gate;
  // Held from the check to the attach, so that the gate cannot close between the two.
  std::lock_guard lock(gate->mutex);
  if (!gate->open) {
    const auto& address = pending->answer.address();
    wrenbox_core::logging::debug("desktop",
                                 "Dropped the answer to bridge message {} (`{}`) of window `{}`: the command finished "
                                 "after the last window closed",
                                 address.message_id, address.asked_for, address.window_label);
    return;
  }
  GSource* source = g_idle_source_new();
  // An idle source starts at a low priority, behind redraws. The default priority puts answers
  // level with ordinary event sources, so a busy window does not hold them back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // Ownership passes to the source. Its destroy function deletes the answer when the source goes
  // away, whether or not it was ever dispatched.
  g_source_set_callback(source, deliver_pending_answer, pending.release(),
                        [](gpointer data) { delete static_cast<PendingAnswer*>(data); });
  g_source_attach(source, g_main_context_default());
  // The context keeps its own reference from the attach, so only the creating one is dropped here.
  g_source_unref(source);
}

// Event names obey the same rule as window labels, so a change to the label rule changes which
// events are accepted.
bool valid_event_name(std::string_view name) { return valid_window_label(name); }

// A missing key and a value that is not a string both give the empty string, so callers cannot
// tell them apart: {"label": 5} reads like {}.
std::string text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Carries the reply across the asynchronous snapshot. It is allocated in call_test_function and
// freed in on_snapshot.
struct SnapshotRequest {
  std::move_only_function<void(BridgeOutcome)> reply;
  std::string path;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership back from the raw pointer, so the request is freed on each return below.
  std::unique_ptr<SnapshotRequest> request(static_cast<SnapshotRequest*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface == nullptr) {
    request->reply(std::unexpected(std::string("snapshot failed: ") + (error ? error->message : "unknown error")));
    if (error != nullptr) g_error_free(error);
    return;
  }
  cairo_status_t status = cairo_surface_write_to_png(surface, request->path.c_str());
  // The size has to be read before the surface is destroyed. The status is a plain value and can
  // be looked at afterwards.
  json size{{"width", cairo_image_surface_get_width(surface)}, {"height", cairo_image_surface_get_height(surface)}};
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    request->reply(std::unexpected(std::string("writing the snapshot failed: ") + cairo_status_to_string(status)));
    return;
  }
  request->reply(std::move(size));
}

}  // namespace

// Sets up the context before any window exists, because create_window passes it to each one. The
// shell's address is registered with WebKit as callback data, so the object must stay where it was
// built.
Shell::Shell(ShellSettings settings, AssetTable assets, PermissionTable permissions, CommandDispatcher dispatcher)
    : settings_(std::move(settings)),
      assets_(std::move(assets)),
      permissions_(std::move(permissions)),
      dispatcher_(std::move(dispatcher)),
      answers_(std::make_shared<AnswerGate>()) {
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), kApplicationId, nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), kApplicationId, nullptr);
  WebKitWebsiteDataManager* data_manager =
      webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  // Needs cache_dir, so it comes before the g_free calls. The filter keeps its files in a
  // subdirectory of the application's cache.
  auto filter = MailFrameFilter::open(std::filesystem::path(cache_dir) / "content-filters");
  if (filter) {
    mail_frame_filter_.emplace(std::move(*filter));
  } else {
    // The mail frame's own policy still holds; the shell only loses its second line.
    wrenbox_core::logging::error("desktop", "{}", filter.error().message());
  }
  g_free(data_dir);
  g_free(cache_dir);
  // One context for every window, so all windows share one local storage.
  context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  // The context holds its own reference to the data manager.
  g_object_unref(data_manager);
  webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Pages of the application scheme then count as a secure origin, like https pages, and are not
  // treated as insecure content.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  // Lets cross-origin requests be made to the scheme, which WebKit otherwise refuses for custom
  // schemes.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  // A null context means the default one, the same context post_answer attaches its sources to.
  // The two must stay the same or queued answers would never be dispatched.
  loop_ = g_main_loop_new(nullptr, FALSE);
}

Shell::~Shell() {
  // First, so that a command finishing on another thread during the teardown is dropped instead of
  // queued.
  answers_->close();
  // The last window can still be here: window_destroyed quits the loop right after scheduling the
  // idle callback that would have freed it.
  closing_.clear();
  windows_.clear();
  g_main_loop_unref(loop_);
  g_object_unref(context_);
}

// The serial rises with each window and is never reused in a run. If "settings" is opened with
// serial 2, closed and opened again with serial 3, an answer addressed to serial 2 no longer
// matches. While its constructor runs, the window is not yet in windows_ and cannot be found by
// label.
wrenbox_core::Status Shell::create_window(const WindowOptions& options) {
  if (windows_.contains(options.label)) return fail("a window with label `" + options.label + "` already exists");
  auto window = std::make_unique<ShellWindow>(*this, context_, options, next_window_serial_++);
  windows_.emplace(options.label, std::move(window));
  return {};
}

wrenbox_core::Status Shell::create_main_window() {
  WindowOptions options = main_window_options();
  // Both flags are needed: use_dev_server has no effect outside a development run.
  if (settings_.development && settings_.use_dev_server) options.url = std::string(kDevServerUrl);
  return create_window(options);
}

int Shell::run() {
  // Only window_destroyed quits the loop, so starting it with no window would block forever.
  if (!windows_.empty()) g_main_loop_run(loop_);
  answers_->close();
  return 0;
}

// The pointer is borrowed and null for an unknown label. Code that runs later should keep the
// label and look it up again, as the window may have closed meanwhile.
ShellWindow* Shell::window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// In the map's order, so sorted by label and not by age: "compose-2", "main", "settings".
std::vector<std::string> Shell::labels() const {
  std::vector<std::string> result;
  for (const auto& [label, window] : windows_) result.push_back(label);
  return result;
}

void Shell::window_destroyed(ShellWindow* window) {
  auto it = windows_.find(window->label());
  // Comparing the pointer as well as the label makes a repeated call harmless, and protects a
  // newer window that has taken over the label.
  if (it == windows_.end() || it->second.get() != window) return;
  // Freed from an idle callback: we are inside the window's own destroy signal here.
  closing_.push_back(std::move(it->second));
  // The label is free from here on, so a new window may use it while the old object still waits in
  // closing_.
  windows_.erase(it);
  // Clears the whole list, so when several windows close before the loop is idle, the first
  // callback frees them all and the later ones find it empty.
  g_idle_add(
      [](gpointer self) -> gboolean {
        static_cast<Shell*>(self)->closing_.clear();
        return G_SOURCE_REMOVE;
      },
      this);
  if (windows_.empty()) g_main_loop_quit(loop_);
}

// The test script runs at every load of the main window's page, so that a script can
// follow the window through a reload of its own.
void Shell::page_loaded(ShellWindow& window) {
  if (window.label() != "main" || !settings_.test_hooks || !settings_.test_script) return;
  int error_number = 0;
  // Read from disk at each load, so an edited script takes effect on the next reload.
  auto script = wrenbox_core::read_whole_file(*settings_.test_script, error_number);
  if (!script) {
    std::cerr << "wrenbox-desktop: cannot read test script " << *settings_.test_script << std::endl;
    return;
  }
  window.run_script(*script);
}

std::string reply_text(const BridgeOutcome& outcome) {
  const json envelope =
      outcome ? json{{"ok", true}, {"value", *outcome}} : json{{"ok", false}, {"error", outcome.error()}};
  // With the replace handler, invalid UTF-8 in a value or error text becomes the replacement
  // character. The default handler would throw, and the page would get no answer.
  return envelope.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string command_reply_text(const CommandOutcome& outcome) {
  if (!outcome) return reply_text(std::unexpected(outcome.error()));
  // The text is spliced in unparsed below, so malformed JSON would spoil the whole envelope. An
  // empty result is not valid JSON either and ends up here.
  if (!json::accept(*outcome)) return reply_text(std::unexpected("the command returned an unreadable result"));
  std::string envelope = R"({"ok":true,"value":)";
  // Room for the prefix, the result and the closing brace, so a large result is copied once. For
  // [1,2] that is 19 + 5 + 1 = 25 bytes.
  envelope.reserve(envelope.size() + outcome->size() + 1);
  envelope += *outcome;
  envelope += '}';
  return envelope;
}

void Shell::give_answer(const AnswerAddress& address, std::string envelope) {
  ShellWindow* target = window(address.window_label);
  // The label alone is not enough, since a later window can carry the same one. The serial tells
  // them apart.
  if (target == nullptr || target->serial() != address.window_serial) {
    wrenbox_core::logging::debug("desktop",
                                 "Dropped the answer to bridge message {} (`{}`) of window `{}`: the window has closed",
                                 address.message_id, address.asked_for, address.window_label);
    return;
  }
  target->deliver_answer(address, std::move(envelope));
}

void PageAnswer::give(std::string envelope) {
  if (shell_ == nullptr) {
    wrenbox_core::logging::debug("desktop", "Dropped a second answer to bridge message {} (`{}`) of window `{}`",
                                 address_.message_id, address_.asked_for, address_.window_label);
    return;
  }
  // The pointer is cleared before the call, so even a nested give() finds the answer spent. Moving
  // from a PageAnswer clears it in the same way.
  std::exchange(shell_, nullptr)->give_answer(address_, std::move(envelope));
}

void Shell::invoke_command(ShellWindow& caller, std::string command, const json& args, PageAnswer answer) {
  // The answer travels through a shared cell: the dispatcher may drop its completion when
  // it does not know the command, and the shell must still answer. A completion called
  // more than once finds the answer spent.
  auto cell = std::make_shared<PageAnswer>(std::move(answer));
  // Captures the gate and the cell but not the shell, so a completion that outlives the shell can
  // still be called and finds the gate closed.
  CommandDone done = [cell, gate = answers_](CommandOutcome outcome) {
    // The envelope is built here, on the completing thread, which keeps the work for a large
    // result off the main loop.
    post_answer(std::make_unique<PendingAnswer>(gate, std::move(*cell), command_reply_text(outcome)));
  };
  // An empty dispatcher counts as one that does not know the command.
  bool taken = dispatcher_ && dispatcher_(command, caller.label(), args.dump(-1, ' ', false, json::error_handler_t::replace),
                                          std::move(done));
  // The cell still holds the answer here unless the completion has already used it, in which case
  // give() only logs.
  if (!taken) cell->give(reply_text(std::unexpected(command_not_found_text(command))));
}

// The return value is the answer unless the function has moved async_reply out. It then answers
// through that callback, and the returned null is a placeholder.
BridgeOutcome Shell::call_function(ShellWindow& caller, std::string_view function, const json& args,
                                   std::move_only_function<void(BridgeOutcome)>& async_reply) {
  if (!args.is_object()) return std::unexpected(std::string(function) + " expects an object of arguments");
  if (function.starts_with("test:")) {
    // Test functions are governed by this setting and not by the permission table. When it is off,
    // the page sees the same refusal as for a function the table does not grant.
    if (!settings_.test_hooks) return std::unexpected(PermissionTable::refusal_text(function, caller.label()));
    return call_test_function(caller, function, args, async_reply);
  }
  if (!permissions_.allows(function, caller.label(), caller.shows_app_page())) {
    return std::unexpected(PermissionTable::refusal_text(function, caller.label()));
  }
  if (function.starts_with("event:")) return call_event_function(caller, function, args);
  if (function == "webview:create_webview_window") {
    auto options = parse_window_options(args, settings_.development);
    if (!options) return std::unexpected(options.error().message());
    auto created = create_window(*options);
    if (!created) return std::unexpected(created.error().message());
    return json(nullptr);
  }
  if (function == "webview:get_all_webviews") return json(labels());
  return call_window_function(caller, function, args);
}

// Without a label the caller itself is the target. Null therefore means that a label was given and
// no open window has it.
ShellWindow* Shell::target_window(ShellWindow& caller, const json& args) const {
  std::string label = text_arg(args, "label");
  return label.empty() ? &caller : window(label);
}

BridgeOutcome Shell::call_window_function(ShellWindow& caller, std::string_view function, const json& args) {
  // Answered before the target is looked up, so a label in the arguments plays no part.
  if (function == "window:get_all_windows") return json(labels());
  ShellWindow* target = target_window(caller, args);
  if (target == nullptr) return std::unexpected("no window with label `" + text_arg(args, "label") + "`");
  GtkWindow* gtk = target->gtk_window();
  if (function == "window:close") {
    // Closed from the loop, not from inside the web view's own message handler.
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* pair = static_cast<std::pair<Shell*, std::string>*>(data);
          if (ShellWindow* window = pair->first->window(pair->second)) window->close();
          delete pair;
          return G_SOURCE_REMOVE;
        },
        new std::pair<Shell*, std::string>(this, target->label()));
    return json(nullptr);
  }
  if (function == "window:minimize") {
    target->minimize();
  } else if (function == "window:toggle_maximize" || function == "window:internal_toggle_maximize") {
    target->toggle_maximize();
  } else if (function == "window:start_dragging") {
    if (auto started = target->start_dragging(); !started) return std::unexpected(started.error().message());
  } else if (function == "window:show") {
    target->show_and_focus(false);
  } else if (function == "window:set_focus") {
    target->show_and_focus(true);
  } else if (function == "window:title") {
    return json(gtk_window_get_title(gtk) ? gtk_window_get_title(gtk) : "");
  } else if (function == "window:inner_size" || function == "window:outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(gtk, &width, &height);
    return json{{"width", width}, {"height", height}};
  } else if (function == "window:scale_factor") {
    return json(gtk_widget_get_scale_factor(GTK_WIDGET(gtk)));
  } else if (function == "window:is_decorated") {
    return json(static_cast<bool>(gtk_window_get_decorated(gtk)));
  } else if (function == "window:is_focused") {
    return json(static_cast<bool>(gtk_window_is_active(gtk)));
  } else if (function == "window:is_maximized") {
    return json(static_cast<bool>(gtk_window_is_maximized(gtk)));
  } else if (function == "window:is_minimized") {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk));
    // A window that is not yet realized has no GdkWindow and counts as not minimized.
    return json(gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0);
  } else if (function == "window:is_resizable") {
    return json(static_cast<bool>(gtk_window_get_resizable(gtk)));
  } else if (function == "window:is_visible") {
    return json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(gtk))));
  } else {
    return std::unexpected("unknown shell function " + std::string(function));
  }
  // Reached by the controls, which have no value to report.
  return json(nullptr);
}

BridgeOutcome Shell::call_event_function(ShellWindow&, std::string_view function, const json& args) {
  std::string event = text_arg(args, "event");
  if (!valid_event_name(event)) return std::unexpected("invalid event name `" + event + "`");
  // Nothing is registered natively; the number only gives the page a distinct id. Events go to the
  // windows regardless of who listens, which is why unlisten has nothing to undo.
  if (function == "event:listen") return json(next_listener_id_++);
  if (function == "event:unlisten") return json(nullptr);
  json payload = args.contains("payload") ? args.at("payload") : json(nullptr);
  std::string target = text_arg(args, "target");
  // Every window the event names gets it; the page script runs its listeners.
  if (function == "event:emit") {
    emit_event(event, payload);
  } else if (ShellWindow* named = window(target)) {
    named->deliver_event(event, payload);
  }
  return json(nullptr);
}

void Shell::emit_event(std::string_view event, const json& payload) {
  // The sending window is included. Delivery must not remove a window from windows_, as that would
  // invalidate this iteration.
  for (const auto& [label, window] : windows_) window->deliver_event(event, payload);
}

BridgeOutcome Shell::call_test_function(ShellWindow& caller, std::string_view function, const json& args,
                                        std::move_only_function<void(BridgeOutcome)>& async_reply) {
  if (function == "test:report") {
    // std::endl flushes, so a process reading the output sees each line as it is reported.
    std::cout << text_arg(args, "line") << std::endl;
    return json(nullptr);
  }
  ShellWindow* target = target_window(caller, args);
  if (target == nullptr) return std::unexpected("no window with label `" + text_arg(args, "label") + "`");
  if (function == "test:window_info") {
    // Null until the view has started loading something, hence the fallback to an empty string
    // below.
    const char* uri = webkit_web_view_get_uri(target->web_view());
    int width = 0, height = 0;
    gtk_window_get_size(target->gtk_window(), &width, &height);
    const WindowOptions& options = target->options();
    return json{{"label", target->label()},
                {"title", gtk_window_get_title(target->gtk_window())},
                {"width", width},
                {"height", height},
                {"minWidth", options.min_width},
                {"minHeight", options.min_height},
                {"decorated", static_cast<bool>(gtk_window_get_decorated(target->gtk_window()))},
                {"uri", uri != nullptr ? uri : ""}};
  }
  if (function == "test:maximize_toggles") return json(target->maximize_toggles());
  if (function == "test:accelerated_compositing") {
    // Any policy other than "never" counts as accelerated, so this reports the setting and not
    // whether a GPU is in use.
    return json(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(target->web_view())) !=
                WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (function == "test:resize") {
    gtk_window_resize(target->gtk_window(), args.value("width", 1), args.value("height", 1));
    return json(nullptr);
  }
  if (function == "test:read_file") {
    int error_number = 0;
    auto text = wrenbox_core::read_whole_file(text_arg(args, "path"), error_number);
    // An unreadable file gives the same empty string as an empty one.
    return json(text ? std::move(*text) : std::string());
  }
  if (function == "test:exec") {
    target->run_script(text_arg(args, "script"));
    return json(nullptr);
  }
  if (function == "test:snapshot") {
    // std::exchange leaves async_reply definitely empty, which a plain move would not guarantee,
    // so the caller can see that the reply has been taken.
    auto* request = new SnapshotRequest{std::exchange(async_reply, nullptr), text_arg(args, "path")};
    webkit_web_view_get_snapshot(target->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot, request);
    return json(nullptr);  // answered by on_snapshot
  }
  return std::unexpected("unknown test function " + std::string(function));
}

void Shell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request without a path is looked up as the empty path.
  auto served = shell->assets_.serve(path != nullptr ? path : "");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().message().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Moved to the heap so that the GBytes can refer to the text without copying it. The free
  // function deletes the string once the last reference is gone, which may be long after this
  // function returns.
  auto* content = new std::string(std::move(served->content));
  const gsize size = content->size();
  GBytes* bytes = g_bytes_new_with_free_func(content->data(), size,
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, content);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only the references made here; WebKit and the stream keep their own while the
  // response is being read.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace wrenbox_desktop_lib
