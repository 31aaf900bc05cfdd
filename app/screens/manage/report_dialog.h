#pragma once
// The report dialog: the quoted message, what is shared, an optional reason.

#include "models.h"

#include <QCoro/QCoroTask>
#include <QFont>
#include <QString>
#include <QWidget>

#include <optional>

namespace velmarth::screens {

inline constexpr int kReportReasonLimit = 1000;

// The author's name, ": " and the text, or "[image]" for an image message.
QString reportQuote(const Message& message);
// `text` wrapped at `width` pixels of `font`, at most `maxLines` lines joined
// by '\n'; when more would follow, the last line ends in an ellipsis.
QString clampLines(const QString& text, const QFont& font, int width, int maxLines);

// The reason, trimmed and possibly empty, when "Report" is pressed; none on
// "Cancel" or when dismissed.
QCoro::Task<std::optional<QString>> askReportReason(QWidget* context, Message message);

}  // namespace velmarth::screens
