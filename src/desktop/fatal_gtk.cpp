// The fatal start-up error as a GTK message box: the caption as its title,
// the error icon and one OK button, owned by no window.
#include <gtk/gtk.h>

#include <cstdio>

#include "desktop/desktop.h"

namespace qo::desktop {

namespace {

void showFatal(const std::string& caption, const std::string& text) {
  // Standard error gets it in any case: a program started from a terminal
  // shows it there, and without a display it is all there is.
  std::fputs(fmt::format("{}: {}\n", caption, text).c_str(), stderr);
  std::fflush(stderr);
  if (!HasDisplay() || !gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace

FatalDialog GtkFatalDialog() { return showFatal; }

}  // namespace qo::desktop
