/*
 * Runs a GTK application with one window around a WebKit view, and carries calls, events and
 * navigation between the page and the program. `create` checks the context and the display and
 * connects the signals; `run` then reads the hooks and enters the main loop, where start-up builds
 * the window hidden and the command line goes to the callbacks. A page message is parsed, handed
 * to the command callback and answered through a shared pending reply. Answers, events, focus and
 * exit requests pass through one locked queue, which an idle source empties on the main thread in
 * posting order.
 */
#include "console/shell/shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>

#include "console/helpers.h"
#include "console/messages.h"
#include "console/shell/asset_scheme.h"
#include "console/shell/ipc_bridge.h"
#include "console/shell/navigation.h"

namespace zub::shell {

namespace {

// The signal detail and the probe script below spell this name out again; all three must match, or
// the probe's message reaches no handler.
constexpr const char* kStartupProbeHandler = "zubStartupProbe";

// `--automation` counts only while `console::test_automation()` is true; the probe file is taken
// from the environment in either case.
ShellTestHooks read_test_hooks(int argc, char** argv) {
  ShellTestHooks hooks;
  if (console::test_automation()) {
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]) == "--automation") hooks.automation = true;
    }
  }
  if (const char* probe = std::getenv("ZUB_STARTUP_PROBE"); probe != nullptr) {
    hooks.startup_probe_file = probe;
  }
  return hooks;
}

// Copies the strings, so the caller may free `argv` at once. A null entry becomes an empty string,
// which keeps the later arguments at their positions.
std::vector<std::string> to_args(gchar** argv, int argc) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return args;
}

}  // namespace

// A page call waiting for its answer. Holds WebKit objects, which are only
// released on the main thread.
class PendingReply {
 public:
  // Takes a reference of its own to both objects, because the answer may come long after the
  // message handler has returned.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  // A copy would release the same two references a second time.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    // The idle callback runs when this object is already gone, so the two pointers travel in a
    // heap block of their own, which the callback deletes.
    struct Refs {
      WebKitScriptMessageReply* reply;
      JSCContext* js;
    };
    // The last owner may be a task thread: hand the release to the main loop.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* refs = static_cast<Refs*>(p);
          webkit_script_message_reply_unref(refs->reply);
          g_object_unref(refs->js);
          delete refs;
          return G_SOURCE_REMOVE;
        },
        new Refs{reply_, js_}, nullptr);
  }

  // Main thread only. Later answers are ignored.
  void send(const std::string& text) {
    // The first answer wins. If a command answers and then throws, both texts are queued and the
    // second one stops here.
    if (sent_) return;
    sent_ = true;
    JSCValue* value = jsc_value_new_string(js_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  bool sent_ = false;
};

// The signal handlers get this object's address as their user data, so it must stay in one place;
// moving the `unique_ptr` that owns it does not change the address. Only the queue and its flag
// are locked, the other fields being left to the main thread.
struct Shell::Impl {
  webui::ApplicationContext context;
  ShellCallbacks callbacks;
  ShellTestHooks hooks;
  Shell* owner = nullptr;

  GtkApplication* app = nullptr;
  // `window` and `view` are null until start-up and again once the window is destroyed, so queued
  // work has to check them when it runs.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;

  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  // True from the post that adds an idle source until the drain takes the batch. Guarded by
  // `queue_mutex`, like the queue.
  bool drain_scheduled = false;

  bool exit_requested = false;
  int exit_status = 0;

  ~Impl() {
    if (app != nullptr) g_object_unref(app);
  }

  // Runs `fn` on the main thread, after everything posted before it.
  void post(std::function<void()> fn) {
    bool schedule = false;
    {
      std::lock_guard<std::mutex> guard(queue_mutex);
      queue.push_back(std::move(fn));
      // Only the post that finds no drain pending adds a source: three posts before the loop turns
      // give one source and one batch of three.
      schedule = !drain_scheduled;
      drain_scheduled = true;
    }
    // An idle source, not g_main_context_invoke: the latter runs the function
    // on the calling thread when no loop owns the context (before start-up,
    // after the loop ended), and GTK must never be touched off the main thread.
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
  }

  static gboolean drain(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> guard(self->queue_mutex);
      // The batch is taken under the lock but run without it, so a function may itself call `post`
      // without a deadlock. Clearing the flag in the same step makes such a post schedule a new
      // drain instead of waiting in the queue with none to come.
      batch.swap(self->queue);
      self->drain_scheduled = false;
    }
    for (auto& fn : batch) {
      // The try sits inside the loop, so a function that throws ends only itself and the rest of
      // the batch still runs.
      try {
        fn();
      } catch (...) {
        // Nothing crosses the C callback.
      }
    }
    return G_SOURCE_REMOVE;
  }

  // --- start-up -----------------------------------------------------------

  static void on_startup(GApplication*, gpointer data) {
    // GApplication emits this in the first instance only and ahead of the command line, so the
    // window exists by the time `setup` is called.
    static_cast<Impl*>(data)->create_window();
  }

  WebKitWebContext* create_web_context() {
    // Persistent storage so that the page's local storage survives a restart.
    const std::string base =
        std::string(g_get_user_data_dir()) + "/" + context.identity.bundle_identifier;
    // With `/d` as the user data directory and `app.id` as the identifier this is
    // `/d/app.id/webkit/data`. A changed identifier therefore starts with empty page storage.
    const std::string data_dir = base + "/webkit/data";
    const std::string cache_dir = base + "/webkit/cache";
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    webkit_web_context_register_uri_scheme(ctx, std::string(webui::kAppScheme).c_str(),
                                           &Impl::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(webui::kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(
        security, std::string(webui::kAppScheme).c_str());

    if (hooks.automation) {
      webkit_web_context_set_automation_allowed(ctx, TRUE);
      g_signal_connect(ctx, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
    }
    return ctx;
  }

  WebKitUserContentManager* create_content_manager() {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandler,
                                                                           nullptr);
    // The part after `::` selects the handler by name and must equal `kBridgeHandler`.
    g_signal_connect(ucm, "script-message-with-reply-received::zub",
                     G_CALLBACK(&Impl::on_bridge_message), this);
    const std::string script = bridge_script();
    // Injected at document start, so the page's own scripts already find the bridge, and in the
    // top frame only, so embedded frames do not get it.
    WebKitUserScript* bridge =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, bridge);
    webkit_user_script_unref(bridge);

    // The probe script posts the page's clock in milliseconds as soon as a document starts;
    // `on_startup_probe` writes it to the file.
    if (!hooks.startup_probe_file.empty()) {
      webkit_user_content_manager_register_script_message_handler(ucm, kStartupProbeHandler);
      g_signal_connect(ucm, "script-message-received::zubStartupProbe",
                       G_CALLBACK(&Impl::on_startup_probe), this);
      WebKitUserScript* probe = webkit_user_script_new(
          "window.webkit.messageHandlers.zubStartupProbe.postMessage(String(Date.now()));",
          WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
          nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, probe);
      webkit_user_script_unref(probe);
    }
    return ucm;
  }

  void create_window() {
    const webui::WindowConfig* config = context.window("main");
    // `create` has already refused a context without this entry.
    if (config == nullptr) return;
    web_context = create_web_context();
    WebKitUserContentManager* ucm = create_content_manager();
    // These three properties can only be set while the view is being constructed, hence
    // `g_object_new` with all of them at once.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                        "user-content-manager", ucm, "is-controlled-by-automation",
                                        hooks.automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), this);
    g_signal_connect(view, "close", G_CALLBACK(&Impl::on_close), this);
    // Dropped files are taken by the shell and refused: the view accepts no drops.
    gtk_drag_dest_unset(GTK_WIDGET(view));

    // Belonging to the application, the window keeps the main loop running even while hidden. Once
    // it is destroyed no window is left, and `run` can return.
    window = gtk_application_window_new(app);
    // Closing the window destroys it (and the view): forget both.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       self->window = nullptr;
                       self->view = nullptr;
                     }),
                     this);
    gtk_widget_set_name(window, config->label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), config->title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config->width, config->height);
    GdkGeometry hints{};
    hints.min_width = config->min_width;
    hints.min_height = config->min_height;
    // The mask makes GTK read the two minimum fields only; the zeros in the rest of `hints` do not
    // count as limits.
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), config->resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config->decorations);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), config->focus);
    set_icon();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));  // the window itself stays hidden

    // Loading comes last, so that the scheme handler, the scripts and the policy signals are in
    // place before the page's first request.
    webkit_web_view_load_uri(view, app_url(config->url).c_str());
  }

  void set_icon() {
    const webui::WindowIcon& icon = context.default_window_icon;
    // Four bytes for each pixel: a 32 by 32 icon needs 4,096. With another count the window gets
    // no icon, because the pixbuf takes its rows as `width * 4` bytes each.
    if (icon.rgba.size() != static_cast<std::size_t>(icon.width * icon.height * 4)) return;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                  icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }

  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> args = to_args(argv, argc);
    g_strfreev(argv);
    try {
      // The first process handles its own launch and the later ones here. A remote launch comes
      // with its own working directory, since relative paths in its arguments do not refer to this
      // process's directory.
      if (!g_application_command_line_get_is_remote(line)) {
        if (self->callbacks.setup) self->callbacks.setup(args);
      } else {
        const gchar* cwd = g_application_command_line_get_cwd(line);
        if (self->callbacks.second_launch) self->callbacks.second_launch(args, cwd ? cwd : "");
      }
    } catch (...) {
      // The set-up step and the second-launch callback cannot fail.
    }
    // A second launch ends with this status, without a window of its own.
    return 0;
  }

  // --- page services ------------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const SchemeResponse r = resolve_scheme_request(webkit_uri_scheme_request_get_uri(request));
    // Copies the body, because WebKit may read the stream after `r` has gone out of scope.
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), r.reason.c_str());
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    // The same type as a header, so that the page's fetch() sees it too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Shared, because the callback may keep `answer` beyond this function, and a `std::function`
    // must be copyable while the reply is not.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // Starts as the refusal, so a message that is not a string, or gives no bytes, is answered
    // like one that does not parse.
    zub::Result<BridgeCall> call = zub::Err("无效的命令调用");
    if (jsc_value_is_string(value)) {
      // With its length: a NUL inside the message must not hide what follows it.
      if (GBytes* bytes = jsc_value_to_string_as_bytes(value)) {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        call = parse_bridge_call(std::string_view(data != nullptr ? data : "", size));
        g_bytes_unref(bytes);
      }
    }
    if (!call.ok()) {
      pending->send(encode_bridge_reply(std::move(call).take_error()));
      return TRUE;
    }
    // May be called from a task thread: the text is encoded there, and only the sending is queued
    // for the main thread.
    CommandReply answer = [self, pending](zub::Result<nlohmann::ordered_json> result) {
      self->post([pending, text = encode_bridge_reply(result)] { pending->send(text); });
    };
    bool known = false;
    try {
      // A missing command callback counts as an unknown command, the same as one that returns
      // false.
      known = self->callbacks.command && self->callbacks.command(call->command, call->args, answer);
    } catch (...) {
      // Without this the unknown-command reply below would be sent at once, ahead of the queued
      // "内部错误", and the page would never see the real cause.
      known = true;
      answer(zub::Err("内部错误"));
    }
    if (!known) {
      pending->send(
          encode_bridge_reply(zub::Err(console::messages::unknown_command(call->command))));
    }
    return TRUE;
  }

  static void on_startup_probe(WebKitUserContentManager*, WebKitJavascriptResult* result,
                               gpointer data) {
    auto* self = static_cast<Impl*>(data);
    gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    // Opened for writing afresh each time, so after a reload the file holds the time of the latest
    // document.
    if (FILE* f = std::fopen(self->hooks.startup_probe_file.c_str(), "w")) {
      std::fprintf(f, "%s\n", text != nullptr ? text : "");
      std::fclose(f);
    }
    g_free(text);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    // Other decisions, such as those on responses, are left to WebKit's default by returning
    // FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A missing address becomes an empty one, which is classified as refused.
    const std::string target = uri != nullptr ? uri : "";
    const NavigationVerdict verdict = classify_navigation(target);
    // The app's own address is allowed in this window only; as a new-window request it falls
    // through and is ignored.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        verdict == NavigationVerdict::kAllow) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // No new windows, and nothing outside the app's scheme in this one. A web
    // link the user followed goes to the system browser.
    const bool followed_link =
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (verdict == NavigationVerdict::kOpenExternal && followed_link) {
      open_in_system_browser(target);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // The page (or a test driver) closed its window: close it as the title
  // bar's close button would, which ends the program.
  static void on_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->window != nullptr) gtk_window_close(GTK_WINDOW(self->window));
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context.identity.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_web_view), self);
  }

  static WebKitWebView* on_automation_web_view(WebKitAutomationSession*, gpointer data) {
    // Hands the session the view that is already there instead of making a second one.
    return static_cast<Impl*>(data)->view;
  }

  // --- window requests ----------------------------------------------------

  void focus_now() {
    if (window == nullptr) return;
    // `create_window` leaves the window hidden, so this is also what makes it visible for the
    // first time.
    gtk_widget_show(window);
    // A widget has a GDK window only once it is realized, so the result can be null.
    if (GdkWindow* gdk = gtk_widget_get_window(window)) {
      if (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) {
        gtk_window_deiconify(GTK_WINDOW(window));
      }
    }
    gtk_window_present(GTK_WINDOW(window));
  }
};

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

// Defined here because `unique_ptr` needs the complete `Impl` to delete it.
Shell::~Shell() = default;

zub::Result<std::unique_ptr<Shell>> Shell::create(const webui::ApplicationContext& context,
                                                  ShellCallbacks callbacks) {
  if (context.window("main") == nullptr) return zub::Err("no window `main` in the context");
  // Tried here so that a missing display comes back as an error to the caller, instead of ending
  // the process inside `run`.
  if (!gtk_init_check(nullptr, nullptr)) return zub::Err("cannot open the display");
  auto impl = std::make_unique<Impl>();
  impl->context = context;
  impl->callbacks = std::move(callbacks);
  // One instance per user session: later launches hand their arguments to the
  // running one through the session bus and end.
  impl->app = gtk_application_new(context.identity.bundle_identifier.c_str(),
                                  G_APPLICATION_HANDLES_COMMAND_LINE);
  if (impl->app == nullptr) return zub::Err("cannot create the application");
  g_signal_connect(impl->app, "startup", G_CALLBACK(&Impl::on_startup), impl.get());
  g_signal_connect(impl->app, "command-line", G_CALLBACK(&Impl::on_command_line), impl.get());
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

int Shell::run(int argc, char** argv) {
  // Must come before the loop starts: `create_window` reads the hooks during start-up.
  impl_->hooks = read_test_hooks(argc, argv);
  const int status = g_application_run(G_APPLICATION(impl_->app), argc, argv);
  // Quitting the application leaves its window standing, so it is destroyed here. After a normal
  // close the destroy handler has already set the pointer to null.
  if (impl_->window != nullptr) {
    gtk_widget_destroy(impl_->window);
    impl_->window = nullptr;
  }
  // `g_application_quit` takes no status, so a requested one is kept in `Impl` and replaces what
  // the loop returned.
  return impl_->exit_requested ? impl_->exit_status : status;
}

void Shell::emit(const std::string& event, nlohmann::ordered_json payload) {
  std::string script = event_dispatch_script(event, payload);
  Impl* impl = impl_.get();
  impl->post([impl, script = std::move(script)] {
    // Checked when the script is due, not when it was posted: an event that arrives after the
    // window has closed is dropped.
    if (impl->view == nullptr) return;
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

void Shell::focus_main_window() {
  Impl* impl = impl_.get();
  impl->post([impl] { impl->focus_now(); });
}

void Shell::request_exit(int status) {
  Impl* impl = impl_.get();
  // Queued like the rest, so events emitted before the request are handed to the view first. If
  // two requests land in one batch, the later status holds.
  impl->post([impl, status] {
    impl->exit_requested = true;
    impl->exit_status = status;
    g_application_quit(G_APPLICATION(impl->app));
  });
}

}  // namespace zub::shell
