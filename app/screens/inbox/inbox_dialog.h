#pragma once
// The global admins' inbox of reports and suggestions, and the dialog where
// any user suggests a feature.

#include "models.h"
#include "utc_time.h"

#include <QCoro/QCoroTask>
#include <QRgb>
#include <QString>
#include <QTimeZone>
#include <QWidget>

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

// "2026-03-06 09:05" in local time; the year is not padded.
QString when(UtcTime time, const QTimeZone& zone = QTimeZone::systemTimeZone());

// "approved" and "done" accent, "declined" error, any other state amber.
QRgb suggestionStateColor(const QString& status);

// A report's third line: "reported by ann" and, with a reason, ': "why"'.
QString reportedByText(const Report& report);

// The reported message as rich text that shows the author's name (bold) and
// the text literally.
QString reportedMessageHtml(const Report& report);

// One of the user's own suggestions: "[state] " in the state's colour, the
// title and, with a note, two blanks and the note in quotes (muted); rich
// text that shows every part literally.
QString ownSuggestionHtml(const Suggestion& suggestion);

// Loads the lists (a failure is a notice), then opens the inbox while
// `context` lives; completes when it closes. Object names: "inbox-dialog",
// "reportsTab", "suggestionsTab", "noReports", "noSuggestions",
// "report-" + id (with "resolveButton"), "suggestion-" + id (with
// "declineButton", "approveButton"), "closeButton".
QCoro::Task<void> showInboxDialog(QWidget* context, ChatStore& store);

// Completes when it closes. Object names: "suggest-dialog",
// "suggestionTitleField", "suggestionDetailsField", "titleCounter",
// "detailsCounter", "sendButton", "noOwnSuggestions", "ownSuggestion-" + id,
// "closeButton".
QCoro::Task<void> showSuggestDialog(QWidget* context, ChatStore& store);

}  // namespace velmarth::screens
