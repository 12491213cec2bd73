#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <cairo.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "shell.h"
#include "wrenbox_core/log.h"
#include "wrenbox_core/text.h"

namespace wrenbox_desktop_lib {
namespace {

using nlohmann::json;

// Width of the invisible resize border of undecorated windows, in logical pixels.
constexpr double kResizeBorder = 6;

constexpr const char* kHandlerName = "wrenbox";

// Whether every OpenGL device of the machine draws in software (Mesa's llvmpipe under a
// virtual X server, in many virtual machines and remote desktops). WebKit's accelerated
// compositing would then run each frame of the window through a software GL rasteriser,
// compiling shaders as it goes: a click costs seconds of CPU that WebKit's own painting
// without compositing does not spend, for the same pixels. Unknown (no device query) counts
// as hardware, where WebKit's default stays. Asked once; the answer holds for the process.
bool only_software_gl() {
  static const bool answer = [] {
    auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
    if (query_devices == nullptr || query_string == nullptr) return false;
    constexpr EGLint kMaxDevices = 16;
    EGLDeviceEXT devices[kMaxDevices];
    EGLint count = 0;
    if (query_devices(kMaxDevices, devices, &count) != EGL_TRUE || count == 0) return false;
    for (EGLint i = 0; i < count; ++i) {
      const char* extensions = query_string(devices[i], EGL_EXTENSIONS);
      if (extensions == nullptr || !std::string_view(extensions).contains("EGL_MESA_device_software")) return false;
    }
    return true;
  }();
  return answer;
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The page's function that takes the answer to one of its messages, by the message's id;
// it answers whether the page was still waiting for it.
constexpr const char* kAnswerCall =
    "return window.__WRENBOX_SHELL_ANSWER__ ? window.__WRENBOX_SHELL_ANSWER__(id, reply) : false;";

// The address of one answer on its way into the page, kept for the log line that says what
// became of it.
void on_answer_delivered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<AnswerAddress> answer(static_cast<AnswerAddress*>(data));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            answer->received);
  GError* error = nullptr;
  JSCValue* taken = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (taken == nullptr) {
    // The page went away under the call (a reload, a navigation, its web process ended).
    wrenbox_core::logging::debug("desktop",
                                 "Dropped the answer to bridge message {} (`{}`) of window `{}` after {} ms: {}",
                                 answer->message_id, answer->asked_for, answer->window_label, waited.count(),
                                 error != nullptr ? error->message : "the page is gone");
    if (error != nullptr) g_error_free(error);
    return;
  }
  const bool waiting = jsc_value_is_boolean(taken) && jsc_value_to_boolean(taken);
  g_object_unref(taken);
  if (waiting) {
    wrenbox_core::logging::debug("desktop", "Answered bridge message {} (`{}`) of window `{}` after {} ms",
                                 answer->message_id, answer->asked_for, answer->window_label, waited.count());
  } else {
    wrenbox_core::logging::debug("desktop",
                                 "Dropped the answer to bridge message {} (`{}`) of window `{}` after {} ms: the page "
                                 "no longer waits for it",
                                 answer->message_id, answer->asked_for, answer->window_label, waited.count());
  }
}

}  // namespace

ShellWindow::ShellWindow(Shell& shell, WebKitWebContext* context, const WindowOptions& options, uint64_t serial)
    : shell_(shell), options_(options), serial_(serial), token_(wrenbox_core::new_uuid_v4()) {
  content_manager_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_, kHandlerName, nullptr);
  g_signal_connect(content_manager_, "script-message-with-reply-received::wrenbox", G_CALLBACK(on_message), this);
  std::string script = bridge_script(options_.label, token_, only_software_gl());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_manager_, user_script);
  webkit_user_script_unref(user_script);
  if (WebKitUserContentFilter* filter = shell_.mail_frame_filter()) {
    webkit_user_content_manager_add_filter(content_manager_, filter);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, shell_.settings().development);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (only_software_gl()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Classic scrollbars, beside the content and always drawn: an overlay bar comes up under
    // every pointer that passes over a pane and fades out over a second, each frame of which
    // repaints the window in software. A classic bar never fades, and shows at rest how long
    // a list or a mail is and where the reader is in it. WebKit takes the choice from GTK's
    // setting, which it passes on to its web processes.
    g_object_set(gtk_settings_get_default(), "gtk-overlay-scrolling", FALSE, nullptr);
  }
  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                           content_manager_, "settings", settings, nullptr));
  g_object_unref(settings);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options_.title.c_str());
  gtk_window_set_default_size(window_, options_.width, options_.height);
  if (options_.min_width > 0 || options_.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = options_.min_width;
    geometry.min_height = options_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(window_, options_.decorations);
  gtk_window_set_resizable(window_, options_.resizable);
  gtk_window_set_focus_on_map(window_, options_.focus);
  if (options_.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (options_.maximized) gtk_window_maximize(window_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));

  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(web_view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(web_view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(web_view_, "motion-notify-event", G_CALLBACK(on_motion), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  webkit_web_view_load_uri(web_view_, options_.url.c_str());
  gtk_widget_show(GTK_WIDGET(web_view_));
  if (options_.visible) show_and_focus(options_.focus);
}

ShellWindow::~ShellWindow() {
  g_signal_handlers_disconnect_by_data(content_manager_, this);
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(web_view_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  g_object_unref(content_manager_);
}

bool ShellWindow::shows_app_page() const {
  const char* uri = webkit_web_view_get_uri(web_view_);
  return uri != nullptr && is_app_url(uri, shell_.settings().development);
}

void ShellWindow::deliver_event(std::string_view event, const json& payload) {
  // Both texts travel as JSON string literals, so nothing in them can change the script.
  run_script("window.__WRENBOX_SHELL_DELIVER__ && window.__WRENBOX_SHELL_DELIVER__(" + dump(json(event)) + ", " +
             dump(json(dump(payload))) + ");");
}

void ShellWindow::run_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(web_view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void ShellWindow::deliver_answer(const AnswerAddress& address, std::string envelope) {
  // Both texts reach the page as string arguments: nothing in them is read as script.
  if (!g_utf8_validate(envelope.data(), static_cast<gssize>(envelope.size()), nullptr)) {
    envelope = reply_text(std::unexpected("the command returned an unreadable result"));
  }
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "id", g_variant_new_string(address.message_id.c_str()));
  g_variant_dict_insert_value(&arguments, "reply", g_variant_new_string(envelope.c_str()));
  GVariant* packed = g_variant_ref_sink(g_variant_dict_end(&arguments));
  auto* in_flight = new AnswerAddress(address);
  webkit_web_view_call_async_javascript_function(web_view_, kAnswerCall, -1, packed, nullptr, nullptr, nullptr,
                                                 on_answer_delivered, in_flight);
  g_variant_unref(packed);
}

void ShellWindow::close() {
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}

void ShellWindow::minimize() { gtk_window_iconify(window_); }

void ShellWindow::toggle_maximize() {
  ++maximize_toggles_;
  if (gtk_window_is_maximized(window_)) {
    gtk_window_unmaximize(window_);
  } else if (gtk_window_get_resizable(window_)) {
    gtk_window_maximize(window_);
  }
}

wrenbox_core::Status ShellWindow::start_dragging() {
  if (!last_press_) return wrenbox_core::fail("no pointer press to start moving the window from");
  gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_->button), static_cast<gint>(last_press_->x_root),
                             static_cast<gint>(last_press_->y_root), last_press_->time);
  return {};
}

void ShellWindow::show_and_focus(bool focus) {
  gtk_widget_show(GTK_WIDGET(window_));
  if (focus) gtk_window_present(window_);
}

std::optional<GdkWindowEdge> ShellWindow::resize_edge_at(double x, double y) const {
  if (options_.decorations || !gtk_window_get_resizable(window_) || gtk_window_is_maximized(window_)) {
    return std::nullopt;
  }
  int width = gtk_widget_get_allocated_width(GTK_WIDGET(web_view_));
  int height = gtk_widget_get_allocated_height(GTK_WIDGET(web_view_));
  bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
  bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

gboolean ShellWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self_pointer) {
  auto* self = static_cast<ShellWindow*>(self_pointer);
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  if (event->button == GDK_BUTTON_PRIMARY) {
    if (auto edge = self->resize_edge_at(event->x, event->y)) {
      gtk_window_begin_resize_drag(self->window_, *edge, static_cast<gint>(event->button),
                                   static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
      return TRUE;
    }
  }
  self->last_press_ = *event;
  self->last_press_->window = nullptr;  // the copy must not outlive a GdkWindow it does not own
  self->last_press_->device = nullptr;
  self->last_press_->axes = nullptr;
  return FALSE;
}

gboolean ShellWindow::on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer self_pointer) {
  auto* self = static_cast<ShellWindow*>(self_pointer);
  if (self->options_.decorations) return FALSE;
  static const std::map<GdkWindowEdge, const char*> cursor_names{
      {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize"}, {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize"},
      {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize"}, {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize"},
      {GDK_WINDOW_EDGE_NORTH, "n-resize"},       {GDK_WINDOW_EDGE_SOUTH, "s-resize"},
      {GDK_WINDOW_EDGE_WEST, "w-resize"},        {GDK_WINDOW_EDGE_EAST, "e-resize"}};
  auto edge = self->resize_edge_at(event->x, event->y);
  if (!edge) return FALSE;  // the page sets its own cursors
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(gdk_window), cursor_names.at(*edge));
  gdk_window_set_cursor(gdk_window, cursor);
  if (cursor != nullptr) g_object_unref(cursor);
  return TRUE;
}

gboolean ShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer self_pointer) {
  auto* self = static_cast<ShellWindow*>(self_pointer);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Pages never open windows of their own; the main window creates windows through
    // the bridge, and links leave through the link-opening command.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view address = uri != nullptr ? uri : "";
  // The program's own pages, and the documents of its frames: inline ones, and those the
  // page made itself (a mail shown with its remote content). Anything else (a dropped
  // file, a link clicked inside a message) never replaces a page of ours.
  const bool development = self->shell_.settings().development;
  constexpr std::string_view kBlob = "blob:";
  bool allowed = is_app_url(address, development) || address == "about:blank" || address == "about:srcdoc" ||
                 (address.starts_with(kBlob) && is_app_url(address.substr(kBlob.size()), development));
  if (!allowed) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* ShellWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void ShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_pointer) {
  auto* self = static_cast<ShellWindow*>(self_pointer);
  if (event != WEBKIT_LOAD_FINISHED) return;
  self->shell_.page_loaded(*self);
}

void ShellWindow::on_destroy(GtkWidget*, gpointer self_pointer) {
  auto* self = static_cast<ShellWindow*>(self_pointer);
  self->window_ = nullptr;
  self->shell_.window_destroyed(self);
}

gboolean ShellWindow::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                 gpointer self_pointer) {
  static_cast<ShellWindow*>(self_pointer)->handle_message(message, reply);
  return TRUE;
}

void ShellWindow::handle_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  // A message the program does not take is refused at once, through WebKit's own reply,
  // while the message is being delivered. Every other message is answered later through
  // the page's answer function (see PageAnswer); WebKit's reply is left to answer itself
  // when this signal ends, so nothing of WebKit's outlives the message's delivery.
  const auto refuse = [&](const char* text) { webkit_script_message_reply_return_error_message(reply, text); };
  // Only our own pages, through our own injected script, reach the program.
  if (!shows_app_page()) {
    refuse("the bridge is not available to this page");
    return;
  }
  gchar* text = jsc_value_to_json(message, 0);
  json envelope = json::parse(text != nullptr ? text : "", nullptr, false);
  g_free(text);
  if (!envelope.is_object() || envelope.value("token", std::string()) != token_) {
    refuse("the bridge is not available to this frame");
    return;
  }
  const json kind = envelope.value("kind", json());
  const json name = envelope.value("name", json());
  const json id = envelope.value("id", json());
  json args = envelope.value("args", json::object());
  if (!name.is_string() || !id.is_string() || id.get_ref<const std::string&>().empty()) {
    refuse("bridge message without a name or an id");
    return;
  }
  PageAnswer answer(shell_, AnswerAddress{label(), serial_, id.get<std::string>(), name.get<std::string>(),
                                          std::chrono::steady_clock::now()});
  if (kind == "invoke") {
    shell_.invoke_command(*this, name.get<std::string>(), args, std::move(answer));
    return;
  }
  if (kind == "call") {
    std::move_only_function<void(BridgeOutcome)> async_reply =
        [answer = std::move(answer)](BridgeOutcome outcome) mutable { answer.give(reply_text(outcome)); };
    BridgeOutcome outcome = shell_.call_function(*this, name.get<std::string>(), args, async_reply);
    if (async_reply) async_reply(std::move(outcome));  // not taken by an asynchronous function
    return;
  }
  answer.give(reply_text(std::unexpected("unknown bridge message kind")));
}

}  // namespace wrenbox_desktop_lib
