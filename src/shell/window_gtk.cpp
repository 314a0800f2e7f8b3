// The window on Linux: GTK 3 with a WebKitGTK view of the page, built as the
// module korvanda-window.so that the program loads only to show a window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "shell/window_module.hpp"

namespace {

// Holds its own reference once set_identity has decoded the PNG; null until then, and the windows
// go without it.
GdkPixbuf* g_icon = nullptr;

// GTK is initialised on the first call and the answer kept, so a display that was missing then
// stays missing for this process. set_identity has to run before that call.
bool display_ready() {
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

bool starts_with(const char* text, const std::string& prefix) {
  return text != nullptr && std::string(text).rfind(prefix, 0) == 0;
}

// Only the page's own origin may be shown; links elsewhere go nowhere.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  const auto* origin = static_cast<const std::string*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !starts_with(uri, *origin + "/")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // FALSE leaves the decision to WebKit's default handling, as for the page's own navigation and
  // for response decisions.
  return FALSE;
}

// The name goes in before GTK opens the display: GDK reads the program name
// and class then, for WM_CLASS and the Wayland app id.
void set_identity(const char* name, const char* window_class, const unsigned char* icon_png,
                  std::size_t icon_size) {
  g_set_prgname(name);
  gdk_set_program_class(window_class);
  if (icon_png == nullptr || icon_size == 0 || g_icon != nullptr) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return;
  if (gdk_pixbuf_loader_write(loader, icon_png, icon_size, nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    // The loader owns the pixbuf, so a reference is taken here to keep it alive after the loader
    // is released below.
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
      g_icon = GDK_PIXBUF(g_object_ref(pixbuf));
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

bool prepare_display() {
  if (!display_ready()) return false;
  if (g_icon != nullptr) gtk_window_set_default_icon(g_icon);
  return true;
}

int available() { return display_ready() ? 1 : 0; }

// Blocks until the loop ends and then returns 1; 0 means there was no display and nothing was
// opened.
int run(const KvdWindowRequest* request) {
  if (!prepare_display()) return 0;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), request->title);
  gtk_window_set_default_size(GTK_WINDOW(window), request->width, request->height);
  GdkGeometry limits{};
  limits.min_width = request->min_width;
  limits.min_height = request->min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (g_icon != nullptr) gtk_window_set_icon(GTK_WINDOW(window), g_icon);
  // Closing the window destroys it, which ends gtk_main below and lets this function return.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The policy handler gets a pointer to this copy, which stays in place while gtk_main runs.
  const std::string origin = request->origin;
  // Connected before the load starts, so that the first navigation is checked too.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy),
                   const_cast<std::string*>(&origin));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, request->url);

  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  // Called before the loop starts and on the same thread: the window answers no input until it
  // returns.
  if (request->on_shown != nullptr) request->on_shown(request->context);
  gtk_main();
  return 1;
}

void quit() {
  // Runs gtk_main_quit on the loop's own thread.
  g_idle_add(
      [](gpointer) -> gboolean {
        // The window may have been closed before this idle call runs; with no loop left,
        // gtk_main_quit must not be called.
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

int message_dialog(const char* caption, const char* text) {
  if (!prepare_display()) return 0;
  // The text goes in through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", text);
  gtk_window_set_title(GTK_WINDOW(dialog), caption);
  // Runs a loop of its own until the dialog is answered or closed, and leaves the destroying to
  // the caller.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return 1;
}

// Filled by position, so the order must follow the members of KvdWindowModule.
const KvdWindowModule MODULE{
    kvd::WINDOW_MODULE_VERSION, set_identity, available, run, quit, message_dialog};

}  // namespace

// C linkage keeps the symbol name unmangled for a lookup by name, and default visibility exports
// it even when the module is built with hidden symbols. The returned table is static: the caller
// must not free it, and it lasts only while the module stays loaded.
extern "C" __attribute__((visibility("default"))) const KvdWindowModule* kvd_window_module() {
  return &MODULE;
}
