#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "assets/assets.hpp"
#include "ui/allocator.hpp"
#include "ui/events.hpp"
#include "ui/runtime.hpp"
#include "version.hpp"

namespace vesk::shell {

namespace {

constexpr std::string_view kOrigin = "app://local/";

// Owns one GObject reference.
template <typename T>
class GPtr {
  public:
    GPtr() = default;
    explicit GPtr(T* p) : p_(p) {}
    GPtr(const GPtr&) = delete;
    GPtr& operator=(const GPtr&) = delete;
    GPtr(GPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ~GPtr() {
        if (p_) g_object_unref(p_);
    }
    T* get() const { return p_; }

  private:
    T* p_ = nullptr;
};

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
using GString = std::unique_ptr<char, GFreeDeleter>;

// Serves the embedded assets under app://local/.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    GError* error = nullptr;
    if (uri.substr(0, kOrigin.size()) == kOrigin) {
        std::string_view path = uri.substr(kOrigin.size());
        path = path.substr(0, path.find_first_of("?#"));
        if (auto asset = assets::find(path)) {
            // The bytes are static: the stream does not copy them.
            GPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
                asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr));
            std::string mime(asset->mime);
            webkit_uri_scheme_request_finish(request, stream.get(),
                                             static_cast<gint64>(asset->data.size()), mime.c_str());
            return;
        }
    }
    error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %.*s",
                        static_cast<int>(uri.size()), uri.data());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// The runtime's host: the web view, the GLib main loop and the native dialogs.
class ShellHost final : public ui::Host {
  public:
    ShellHost(GtkWindow* window, WebKitWebView* view) : window_(window), view_(view) {
        wake_state_ = std::make_shared<WakeState>();
    }
    ~ShellHost() override {
        {
            std::lock_guard lock(wake_state_->mutex);
            wake_state_->host = nullptr;
        }
        for (auto& [id, t] : timers_)
            if (t->source) g_source_remove(t->source);
    }

    void attach(ui::Runtime* runtime) {
        runtime_ = runtime;
        std::lock_guard lock(wake_state_->mutex);
        wake_state_->host = this;
    }

    // Page -> C++.
    void on_message(std::string_view json) {
        auto msg = ui::parse_page_message(json);
        if (!msg || !runtime_) return;
        if (msg->type == ui::PageMessage::Type::Hello) {
            page_ready_ = true;
            runtime_->page_ready();
            return;
        }
        if (msg->event.type == "drop" && msg->event.paths.empty()) {
            msg->event.paths = std::move(dropped_);
            dropped_.clear();
        }
        runtime_->dispatch(msg->node, msg->event, msg->seq);
    }

    // Paths come with the drag's data (often before the drop); they belong to the drop of the same
    // drag only, so a later drop of something else cannot pick up old paths.
    void set_dropped(GdkDragContext* drag, std::vector<std::filesystem::path> paths) {
        dropped_drag_ = drag;
        dropped_ = std::move(paths);
    }
    void on_drop(GdkDragContext* drag) {
        if (drag != dropped_drag_) dropped_.clear();
    }

    // ui::Host
    void send_batch(std::string batch) override {
        // Batches wait for the page's hello; the runtime sends the whole tree then anyway.
        if (!page_ready_) return;
        std::string script = "window.vesk.apply(" + batch + ");";
        webkit_web_view_evaluate_javascript(view_, script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    void wake() override {
        std::shared_ptr<WakeState>* data = new std::shared_ptr<WakeState>(wake_state_);
        // Always queued, never run on the spot: a wake from a handler must not nest in it.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                auto& state = *static_cast<std::shared_ptr<WakeState>*>(p);
                ShellHost* host = nullptr;
                {
                    std::lock_guard lock(state->mutex);
                    host = state->host;
                }
                if (host && host->runtime_) host->runtime_->on_wake();
                return G_SOURCE_REMOVE;
            },
            data, [](gpointer p) { delete static_cast<std::shared_ptr<WakeState>*>(p); });
    }

    ui::TimerId start_timer(std::chrono::milliseconds first, std::chrono::milliseconds period,
                            std::function<void()> tick) override {
        auto t = std::make_unique<TimerRec>();
        t->host = this;
        t->id = next_timer_++;
        t->period = static_cast<guint>(std::max<long long>(1, period.count()));
        t->tick = std::move(tick);
        TimerRec* raw = t.get();
        raw->source = g_timeout_add(static_cast<guint>(std::max<long long>(0, first.count())),
                                    &ShellHost::first_tick, raw);
        timers_.emplace(raw->id, std::move(t));
        return raw->id;
    }

    void stop_timer(ui::TimerId id) override {
        auto it = timers_.find(id);
        if (it == timers_.end()) return;
        if (it->second->source) g_source_remove(it->second->source);
        if (it->second->running) {
            it->second->stopped = true;  // freed when its tick returns
            it->second->source = 0;
            stopped_.push_back(std::move(it->second));
        }
        timers_.erase(it);
    }

    std::vector<std::filesystem::path> choose_folders(const ui::DialogOptions& options,
                                                      bool multiple) override {
        auto chooser = make_chooser(options, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select");
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser.get()), multiple);
        std::vector<std::filesystem::path> out;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get())) != GTK_RESPONSE_ACCEPT)
            return out;
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser.get()));
        for (GSList* f = files; f; f = f->next) {
            out.emplace_back(static_cast<const char*>(f->data));
            g_free(f->data);
        }
        g_slist_free(files);
        return out;
    }

    std::optional<std::filesystem::path> save_file(const ui::DialogOptions& options) override {
        auto chooser = make_chooser(options, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
        auto* fc = GTK_FILE_CHOOSER(chooser.get());
        gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        if (!options.proposed_name.empty())
            gtk_file_chooser_set_current_name(fc, options.proposed_name.c_str());
        return run_single(chooser.get());
    }

    std::optional<std::filesystem::path> open_file(const ui::DialogOptions& options) override {
        auto chooser = make_chooser(options, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open");
        return run_single(chooser.get());
    }

  private:
    struct WakeState {
        std::mutex mutex;
        ShellHost* host = nullptr;
    };
    struct TimerRec {
        ShellHost* host;
        ui::TimerId id;
        guint period;
        guint source = 0;
        bool running = false;
        bool stopped = false;
        std::function<void()> tick;
    };

    static gboolean run_tick(TimerRec* t) {
        t->running = true;
        auto tick = t->tick;
        tick();
        t->running = false;
        if (t->stopped) {
            auto& list = t->host->stopped_;
            std::erase_if(list, [t](const auto& p) { return p.get() == t; });
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }

    static gboolean first_tick(gpointer p) {
        auto* t = static_cast<TimerRec*>(p);
        t->source = 0;
        ShellHost* host = t->host;
        ui::TimerId id = t->id;
        if (run_tick(t) == G_SOURCE_REMOVE) return G_SOURCE_REMOVE;
        // The tick may have stopped the timer.
        auto it = host->timers_.find(id);
        if (it != host->timers_.end())
            it->second->source = g_timeout_add(it->second->period, &ShellHost::next_tick, t);
        return G_SOURCE_REMOVE;
    }

    static gboolean next_tick(gpointer p) {
        auto* t = static_cast<TimerRec*>(p);
        if (run_tick(t) == G_SOURCE_REMOVE) return G_SOURCE_REMOVE;
        return G_SOURCE_CONTINUE;
    }

    GPtr<GtkFileChooserNative> make_chooser(const ui::DialogOptions& options,
                                            GtkFileChooserAction action, const char* accept) {
        GPtr<GtkFileChooserNative> chooser(
            gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(),
                                        window_, action, accept, "_Cancel"));
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser.get()), TRUE);
        auto* fc = GTK_FILE_CHOOSER(chooser.get());
        if (options.start_folder)
            gtk_file_chooser_set_current_folder(fc, options.start_folder->c_str());
        if (options.filter) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, options.filter->name.c_str());
            for (const auto& pattern : options.filter->patterns)
                gtk_file_filter_add_pattern(filter, pattern.c_str());
            gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
        }
        return chooser;
    }

    std::optional<std::filesystem::path> run_single(GtkFileChooserNative* chooser) {
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) != GTK_RESPONSE_ACCEPT)
            return std::nullopt;
        GString name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser)));
        if (!name) return std::nullopt;
        return std::filesystem::path(name.get());
    }

    GtkWindow* window_;
    WebKitWebView* view_;
    ui::Runtime* runtime_ = nullptr;
    bool page_ready_ = false;
    std::vector<std::filesystem::path> dropped_;
    GdkDragContext* dropped_drag_ = nullptr;
    std::shared_ptr<WakeState> wake_state_;
    std::map<ui::TimerId, std::unique_ptr<TimerRec>> timers_;
    std::vector<std::unique_ptr<TimerRec>> stopped_;
    ui::TimerId next_timer_ = 1;
};

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    GString text(jsc_value_to_string(value));
    static_cast<ShellHost*>(data)->on_message(text.get());
}

bool is_our_page(const char* uri) {
    return uri && std::string_view(uri).substr(0, kOrigin.size()) == kOrigin;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // target="_blank": the default browser, for web and mail addresses only.
        std::string_view u = uri ? uri : "";
        if (u.starts_with("https://") || u.starts_with("http://") || u.starts_with("mailto:"))
            gtk_show_uri_on_window(GTK_WINDOW(data), uri, GDK_CURRENT_TIME, nullptr);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (!is_our_page(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void on_drag_data_received(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data,
                           guint, guint, gpointer user) {
    const guchar* raw = gtk_selection_data_get_data(data);
    gint length = gtk_selection_data_get_length(data);
    if (!raw || length <= 0) return;
    GString name(gdk_atom_name(gtk_selection_data_get_target(data)));
    if (!name || std::string_view(name.get()) != "text/uri-list") return;
    auto paths = paths_from_uri_list(
        std::string_view(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length)));
    static_cast<ShellHost*>(user)->set_dropped(drag, std::move(paths));
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint, gpointer user) {
    static_cast<ShellHost*>(user)->on_drop(drag);
    return FALSE;  // WebKit goes on to deliver the drop to the page
}

}  // namespace

Options parse_options(const std::vector<std::string>& args) {
    Options o;
    for (const auto& a : args)
        if (a == kAutomationFlag) o.allow_automation = true;
    return o;
}

std::vector<std::filesystem::path> paths_from_uri_list(std::string_view list) {
    std::vector<std::filesystem::path> out;
    while (!list.empty()) {
        auto end = list.find('\n');
        std::string_view line = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        std::string uri(line);
        GString file(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
        if (file) out.emplace_back(file.get());
    }
    return out;
}

bool icon_decodes(std::string_view png) {
    if (png.empty()) return false;
    GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()),
                                      png.size(), nullptr) &&
              gdk_pixbuf_loader_close(loader.get(), nullptr);
    return ok && gdk_pixbuf_loader_get_pixbuf(loader.get()) != nullptr;
}

int run(const WindowConfig& config, std::function<ui::Node()> root, const Options& options) {
    ui::tune_allocator();
    if (!options.allow_automation) {
        // Without the flag nothing may open an inspector or automation port.
        unsetenv("WEBKIT_INSPECTOR_SERVER");
        unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "vesk: cannot open a display\n");
        return 1;
    }

    GPtr<WebKitWebContext> context(webkit_web_context_new_ephemeral());
    webkit_web_context_register_uri_scheme(context.get(), "app", serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    webkit_web_context_set_automation_allowed(context.get(), options.allow_automation);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (!config.icon_png.empty()) {
        GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
        if (gdk_pixbuf_loader_write(loader.get(),
                                    reinterpret_cast<const guchar*>(config.icon_png.data()),
                                    config.icon_png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader.get(), nullptr)) {
            if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader.get()))
                gtk_window_set_icon(GTK_WINDOW(window), icon);
        }
    }

    GPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    GtkWidget* view_widget = GTK_WIDGET(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager", content.get(),
        "is-controlled-by-automation", options.allow_automation ? TRUE : FALSE, nullptr));
    auto* view = WEBKIT_WEB_VIEW(view_widget);
    gtk_widget_set_size_request(view_widget, config.min_width, config.min_height);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The page moves windowed lists by script while they scroll, which would cut an animated
    // scroll short (End stopping halfway down).
    webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
    gtk_container_add(GTK_CONTAINER(window), view_widget);

    ShellHost host(GTK_WINDOW(window), view);
    ui::Runtime runtime(host, std::move(root));
    host.attach(&runtime);

    webkit_user_content_manager_register_script_message_handler(content.get(), "vesk");
    g_signal_connect(content.get(), "script-message-received::vesk", G_CALLBACK(on_script_message),
                     &host);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), window);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), &host);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), &host);
    // window.open and friends make no windows.
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                    gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    if (options.allow_automation) {
        g_signal_connect(
            context.get(), "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer v) {
                WebKitApplicationInfo* info = webkit_application_info_new();
                webkit_application_info_set_name(info, "vesk");
                webkit_application_info_set_version(info, kVersionMajor, kVersionMinor,
                                                    kVersionPatch);
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                g_signal_connect(
                    session, "create-web-view",
                    G_CALLBACK(+[](WebKitAutomationSession*, gpointer view) -> WebKitWebView* {
                        return WEBKIT_WEB_VIEW(view);
                    }),
                    v);
            }),
            view);
    }
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    std::string start(kOrigin);
    start += "page.html";
    webkit_web_view_load_uri(view, start.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

}  // namespace vesk::shell
