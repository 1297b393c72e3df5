// The desktop window: GTK 3 + WebKitGTK, the page's bridge, run events, single instance and deep links.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "core/env.h"
#include "core/events.h"
#include "platform/single_instance.h"
#include "shell/dev_process_name.h"
#include "shell/event_log.h"
#include "shell/forwarded_links.h"
#include "shell/http_service.h"
#include "shell/linux/app_scheme.h"
#include "shell/linux/page_outbox.h"
#include "shell/page_protocol.h"
#include "shell/shell_services.h"
#include "shell/window.h"
#include "shell/window_control.h"
#include "updater/updater.h"

namespace lanterna {
namespace {

// A link the page opens in the system's browser; nothing waits on it, but a failure is worth a line.
void open_outside(const char* uri) {
    auto opened = open_url(uri);
    if (!opened.ok()) std::fprintf(stderr, "[shell] could not open %s: %s\n", uri, opened.error().c_str());
}

// Default window size in pixels, shared by the main window and the benchmark floor.
constexpr int kWidth = 1180;
constexpr int kHeight = 820;

// As close to the process's start as this file can see: static initialisation, before main.
const auto g_process_start = std::chrono::steady_clock::now();

// LANTERNA_TRACE_STARTUP=1: each start-up phase on standard error, in milliseconds since the process started.
bool trace_startup() {
    // The variable is read once; later changes to it have no effect.
    static const bool on = env_var("LANTERNA_TRACE_STARTUP").value_or("") == "1";
    return on;
}

// The kernel's record of when the process began (clock ticks since boot) against the boot clock, so the
// time spent loading libraries before static initialisation shows too.
void trace_process_start() {
    if (!trace_startup()) return;
    std::FILE* f = std::fopen("/proc/self/stat", "r");
    if (!f) return;
    char text[1024] = {0};
    std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    // The command name in parentheses may contain spaces, so counting starts after the last ')' as
    // field 2. Each space starts a new field, and the number after the 20th space is field 22, the
    // start time in ticks; if that field is never reached, start_ticks stays 0.
    const char* p = std::strrchr(text, ')');
    unsigned long long start_ticks = 0;
    for (int field = 2; p && *p; ++p) {
        if (*p != ' ') continue;
        if (++field == 22) {
            start_ticks = std::strtoull(p + 1, nullptr, 10);
            break;
        }
    }
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    double boot_ms = double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
    // The boot clock's now minus the start time is the process's age; subtracting the time since
    // static initialisation leaves the time before it. Example: now 100000 ms, start 99800 ms and
    // 150 ms since static initialisation give 50 ms.
    double start_ms = double(start_ticks) * 1000.0 / double(sysconf(_SC_CLK_TCK));
    auto since_static =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - g_process_start);
    std::fprintf(stderr, "[startup] exec to static initialisation: %.0f ms (kernel clock, 10 ms steps)\n",
                 boot_ms - start_ms - double(since_static.count()) / 1000.0);
}

void trace(const char* phase) {
    if (!trace_startup()) return;
    // Time elapsed since static initialisation, printed in milliseconds with one decimal.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - g_process_start);
    std::fprintf(stderr, "[startup] %8.1f ms  %s\n", double(us.count()) / 1000.0, phase);
}

void log_line(const char* text) {
    // Flushed at once because standard output is block-buffered when it is a pipe; without the
    // flush, a process reading the pipe would not see each line as it is written.
    std::fprintf(stdout, "[shell] %s\n", text);
    std::fflush(stdout);
}

// Benchmarks and tests drive the real page from a script file, only with the test hooks on.
void run_test_script(WebKitWebView* view) {
    // Needs both LANTERNA_TEST_HOOKS=1 and a non-empty LANTERNA_TEST_SCRIPT; an unreadable file is
    // reported and skipped. The script runs in the page with no result callback, so its outcome is
    // not observed here.
    if (env_var("LANTERNA_TEST_HOOKS").value_or("") != "1") return;
    auto path = env_var("LANTERNA_TEST_SCRIPT");
    if (!path || path->empty()) return;
    gchar* text = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(path->c_str(), &text, &size, nullptr)) {
        std::fprintf(stderr, "[shell] cannot read the test script\n");
        return;
    }
    webkit_web_view_evaluate_javascript(view, text, gssize(size), nullptr, nullptr, nullptr, nullptr, nullptr);
    g_free(text);
}

class WindowApp;

// Carries the page's shell services out to the window. Each call reaches the WindowApp it
// references, which owns it through host_ and so outlives it.
class WindowShellHost : public ShellHost {
public:
    explicit WindowShellHost(WindowApp& app) : app_(app) {}
    void choose_path(DialogKind kind, const DialogOptions& options, ServiceDone done) override;
    Result<Json> set_zoom(double factor) override;
    Result<Json> set_decorations(bool on) override {
        // An error status becomes an error result; success answers null, like the other services.
        auto status = set_main_window_decorations(on);
        if (!status.ok()) return make_error(status.error());
        return Json(nullptr);
    }
    Result<Json> start_drag() override;
    Result<Json> show_window() override;
    Result<Json> relaunch() override;
    Result<Json> exit_process(int code) override;
    Json current_deep_links() override;

private:
    WindowApp& app_;
};

// Owns the GTK window, the web view, the outbox, the shell host and the relay's HTTP service. Its
// static callbacks receive `this` as user data, so the object must stay at one address while the
// main loop can still call them; run_window keeps it on its stack for that whole span.
class WindowApp {
public:
    WindowApp(const ShellContext& context, std::vector<std::string> argv)
        : context_(context), state_(context.state), argv_(std::move(argv)) {}

    void build();
    // Blocks until quit stops the main loop.
    void run() { gtk_main(); }
    void shutdown();

    // Shows a hidden window, restores a minimized one and raises it.
    void bring_forward() {
        gtk_widget_show(window_);
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_window_present(GTK_WINDOW(window_));
    }
    void quit(int code) {
        // The code is stored before the loop stops, and run_window reads it after run returns.
        exit_code_ = code;
        gtk_main_quit();
    }
    // Must be called before build, which adds the launch watch only when the fd is valid; with a
    // -1 fd the window runs without one.
    void take_instance_socket(int fd, std::string path) {
        instance_fd_ = fd;
        instance_path_ = std::move(path);
    }
    void release_instance_socket() {
        // A second call does nothing, because the fd is reset to -1 after the socket is closed and
        // its file removed; after that, a new launch no longer finds this instance.
        if (instance_fd_ < 0) return;
        close(instance_fd_);
        unlink(instance_path_.c_str());
        instance_fd_ = -1;
    }

    int exit_code() const { return exit_code_; }
    GtkWidget* window() { return window_; }
    WebKitWebView* view() { return view_; }
    const std::vector<std::string>& argv() const { return argv_; }
    AppState& state() { return state_; }
    // Runs the context's exit sequence on this window's state; run_window and relaunch both call
    // it.
    void run_exit_sequence() { context_.exit_sequence(state_); }

private:
    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer self);
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_launch(gint fd, GIOCondition, gpointer self);
    static gboolean on_quit_signal(gpointer self);
    static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self);

    void handle_message(const std::string& text);

    const ShellContext& context_;
    // Constructed from context.state; the commands dispatched from the page run against this
    // member.
    AppState state_;
    std::vector<std::string> argv_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::unique_ptr<PageOutbox> outbox_;
    std::unique_ptr<WindowShellHost> host_;
    // The page's HTTP requests (the app scheme's relay path); the web view's loads own them, so a reload or
    // an abort ends them with the load.
    HttpService http_;
    // Token from subscribe_events, which shutdown uses to unsubscribe.
    int event_token_ = 0;
    // The listening single-instance socket and its file path; the fd is -1 when the window runs
    // without one.
    int instance_fd_ = -1;
    std::string instance_path_;
    int exit_code_ = 0;
    // The page can report ready again after a reload; only the first report traces, logs and runs
    // the test script.
    bool ready_logged_ = false;
};

void WindowApp::build() {
    // The scheme is registered on the default context before the view exists, so the first load of
    // the start URI finds it.
    WebKitWebContext* context = webkit_web_context_get_default();
    register_app_scheme(context, http_);
    trace("web context ready");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Messages the page posts to the handler named lanterna arrive in on_message.
    g_signal_connect(content, "script-message-received::lanterna", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler(content, "lanterna");

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    // The view keeps the content manager, so this reference is no longer needed.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    // Developer tools are on only when QUILLION_DEV_MODE is 1; software rendering is used only
    // when LANTERNA_SOFTWARE_RENDERING is 1.
    webkit_settings_set_enable_developer_extras(settings, env_var("QUILLION_DEV_MODE").value_or("") == "1");
    if (env_var("LANTERNA_SOFTWARE_RENDERING").value_or("") == "1")
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, "main");
    gtk_window_set_title(GTK_WINDOW(window_), "Lanterna");
    gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);

    outbox_ = std::make_unique<PageOutbox>(view_);
    host_ = std::make_unique<WindowShellHost>(*this);
    // Each event reaches the page as a script call queued in the outbox, which runs it on the main
    // loop.
    event_token_ = subscribe_events(
        [this](const std::string& name, const Json& payload) { outbox_->post(script_emit(name, payload)); });
    // Decorations are applied to this window through this handler until shutdown clears it.
    set_main_window_decorations_handler([this](bool on) -> Status {
        gtk_window_set_decorated(GTK_WINDOW(window_), on ? TRUE : FALSE);
        return ok_status();
    });

    // New launches arrive on the socket; SIGINT and SIGTERM end the main loop through quit(0), so
    // run_window's cleanup still runs.
    if (instance_fd_ >= 0) g_unix_fd_add(instance_fd_, G_IO_IN, on_launch, this);
    g_unix_signal_add(SIGINT, on_quit_signal, this);
    g_unix_signal_add(SIGTERM, on_quit_signal, this);

    // The page load starts before the window is shown; both steps are traced when tracing is on.
    webkit_web_view_load_uri(view_, kAppStartUri);
    trace("page load started");
    gtk_widget_show_all(window_);
    trace("window shown");
}

void WindowApp::shutdown() {
    // The decorations handler and the event subscription are cleared first, so nothing new is
    // queued; closing the outbox then turns an already scheduled flush into a no-op, and the
    // socket is released last.
    set_main_window_decorations_handler({});
    unsubscribe_events(event_token_);
    outbox_->close();
    release_instance_socket();
}

gboolean WindowApp::on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    // The close button hides; the engine and its sidecars keep running and commands are still served.
    gtk_widget_hide(widget);
    // Returning TRUE stops the default handler, so the window is not destroyed; bring_forward
    // shows it again.
    return TRUE;
}

gboolean WindowApp::on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<WindowApp*>(data);
    // Ctrl+Q in either case quits with code 0; every other key goes on to the web view.
    if ((event->state & GDK_CONTROL_MASK) && (event->keyval == GDK_KEY_q || event->keyval == GDK_KEY_Q)) {
        self->quit(0);
        return TRUE;
    }
    return FALSE;
}

gboolean WindowApp::on_quit_signal(gpointer data) {
    static_cast<WindowApp*>(data)->quit(0);
    return G_SOURCE_REMOVE;
}

gboolean WindowApp::on_launch(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<WindowApp*>(data);
    // A failed accept is ignored and the watch stays; every path returns G_SOURCE_CONTINUE, so
    // later launches are still heard.
    auto launch = accept_launch(fd);
    if (!launch) return G_SOURCE_CONTINUE;
    // A forwarded launch brings the window forward even when it has no links to pass on.
    self->bring_forward();
    auto links = forwarded_links(launch->argv);
    if (links.empty()) return G_SOURCE_CONTINUE;
    emit_event("lanterna:deep-link-native", Json(links));
    // The deep-link service's own channel; the page drops a link it already took on the other one.
    self->outbox_->post(script_emit("deeplink.opened", Json(links)));
    return G_SOURCE_CONTINUE;
}

void WindowApp::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<WindowApp*>(data);
    // Only the app's own pages reach native code.
    if (!is_app_uri(webkit_web_view_get_uri(self->view_))) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Only string messages are handled; the text is copied before the JS string is freed.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message(text);
    g_free(text);
    self->handle_message(message);
}

void WindowApp::handle_message(const std::string& text) {
    // An unparsable message is logged and dropped.
    auto parsed = parse_page_message(text);
    if (!parsed.ok()) {
        std::fprintf(stderr, "[shell] %s\n", parsed.error().c_str());
        return;
    }
    PageMessage& m = *parsed;
    switch (m.kind) {
        case PageMessageKind::Ready:
            if (!ready_logged_) {
                ready_logged_ = true;
                trace("first frame (page ready)");
                log_line("ready");
                run_test_script(view_);
            }
            return;
        case PageMessageKind::Invoke: {
            // Both kinds answer through the outbox with the page's own id, so a reply from any
            // thread still resolves the right call.
            auto id = m.id;
            context_.registry.dispatch(m.name, m.args, state_,
                                       [this, id](const Result<Json>& r) { outbox_->post(script_resolve(id, r)); });
            return;
        }
        case PageMessageKind::Shell: {
            auto id = m.id;
            run_shell_service(m.name, m.args, *host_,
                              [this, id](const Result<Json>& r) { outbox_->post(script_resolve(id, r)); });
            return;
        }
    }
}

gboolean WindowApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
    // Responses keep WebKit's default handling; only navigation and new-window decisions are made
    // here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    guint modifiers = webkit_navigation_action_get_modifiers(action);
    bool modified = (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    // An app URI loads in place only as a plain navigation; opening it in a new window, or with
    // Ctrl or Shift held, is ignored.
    if (is_app_uri(uri) && !new_window && !modified) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The web view never leaves the app: outside links go to the system's handler, the rest nowhere.
    if (uri && is_external_url(uri) && webkit_navigation_action_is_user_gesture(action)) open_outside(uri);
    // Every other case is ignored, including an external link that lacks a user gesture.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* WindowApp::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Returning null creates no new web view; an external link is opened outside, with no
    // user-gesture check here.
    if (uri && is_external_url(uri)) open_outside(uri);
    return nullptr;
}

gboolean WindowApp::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<WindowApp*>(data);
    auto type = webkit_script_dialog_get_dialog_type(dialog);
    // Prompts and all other dialog types return FALSE and get WebKit's default handling.
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    GtkWidget* box = gtk_message_dialog_new(
        GTK_WINDOW(self->window_), GTK_DIALOG_MODAL, confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
        confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), "Lanterna");
    // gtk_dialog_run blocks in a nested main loop until the user answers; confirm is true only for
    // OK, so closing the dialog counts as cancel.
    int response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
    return TRUE;
}

void WindowApp::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) trace("page load committed");
    if (event == WEBKIT_LOAD_FINISHED) trace("page load finished");
}

void WindowShellHost::choose_path(DialogKind kind, const DialogOptions& options, ServiceDone done) {
    // Folder and Save each choose their own action; any other kind opens a file.
    GtkFileChooserAction action = kind == DialogKind::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                  : kind == DialogKind::Save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                             : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = options.title.value_or(kind == DialogKind::Save ? "Save" : "Open");
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(app_.window()), action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    if (kind == DialogKind::Save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (options.default_path && !options.default_path->empty()) {
        const std::string& path = *options.default_path;
        // An existing folder becomes the starting folder. For Save, a file path is split:
        // "/tmp/notes.txt" starts in "/tmp" when that folder exists and proposes "notes.txt". For
        // Open, the path is preselected as a file.
        if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(fc, path.c_str());
        } else if (kind == DialogKind::Save) {
            gchar* dir = g_path_get_dirname(path.c_str());
            gchar* base = g_path_get_basename(path.c_str());
            if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(fc, dir);
            gtk_file_chooser_set_current_name(fc, base);
            g_free(dir);
            g_free(base);
        } else {
            gtk_file_chooser_set_filename(fc, path.c_str());
        }
    }
    for (const auto& f : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        // Each extension becomes a glob: "md" matches "*.md".
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(fc, filter);
    }
    // The callback moves to the heap because it must outlive this call; the response handler runs
    // it once with the path or null, then deletes it and releases the chooser.
    auto* pending = new ServiceDone(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         auto* finish = static_cast<ServiceDone*>(data);
                         Json answer(nullptr);
                         // Only Accept yields a path; cancelling, or a missing filename, answers
                         // null.
                         if (response == GTK_RESPONSE_ACCEPT) {
                             gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                             if (name) answer = std::string(name);
                             g_free(name);
                         }
                         (*finish)(answer);
                         delete finish;
                         g_object_unref(dialog);
                     }),
                     pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

Result<Json> WindowShellHost::set_zoom(double factor) {
    webkit_web_view_set_zoom_level(app_.view(), factor);
    return Json(nullptr);
}

Result<Json> WindowShellHost::start_drag() {
    // Without a realized window or a pointer device nothing is dragged, yet the call still
    // succeeds.
    GdkWindow* gdk_window = gtk_widget_get_window(app_.window());
    if (!gdk_window) return Json(nullptr);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return Json(nullptr);
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Starts a move with button 1 from the pointer's current position in root coordinates.
    gtk_window_begin_move_drag(GTK_WINDOW(app_.window()), 1, x, y, GDK_CURRENT_TIME);
    return Json(nullptr);
}

Result<Json> WindowShellHost::show_window() {
    app_.bring_forward();
    return Json(nullptr);
}

Result<Json> WindowShellHost::relaunch() {
    // The new process must find no running instance, or it would hand itself back to us.
    app_.run_exit_sequence();
    app_.release_instance_socket();
    std::vector<char*> argv;
    std::string exe = "/proc/self/exe";
    char resolved[4096];
    // readlink does not terminate the text, so it is terminated by hand; on failure exe stays
    // "/proc/self/exe".
    ssize_t n = readlink(exe.c_str(), resolved, sizeof resolved - 1);
    if (n > 0) {
        resolved[n] = 0;
        // After an update the new version is the one `current` points at, not the folder this process came from.
        exe = updater::restart_program(resolved).string();
    }
    // The new process gets only the program path, without this process's arguments.
    std::vector<std::string> args = {exe};
    argv.push_back(args[0].data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return make_error("Failed to relaunch: " + text);
    }
    // This process ends only after the spawn has succeeded.
    app_.quit(0);
    return Json(nullptr);
}

Result<Json> WindowShellHost::exit_process(int code) {
    app_.quit(code);
    return Json(nullptr);
}

// The links come from the arguments this process was started with.
Json WindowShellHost::current_deep_links() { return Json(forwarded_links(app_.argv())); }

// The first message of the floor's page is its ready; with the test hooks on, a test script then runs in the
// bare page (no content policy) and reports lines starting "report ".
void floor_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    std::string message = text ? text : "";
    g_free(text);
    // A non-string message counts as empty and is ignored. The floor keeps no ready flag, so each
    // ready message repeats these steps.
    if (message == "ready") {
        trace("first frame (page ready)");
        log_line("ready");
        run_test_script(WEBKIT_WEB_VIEW(view));
    } else if (message.rfind("report ", 0) == 0) {
        log_line(message.c_str());
    }
}

// The floor the window's start is measured against: a bare web view loading an empty page, announcing its first
// frame the way the interface does ("[shell] ready"). Hidden: only the benchmark starts it.
WindowOutcome run_bench_floor(int argc, char** argv, int& exit_code) {
    // The floor has no app scheme, bridge, outbox or single-instance socket: a plain view loads
    // inline HTML whose script posts ready at once.
    if (!gtk_init_check(&argc, &argv)) return WindowOutcome::NoDisplay;
    trace("GTK initialised");
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "lanterna");
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_signal_connect(content, "script-message-received::lanterna", G_CALLBACK(floor_message), view);
    g_object_unref(content);
    if (env_var("LANTERNA_SOFTWARE_RENDERING").value_or("") == "1")
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Lanterna floor");
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_html(
        view,
        "<!doctype html><html><body><script>webkit.messageHandlers.lanterna.postMessage('ready')</script></body></html>",
        "about:blank");
    gtk_widget_show_all(window);
    trace("window shown");
    // Either signal ends the loop; the window is then destroyed, and the exit code is always 0.
    g_unix_signal_add(
        SIGTERM,
        +[](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    g_unix_signal_add(
        SIGINT,
        +[](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    gtk_widget_destroy(window);
    exit_code = 0;
    return WindowOutcome::Ran;
}

void set_dev_process_name() {
    // PR_SET_NAME renames the calling thread as process tools show it, truncated to 15 characters.
    if (renames_process_for_dev_mode(env_var("QUILLION_DEV_MODE"))) prctl(PR_SET_NAME, kDevProcessName, 0, 0, 0);
}

}  // namespace

// The order matters. The launch is handed to a running instance before GTK is touched, so a repeat
// launch ends quickly and works even without a display; only then does this process claim the
// socket, build and run the window, and clean up after the loop ends. Ran with exit code 0 also
// covers a launch that only handed over.
WindowOutcome run_window(const ShellContext& context, int argc, char** argv, int& exit_code) {
    auto started = std::chrono::steady_clock::now();
    trace_process_start();
    std::vector<std::string> args(argv, argv + argc);
    // Only exactly one argument, --bench-floor, starts the floor; alongside other arguments the
    // flag is passed on as an ordinary argument.
    if (args.size() == 2 && args[1] == "--bench-floor") return run_bench_floor(argc, argv, exit_code);
    std::string socket_path = instance_socket_path();
    char cwd[4096] = {0};
    // If getcwd fails, an empty working directory is sent.
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    if (hand_to_running_instance(socket_path, LaunchMessage{args, cwd})) {
        exit_code = 0;
        return WindowOutcome::Ran;
    }
    trace("window entry");
    // NoDisplay comes back only after the hand-over attempt, so a launch without a display can
    // still reach a running window.
    if (!gtk_init_check(&argc, &argv)) return WindowOutcome::NoDisplay;
    trace("GTK initialised");
    int listen_fd = listen_as_instance(socket_path);
    if (listen_fd < 0) {
        // Another first launch won the race: hand over to it.
        if (hand_to_running_instance(socket_path, LaunchMessage{args, cwd})) {
            exit_code = 0;
            return WindowOutcome::Ran;
        }
        // With neither a socket nor an instance to hand to, this window runs alone, and later
        // launches are not handed to it.
        std::fprintf(stderr, "[shell] single-instance socket unavailable; running without it\n");
    }
    // Only the instance that shows the interface brings up what it needs; a launch that handed over ends at once.
    if (context.interface_starting) context.interface_starting();
    install_event_log();
    g_set_application_name("Lanterna");
    set_dev_process_name();

    WindowApp window(context, args);
    window.take_instance_socket(listen_fd, socket_path);
    window.build();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Measured from entering run_window, so it includes the hand-over check and GTK start.
    std::fprintf(stdout, "[shell] window built in %lld ms\n", (long long)ms.count());
    std::fflush(stdout);
    window.run();
    // Quit and the final exit both stop the children; the second run finds nothing left.
    window.run_exit_sequence();
    window.shutdown();
    window.run_exit_sequence();
    // The code that quit recorded; it is 0 unless exit_process asked for another.
    exit_code = window.exit_code();
    return WindowOutcome::Ran;
}

}  // namespace lanterna
