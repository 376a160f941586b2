// The save dialog on GTK: a file chooser on the windows' GTK thread, modal
// over the window in front and destroyed with it, so that a dialog never
// outlives the windows (the program's quit ends its wait too). The thread
// that asked waits for the answer; each pick has a dialog of its own.
#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>

#include "base/path.h"
#include "desktop/desktop.h"

namespace qo::desktop {

namespace {

// One pick: written by the GTK thread, read by the thread that waits.
struct pick {
  platform::SaveFileRequest req;
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  Result<std::string> result = std::string();
  GtkWidget* dialog = nullptr;  // the GTK thread's

  void finish(Result<std::string> r) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    result = std::move(r);
    cv.notify_all();
  }
};

// The window in front: the active one of ours, else the first visible
// top-level window that is no dialog. None when no window is left.
GtkWindow* frontWindow() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* active = nullptr;
  GtkWindow* first = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL ||
        !gtk_widget_get_visible(GTK_WIDGET(w)) || GTK_IS_DIALOG(w)) {
      continue;
    }
    if (gtk_window_is_active(w) && active == nullptr) active = w;
    if (first == nullptr) first = w;
  }
  g_list_free(all);
  return active != nullptr ? active : first;
}

bool hasExtension(const std::string& path) {
  return base::BaseName(path).find('.') != std::string::npos;
}

void onResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto& p = **static_cast<std::shared_ptr<pick>*>(data);
  if (response != GTK_RESPONSE_ACCEPT) {
    p.finish(std::string());  // cancelled, Escape and the close button alike
    gtk_widget_destroy(GTK_WIDGET(dialog));
    return;
  }
  gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  if (file == nullptr) {
    p.finish(base::Fail(Error::New("所选位置不是本机文件夹")));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    return;
  }
  std::string path(file);
  g_free(file);
  if (!p.req.defaultExtension.empty() && !hasExtension(path)) {
    // The name goes back into the dialog with its extension and is accepted
    // again, so that the question before replacing a file sees that name.
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog),
                                      (base::BaseName(path) + p.req.defaultExtension).c_str());
    g_idle_add(
        [](gpointer d) -> gboolean {
          gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
          g_object_unref(d);
          return G_SOURCE_REMOVE;
        },
        g_object_ref(dialog));
    return;
  }
  p.finish(path);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// On the GTK thread: shows the dialog of p, or answers at once.
void showDialog(const std::shared_ptr<pick>& p) {
  GtkWindow* parent = frontWindow();
  if (parent == nullptr) {
    p->finish(base::Fail(Error::New("没有打开的窗口，无法显示保存对话框")));
    return;
  }
  GtkWidget* d = gtk_file_chooser_dialog_new(
      p->req.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "取消", GTK_RESPONSE_CANCEL,
      "保存", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(d);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  for (size_t i = 0; i < p->req.filters.size(); ++i) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, p->req.filters[i].first.c_str());
    gtk_file_filter_add_pattern(f, p->req.filters[i].second.c_str());
    gtk_file_chooser_add_filter(chooser, f);  // the chooser takes the filter
    if (i == 0) gtk_file_chooser_set_filter(chooser, f);
  }
  gtk_file_chooser_set_current_folder(chooser, p->req.folder.c_str());
  gtk_file_chooser_set_current_name(chooser, p->req.name.c_str());
  // The pick is kept alive by the dialog's handler; when the dialog is
  // destroyed in any way (its window went), an open pick counts as cancelled.
  g_signal_connect_data(
      d, "response", G_CALLBACK(onResponse), new std::shared_ptr<pick>(p),
      [](gpointer data, GClosure*) {
        auto* box = static_cast<std::shared_ptr<pick>*>(data);
        (*box)->dialog = nullptr;
        (*box)->finish(std::string());
        delete box;
      },
      GConnectFlags(0));
  p->dialog = d;
  gtk_window_present(GTK_WINDOW(d));
}

// A text GTK can take: valid UTF-8 without a zero character.
bool usable(const std::string& s) {
  return s.find('\0') == std::string::npos &&
         g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

class gtkSaveDialog final : public platform::SaveDialog {
 public:
  explicit gtkSaveDialog(std::shared_ptr<WindowBackend> gtk) : gtk_(std::move(gtk)) {}

  Result<std::string> Pick(const platform::SaveFileRequest& req, std::stop_token stop) override {
    if (!usable(req.title) || !usable(req.folder) || !usable(req.name)) {
      return base::Fail(Error::New("保存对话框的文字不是有效的 UTF-8"));
    }
    auto p = std::make_shared<pick>();
    p->req = req;
    if (!gtk_->Post([p] { showDialog(p); })) {
      return base::Fail(Error::New("窗口系统没有运行，无法显示保存对话框"));
    }
    std::unique_lock lock(p->mu);
    if (!p->cv.wait(lock, stop, [&] { return p->done; })) {
      // Nobody waits for the answer any more: the dialog goes.
      lock.unlock();
      gtk_->Post([p] {
        if (p->dialog != nullptr) gtk_widget_destroy(p->dialog);
      });
      return std::string();
    }
    return p->result;
  }

 private:
  std::shared_ptr<WindowBackend> gtk_;
};

}  // namespace

std::shared_ptr<platform::SaveDialog> NewGtkSaveDialog(std::shared_ptr<WindowBackend> gtk) {
  return std::make_shared<gtkSaveDialog>(std::move(gtk));
}

}  // namespace qo::desktop
