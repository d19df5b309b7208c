// message_box.h on Linux: the message always goes to standard error (a
// terminal, or the desktop's session log), and, when there is a display, to
// a modal GTK message dialog as well: a program started from the desktop's
// menu has no terminal, and without the dialog its operator would see
// nothing at all.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "app/message_box.h"

namespace app {

void msgBox(std::string_view text, std::string_view caption) {
  std::string line(caption);
  line += ": ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);

  // As the window does: drawn in memory, no OpenGL for one dialog.
  g_setenv("GDK_GL", "disable", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) return;
  const std::string body(text), title(caption);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the display see the dialog go before the program goes on (or ends).
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace app
