/*
 * Runs the page's dialog requests without blocking the main loop. run_dialog picks the dialog by
 * name, and its options are read before it is shown, so a bad option is answered at once.
 * Otherwise the reply moves into a heap-allocated Pending, which travels as signal data until the
 * response handler answers, deletes it and releases the dialog.
 */
#include "shell/dialogs.h"

#include <gtk/gtk.h>

#include "shell/shell_core.h"

namespace shell {

namespace {

// What a dialog on screen still owes the page. The response handler it is connected to owns it and
// deletes it after answering.
struct Pending {
  lib::Reply reply;
  bool multiple = false;
};

template <class T>
std::expected<T, std::string> field(const util::Json& args, const char* key, T fallback) {
  // Non-object arguments, a missing key and an explicit null all yield the fallback; only a
  // present value that read_json_value rejects is an error.
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fallback;
  auto v = util::read_json_value<T>(*it);
  if (!v) return std::unexpected("invalid dialog option `" + std::string(key) + "`: " + v.error());
  return *v;
}

// The first failed option read, if any.
template <class... R>
std::optional<std::string> first_error(const R&... reads) {
  // The fold runs from left to right and `out`, once set, blocks later reads. With both
  // `directory` and `title` bad, file_dialog therefore reports `directory`.
  std::optional<std::string> out;
  ((!out && !reads ? void(out = reads.error()) : void()), ...);
  return out;
}

// "pdf" -> "*.[pP][dD][fF]": GTK 3 patterns are case-sensitive.
std::string any_case_pattern(const std::string& ext) {
  std::string out = "*.";
  for (unsigned char c : ext) {
    // Only ASCII letters get a two-case set; digits and UTF-8 bytes pass through unchanged, so
    // "mp4" becomes "*.[mM][pP]4".
    if (g_ascii_isalpha(c)) {
      out += '[';
      out += static_cast<char>(g_ascii_tolower(c));
      out += static_cast<char>(g_ascii_toupper(c));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // A glob character inside an extension is escaped so that it stands for itself.
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Stops at the first bad filter. Filters added before it stay on the chooser, which the caller
// then discards.
std::expected<void, std::string> add_filters(GtkFileChooser* chooser, const util::Json& args) {
  const util::Json* filters = nullptr;
  if (args.is_object() && args.contains("filters") && !args["filters"].is_null()) filters = &args["filters"];
  if (filters == nullptr) return {};
  if (!filters->is_array()) return std::unexpected("invalid dialog option `filters`: expected an array");
  for (const auto& f : *filters) {
    auto name = field<std::string>(f, "name", "");
    auto exts = field<std::vector<std::string>>(f, "extensions", {});
    if (!name) return std::unexpected(name.error());
    if (!exts) return std::unexpected(exts.error());
    // Created only after both reads have passed, so the early returns above have no filter to
    // release.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name->c_str());
    for (const auto& e : *exts) gtk_file_filter_add_pattern(filter, any_case_pattern(e).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating ref
  }
  return {};
}

// An existing folder is opened as it is. Otherwise "/home/u/report.pdf" splits into "/home/u",
// used if that folder exists, and "report.pdf", which is suggested as the name only when saving.
void set_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
  if (path.empty()) return;
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  char* dir = g_path_get_dirname(path.c_str());
  char* base = g_path_get_basename(path.c_str());
  if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
  if (saving) gtk_file_chooser_set_current_name(chooser, base);
  g_free(dir);
  g_free(base);
}

util::OrderedJson chosen_paths(GtkFileChooser* chooser, bool multiple) {
  // The caller owns both the list and its strings: each string is freed once it has been added,
  // the list cells after the loop.
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  util::OrderedJson list = util::OrderedJson::array();
  for (GSList* l = files; l != nullptr; l = l->next) {
    list.push_back(static_cast<char*>(l->data));
    g_free(l->data);
  }
  g_slist_free(files);
  if (multiple) return list;
  // GTK leaves out selections without a local file name, so the list can be empty even after an
  // accept; a single choice then answers null.
  return list.empty() ? util::OrderedJson(nullptr) : list.front();
}

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  util::OrderedJson result = nullptr;
  // Any response but accept, closing the dialog included, keeps the null result, also when
  // `multiple` is set.
  if (response == GTK_RESPONSE_ACCEPT) result = chosen_paths(GTK_FILE_CHOOSER(dialog), pending->multiple);
  pending->reply(std::move(result));
  delete pending;
  // Native dialogs are not owned by GTK's window list, so this drops the reference file_dialog
  // received on creation.
  g_object_unref(dialog);
}

void file_dialog(ShellCore& core, bool saving, const util::Json& args, lib::Reply reply) {
  auto directory = field<bool>(args, "directory", false);
  auto multiple = field<bool>(args, "multiple", false);
  auto title = field<std::string>(args, "title", "");
  auto default_path = field<std::string>(args, "defaultPath", "");
  if (auto e = first_error(directory, multiple, title, default_path)) return reply(std::unexpected(*e));
  // Saving takes precedence, so `directory` matters only for an open dialog.
  GtkFileChooserAction action = saving       ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : *directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                             : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title->empty() ? nullptr : title->c_str(), core.window, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  // The same condition goes into Pending below, so the answer is an array exactly when several
  // files could be selected.
  gtk_file_chooser_set_select_multiple(chooser, !saving && *multiple);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, saving);
  if (auto ok = add_filters(chooser, args); !ok) {
    // Nothing is connected or shown yet and `reply` has not been moved, so releasing the chooser
    // and answering here is enough.
    g_object_unref(native);
    return reply(std::unexpected(ok.error()));
  }
  set_default_path(chooser, *default_path, saving);
  auto* pending = new Pending{std::move(reply), !saving && *multiple};
  g_signal_connect(native, "response", G_CALLBACK(on_file_response), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // Closing the dialog by other means than a button sends a different response code and so answers
  // false.
  pending->reply(util::OrderedJson(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
  delete pending;
  // GTK itself owns top-level widgets, so this dialog is destroyed, not unreferenced like the
  // native file chooser.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void message_dialog(ShellCore& core, const util::Json& args, lib::Reply reply) {
  auto text = field<std::string>(args, "message", "");
  auto title = field<std::string>(args, "title", "");
  auto kind = field<std::string>(args, "kind", "info");
  auto buttons = field<std::string>(args, "buttons", "ok");
  if (auto e = first_error(text, title, kind, buttons)) return reply(std::unexpected(*e));
  // Unknown values are not errors here: any other `kind` shows as info, and any other `buttons`
  // value gives a single OK.
  GtkMessageType type = *kind == "warning" ? GTK_MESSAGE_WARNING
                        : *kind == "error" ? GTK_MESSAGE_ERROR
                                           : GTK_MESSAGE_INFO;
  GtkButtonsType set = *buttons == "ok_cancel" ? GTK_BUTTONS_OK_CANCEL
                       : *buttons == "yes_no"  ? GTK_BUTTONS_YES_NO
                                               : GTK_BUTTONS_OK;
  // The text goes through "%s" because this parameter is a printf format; a message such as "100%
  // done" would otherwise be misread.
  GtkWidget* dialog = gtk_message_dialog_new(core.window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             set, "%s", text->c_str());
  if (!title->empty()) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
  auto* pending = new Pending{std::move(reply), false};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
  gtk_widget_show(dialog);
}

}  // namespace

// Each branch hands the reply on by move and returns, so the last line answers only for a name
// that matched nothing.
void run_dialog(ShellCore& core, const std::string& name, const util::Json& args, lib::Reply reply) {
  if (name == "open") return file_dialog(core, false, args, std::move(reply));
  if (name == "save") return file_dialog(core, true, args, std::move(reply));
  if (name == "message") return message_dialog(core, args, std::move(reply));
  reply(std::unexpected("Dialog " + name + " not found"));
}

}  // namespace shell
