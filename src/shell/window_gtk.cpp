// The window on Linux: GTK 3 with a WebKitGTK view of the page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>

#include "shell/window.hpp"

namespace kvd {
namespace {

std::atomic<bool> g_loop_running{false};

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
  return FALSE;
}

}  // namespace

bool window_available() { return display_ready(); }

bool run_window(const WindowConfig& config, const std::function<void()>& on_shown) {
  if (!display_ready()) return false;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  GdkGeometry limits{};
  limits.min_width = config.min_width;
  limits.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  std::string origin = config.origin;
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &origin);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, config.url.c_str());

  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  if (on_shown) on_shown();

  g_loop_running = true;
  gtk_main();
  g_loop_running = false;
  return true;
}

void quit_window() {
  // Runs gtk_main_quit on the loop's own thread.
  g_idle_add(
      [](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

bool show_message_dialog(const std::string& caption, const std::string& text) {
  if (!display_ready()) return false;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return true;
}

}  // namespace kvd
