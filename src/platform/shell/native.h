// The GTK and WebKit objects behind a window, for code that must reach the toolkit directly
// (tests driving a page, snapshots). Main thread only; null when the window is gone.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/shell/app.h"

namespace lumarelle::app_shell {

WebKitWebView* native_web_view(const Window& window);
GtkWindow* native_window(const Window& window);
GtkMenuBar* native_menu_bar(const Window& window);

}  // namespace lumarelle::app_shell
