/*
 * Builds the report-a-message dialog and the text helpers it relies on. askReportReason lays out a
 * bordered quote of the message, a fixed note and a reason field, opens them as an overlay dialog
 * and waits for its result. The quote is cut to six lines by clampLines, which wraps each '\n'
 * paragraph through wrapParagraph and ends the last kept line in an ellipsis. The reason field
 * grows from one to three lines as its document grows, and keepWithinCharacters caps its length
 * and updates the counter placed under it. Cancel yields none; Report yields the trimmed reason.
 */
#include "manage/report_dialog.h"

#include "common/overlay_host.h"
#include "common/theme.h"
#include "common/widgets.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace velmarth::screens {

namespace {

// Width of the dialog body in pixels; the quote's wrap width is derived from it, minus the padding
// and border.
constexpr int kContentWidth = 440;
constexpr int kQuotePadding = 10;
// The quote keeps at most this many wrapped lines; the reason field grows to at most kReasonLines
// lines before it scrolls.
constexpr int kQuoteLines = 6;
constexpr int kReasonLines = 3;

const QString kReportNote = QStringLiteral(
    "This sends this one message, and your reason, to the app's admin. Nothing else from the chat is shared.");

// (start, length) of each line of one paragraph laid out at `width`.
std::vector<std::pair<int, int>> wrapParagraph(const QString& paragraph, const QFont& font, int width)
{
    std::vector<std::pair<int, int>> lines;
    // WrapAtWordBoundaryOrAnywhere lets a word longer than `width` break mid-word instead of
    // running past the edge. Each line's start and length are valid only after setLineWidth has
    // laid that line out.
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines.emplace_back(line.textStart(), line.textLength());
    }
    layout.endLayout();
    // Guarantees at least one entry, so clampLines still counts and emits an empty paragraph, for
    // example the blank line between two '\n'.
    if (lines.empty()) lines.emplace_back(0, 0);  // an empty paragraph is still a line
    return lines;
}

// One to three lines of the reason; beyond that it scrolls.
class ReasonField : public QPlainTextEdit {
public:
    explicit ReasonField(QLabel* counter)
    {
        setFont(monoFont(13));
        setTabChangesFocus(true);
        // Caps the text at kReportReasonLimit characters and keeps `counter` up to date; the
        // counter belongs to the caller's layout.
        keepWithinCharacters(this, kReportReasonLimit, counter);
        // fitLines takes the plain text layout's reported height as a count of lines and resizes
        // on every change. The call to fitLines(1) below sizes the empty field before any text
        // exists.
        connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
                [this](const QSizeF& size) { fitLines(static_cast<int>(size.height())); });
        fitLines(1);
    }

private:
    // One to three lines high; beyond that it scrolls.
    void fitLines(int lines)
    {
        // A reason of five lines gives shown = 3, and the rest scrolls; zero lines gives 1.
        const int shown = std::clamp(lines, 1, kReasonLines);
        // Polishing first applies the style, so contentsMargins() returns the margins the field is
        // actually drawn with.
        ensurePolished();
        const QMargins margins = contentsMargins();
        // The frame lies inside the contents margins. A paragraph's height is
        // its fractional line height rounded up, and the view wants the
        // document margin above and below plus one pixel before it stops
        // showing a scroll bar.
        const int line = static_cast<int>(std::ceil(QFontMetricsF(font()).lineSpacing()));
        // With a line spacing of 16.4 px, line is 17 and three lines make 51, plus twice the
        // document margin rounded up, plus the one extra pixel.
        const int text = line * shown + static_cast<int>(std::ceil(2 * document()->documentMargin())) + 1;
        setFixedHeight(margins.top() + margins.bottom() + text);
    }
};

}  // namespace

QString reportQuote(const Message& message)
{
    // An image message quotes "[image]" in place of its content, so the dialog never shows image
    // data as text.
    return message.authorUsername + QStringLiteral(": ")
           + (message.image ? QStringLiteral("[image]") : message.content);
}

QString clampLines(const QString& text, const QFont& font, int width, int maxLines)
{
    // Zero or negative maxLines gives an empty string and nothing is laid out. An empty `text`
    // splits into one empty paragraph and comes back empty.
    if (maxLines <= 0) return QString();
    const QFontMetrics metrics(font);
    const QStringList paragraphs = text.split(QLatin1Char('\n'));
    QStringList lines;
    for (qsizetype p = 0; p < paragraphs.size(); ++p) {
        const QString& paragraph = paragraphs[p];
        const auto wrapped = wrapParagraph(paragraph, font, width);
        for (size_t i = 0; i < wrapped.size(); ++i) {
            const auto [start, length] = wrapped[i];
            const bool moreHere = i + 1 < wrapped.size();
            const bool more = moreHere || p + 1 < paragraphs.size();
            // A line is kept as it is while at least one more slot is free, or when it is the very
            // last line of the text. Otherwise it is the final allowed line and more would follow.
            if (static_cast<int>(lines.size()) + 1 < maxLines || !more) {
                lines << paragraph.mid(start, length);
                continue;
            }
            // The last line that fits: the rest of its paragraph, cut; when
            // only other paragraphs follow, it still ends in an ellipsis.
            const QString rest = moreHere ? paragraph.mid(start) : paragraph.mid(start, length);
            QString shown = metrics.elidedText(rest, Qt::ElideRight, width);
            // The text fits, so elision added no ellipsis; the ellipsis is appended and the text
            // elided again. Example: "a\nb\nc" with maxLines 2 keeps "a", then "b" fits whole and
            // becomes "b…", giving "a\nb…". trimmed() drops trailing spaces before the ellipsis.
            if (shown == rest) shown = metrics.elidedText(rest.trimmed() + QChar(0x2026), Qt::ElideRight, width);
            lines << shown;
            return lines.join(QLatin1Char('\n'));
        }
    }
    return lines.join(QLatin1Char('\n'));
}

QCoro::Task<std::optional<QString>> askReportReason(QWidget* context, Message message)
{
    // Without a context or an overlay host, no dialog is built and the result is none.
    OverlayHost* host = context ? OverlayHost::of(context) : nullptr;
    if (!host) co_return std::nullopt;
    // The dialog is handed to the host by openDialog below. Every widget is parented into its
    // body, so they all go with it.
    auto* dialog = new OverlayDialog(QStringLiteral("Report message"));
    dialog->setObjectName(QStringLiteral("reportDialog"));
    dialog->setFixedContentSize(kContentWidth, 0);
    auto* column = new QVBoxLayout(dialog->body());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("reportQuoteBox"));
    box->setStyleSheet(QStringLiteral("QFrame#reportQuoteBox { background: %1; border: 1px solid %2; }")
                           .arg(css(palette::ink), css(palette::rule)));
    auto* boxRow = new QVBoxLayout(box);
    boxRow->setContentsMargins(kQuotePadding, kQuotePadding, kQuotePadding, kQuotePadding);
    const QFont quoteFont = monoFont(13);
    const QString full = reportQuote(message);
    // Dialog width minus padding on both sides minus the 1px border on each side: 440 - 20 - 2 =
    // 418 px, the width clampLines wraps at.
    const int quoteWidth = kContentWidth - 2 * kQuotePadding - 2;
    auto* quote = plainLabel(clampLines(full, quoteFont, quoteWidth, kQuoteLines), 13, palette::text, false, box);
    quote->setObjectName(QStringLiteral("reportQuote"));
    // The whole message, not the lines that fit.
    quote->setAccessibleName(full);
    // The Ignored horizontal policy keeps a long quote from widening the box. The fixed height is
    // that of the already clamped text, at most six lines.
    quote->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    quote->setFixedHeight(quote->sizeHint().height());
    boxRow->addWidget(quote);
    column->addWidget(box);

    auto* note = plainLabel(kReportNote, 11.5, palette::muted);
    note->setObjectName(QStringLiteral("reportNote"));
    note->setWordWrap(true);
    column->addWidget(note);

    auto* fieldColumn = new QVBoxLayout;
    fieldColumn->setSpacing(4);
    const QString label = QStringLiteral("what's wrong with it? (optional)");
    fieldColumn->addWidget(plainLabel(label, 11.5, palette::muted));
    auto* counter = plainLabel(QString(), 11.5, palette::muted);
    counter->setObjectName(QStringLiteral("reasonCounter"));
    counter->setAlignment(Qt::AlignRight);
    auto* field = new ReasonField(counter);
    field->setObjectName(QStringLiteral("reasonField"));
    field->setAccessibleName(label);
    fieldColumn->addWidget(field);
    fieldColumn->addWidget(counter);
    column->addLayout(fieldColumn);

    QPushButton* cancel = dialog->addTextAction(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    QPushButton* report = dialog->addFilledAction(QStringLiteral("Report"));
    report->setObjectName(QStringLiteral("reportButton"));
    // Amber, not the accent: reporting is not the everyday action.
    report->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; }"
                       "QPushButton:hover { background: %3; }")
            .arg(css(palette::amber), css(palette::ink), QColor::fromRgb(palette::amber).lighter(112).name()));
    // The dialog is the connection context, so the lambdas go with it. finish with an invalid
    // QVariant is how Cancel is told apart from an empty reason.
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->finish(QVariant()); });
    QObject::connect(report, &QPushButton::clicked, dialog,
                     [dialog, field] { dialog->finish(QVariant(field->toPlainText().trimmed())); });
    host->openDialog(dialog);
    // Focus is given after openDialog has placed the dialog in the host.
    field->setFocus();
    const QVariant result = co_await dialogResult(dialog);
    // Only an invalid result, as Cancel produces, maps to none.
    if (!result.isValid()) co_return std::nullopt;
    co_return result.toString();
}

}  // namespace velmarth::screens
