/*
 * Builds native GTK choosers from the application's file filters and shows error boxes. Both
 * choosers take the same path: create the dialog, attach the filters, then hand it to one helper
 * that blocks until the user answers and releases it. The error box has no answer to wait for, so
 * it cleans up through a signal instead.
 */
#include "desktop/dialogs.h"

#include <cctype>

namespace quenlo::desktop {
namespace {

void addFilters(GtkFileChooser* chooser, const std::vector<app::FileFilter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* gtkFilter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtkFilter, filter.name.c_str());
    // Splits on semicolons: "*.jpg;*.png" has 11 characters and yields 0-5, then 6-11, and start =
    // 12 ends the loop. A trailing semicolon gives one empty piece, which is skipped.
    for (size_t start = 0; start <= filter.pattern.size();) {
      auto end = filter.pattern.find(';', start);
      if (end == std::string::npos) end = filter.pattern.size();
      auto pattern = filter.pattern.substr(start, end - start);
      if (!pattern.empty()) gtk_file_filter_add_pattern(gtkFilter, caseInsensitivePattern(pattern).c_str());
      start = end + 1;
    }
    gtk_file_chooser_add_filter(chooser, gtkFilter);  // takes the floating reference
  }
}

// Takes over the caller's reference to the dialog, which must not be used afterwards.
std::string runChooser(GtkFileChooserNative* dialog) {
  std::string chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // A choice without a local path gives null here, so the result is empty, as after a cancel.
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = file;
      g_free(file);
    }
  }
  g_object_unref(dialog);
  return chosen;
}

}  // namespace

std::string caseInsensitivePattern(const std::string& pattern) {
  if (pattern == "*.*") return "*";  // "all files", also those without an extension
  std::string out;
  // "*.jpg" becomes "*.[jJ][pP][gG]". The unsigned type matters: std::isalpha is undefined for
  // negative values, which UTF-8 bytes would be as signed char.
  for (unsigned char c : pattern) {
    if (std::isalpha(c)) {
      out += '[';
      out += static_cast<char>(std::tolower(c));
      out += static_cast<char>(std::toupper(c));
      out += ']';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string chooseFileToOpen(GtkWindow* parent, const std::string& title, const std::vector<app::FileFilter>& filters) {
  auto* dialog = gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  addFilters(GTK_FILE_CHOOSER(dialog), filters);
  return runChooser(dialog);
}

std::string chooseFileToSave(GtkWindow* parent, const std::string& title, const std::string& defaultName,
                             const std::vector<app::FileFilter>& filters) {
  auto* dialog = gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), defaultName.c_str());
  addFilters(GTK_FILE_CHOOSER(dialog), filters);
  return runChooser(dialog);
}

void showErrorBox(GtkWindow* parent, const std::string& title, const std::string& message) {
  // The message goes through "%s" so that percent signs in it are shown, not read as format
  // directives.
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                          "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(box);
}

}  // namespace quenlo::desktop
