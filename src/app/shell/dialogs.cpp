#include "app/shell/dialogs.hpp"

#include <gtk/gtk.h>

#include "store/redaction/redaction.hpp"

namespace klv::shell::dialogs {

namespace {

using PathDone = std::function<void(std::optional<std::filesystem::path>)>;

void file_dialog(App& app, const std::string& parent_label, const FileOptions& options,
                 GtkFileChooserAction action, PathDone done) {
    auto* parent = static_cast<GtkWindow*>(app.native_window(parent_label));
    bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        options.title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
        save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!options.file_name.empty())
            gtk_file_chooser_set_current_name(chooser, options.file_name.c_str());
    }
    if (!options.folder.empty())
        gtk_file_chooser_set_current_folder(chooser, options.folder.c_str());
    for (const auto& f : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& pattern : f.patterns)
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
    auto* heap = new PathDone(std::move(done));
    g_signal_connect(dialog, "response",
                     reinterpret_cast<GCallback>(+[](GtkDialog* d, gint response, gpointer data) {
                         std::unique_ptr<PathDone> fn(static_cast<PathDone*>(data));
                         std::optional<std::filesystem::path> chosen;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                             if (name != nullptr) chosen = std::filesystem::path(name);
                             g_free(name);
                         }
                         gtk_widget_destroy(GTK_WIDGET(d));
                         (*fn)(std::move(chosen));
                     }),
                     heap);
    gtk_widget_show(dialog);
}

}  // namespace

void message(App& app, const std::string& parent_label, MessageKind kind, const std::string& title,
             const std::string& text, std::function<void(bool)> done) {
    auto* parent = static_cast<GtkWindow*>(app.native_window(parent_label));
    GtkMessageType type = GTK_MESSAGE_INFO;
    GtkButtonsType buttons = GTK_BUTTONS_OK;
    switch (kind) {
        case MessageKind::Info:
            break;
        case MessageKind::Warning:
            type = GTK_MESSAGE_WARNING;
            break;
        case MessageKind::Error:
            type = GTK_MESSAGE_ERROR;
            break;
        case MessageKind::Question:
            type = GTK_MESSAGE_QUESTION;
            buttons = GTK_BUTTONS_YES_NO;
            break;
    }
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, buttons,
        "%s", redaction::redact_now(title).c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             redaction::redact_now(text).c_str());
    auto* heap = new std::function<void(bool)>(std::move(done));
    g_signal_connect(dialog, "response",
                     reinterpret_cast<GCallback>(+[](GtkDialog* d, gint response, gpointer data) {
                         std::unique_ptr<std::function<void(bool)>> fn(
                             static_cast<std::function<void(bool)>*>(data));
                         gtk_widget_destroy(GTK_WIDGET(d));
                         if (*fn)
                             (*fn)(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                     }),
                     heap);
    gtk_widget_show(dialog);
}

void ask(App& app, const std::string& parent_label, const Question& question,
         std::function<void(bool)> done) {
    auto* parent = static_cast<GtkWindow*>(app.native_window(parent_label));
    const std::string title = redaction::redact_now(question.title);
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             redaction::redact_now(question.text).c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), question.cancel.c_str(), GTK_RESPONSE_CANCEL,
                           question.accept.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    if (GtkWidget* safe =
            gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL))
        gtk_widget_grab_focus(safe);
    // Owned by the dialog, so that a dialog destroyed unanswered (with its parent, at exit)
    // releases it too.
    using Done = std::function<void(bool)>;
    g_object_set_data_full(
        G_OBJECT(dialog), "klv-done", new Done(std::move(done)),
        +[](gpointer data) { delete static_cast<Done*>(data); });
    g_signal_connect(
        dialog, "response", reinterpret_cast<GCallback>(+[](GtkDialog* d, gint response, gpointer) {
            auto* held = static_cast<Done*>(g_object_get_data(G_OBJECT(d), "klv-done"));
            Done fn = held != nullptr ? std::move(*held) : Done();
            gtk_widget_destroy(GTK_WIDGET(d));
            if (fn) fn(response == GTK_RESPONSE_ACCEPT);
        }),
        nullptr);
    gtk_widget_show(dialog);
}

void open_file(App& app, const std::string& parent_label, const FileOptions& options,
               PathDone done) {
    file_dialog(app, parent_label, options, GTK_FILE_CHOOSER_ACTION_OPEN, std::move(done));
}

void save_file(App& app, const std::string& parent_label, const FileOptions& options,
               PathDone done) {
    file_dialog(app, parent_label, options, GTK_FILE_CHOOSER_ACTION_SAVE, std::move(done));
}

}  // namespace klv::shell::dialogs
