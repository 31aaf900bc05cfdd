/*
 * Builds the small themed widgets the screens share, and keeps text fields within a limit counted
 * in grapheme clusters. Labels are made plain-text in the monospace face. Every colour change goes
 * through setLabelColor, which polishes an already polished label again so the style-sheet style
 * keeps the new colour. characterCount and limitCharacters walk grapheme boundaries, and
 * keepWithinCharacters runs both on each textChanged of a line or plain-text field, trims an
 * overlong text with the field's signals blocked, and writes "count/limit" into a counter label.
 * LabeledField watches its own line edit's focus to switch its label between the accent and muted
 * colours.
 */
#include "common/widgets.h"

#include "common/theme.h"

#include <QEvent>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>

namespace velmarth::screens {

QLabel* plainLabel(const QString& text, qreal pixelSize, QRgb color, bool bold, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(monoFont(pixelSize, bold));
    setLabelColor(label, color);
    return label;
}

void setLabelColor(QLabel* label, QRgb color)
{
    const QColor wanted = QColor::fromRgb(color);
    QPalette p = label->palette();
    // Returns early when the active window-text brush is already set to this colour, so repeated
    // calls, such as one per focus change or per sync, don't unpolish and polish again.
    if (p.isBrushSet(QPalette::Active, QPalette::WindowText) && p.color(QPalette::WindowText) == wanted) return;
    p.setColor(QPalette::WindowText, wanted);
    // Before the label's first polish, setting the palette is enough; the unpolish and polish
    // below are only needed once a palette has been kept by a polish.
    if (!label->testAttribute(Qt::WA_WState_Polished)) {
        label->setPalette(p);
        return;
    }
    // The style-sheet style puts back, at every later polish (a reparent, a
    // sheet set above), the palette the label had when it was last polished:
    // polish it again around the change so the new colour is the one kept.
    QStyle* style = label->style();
    style->unpolish(label);
    label->setPalette(p);
    style->polish(label);
}

int characterCount(const QString& text)
{
    // The finder starts at position 0, and each toNextBoundary returns the next cluster end or -1
    // past the last one, so the loop counts clusters: "e", a combining accent, then "x" gives 2.
    // Empty text gives 0.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() >= 0) ++count;
    return count;
}

QString limitCharacters(const QString& text, int limit)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    // end is the UTF-16 index just after the last whole cluster kept. For limit 2 on "ab" followed
    // by an emoji (two UTF-16 units), the boundaries are 1 and 2, so the result is "ab". A limit
    // of 0 or less skips the loop and returns an empty string.
    qsizetype end = 0;
    for (int count = 0; count < limit; ++count) {
        const qsizetype next = finder.toNextBoundary();
        // The text has fewer clusters than the limit, so it is returned whole.
        if (next < 0) return text;
        end = next;
    }
    return text.left(end);
}

namespace {

void showCount(QLabel* counter, int count, int limit)
{
    counter->setText(QString::number(count) + QLatin1Char('/') + QString::number(limit));
}

}  // namespace

void keepWithinCharacters(QLineEdit* field, int limit, QLabel* counter)
{
    // The field's own maximum counts UTF-16 units, which would stop half way
    // through a line of emoji.
    field->setMaxLength(32767);
    // Recounts the whole text on every change. When it is over the limit, it cuts the text to
    // `limit` clusters and puts the cursor back at its old position, clamped to the shorter text.
    const auto keep = [field, limit, counter] {
        const QString text = field->text();
        int count = characterCount(text);
        if (count > limit) {
            const QString kept = limitCharacters(text, limit);
            const int position = std::min(field->cursorPosition(), static_cast<int>(kept.size()));
            {
                // Without the blocker, setText would emit textChanged and run this lambda again
                // from inside itself.
                const QSignalBlocker quiet(field);
                field->setText(kept);
            }
            // setText moves the cursor to the end, so the saved position is set again afterwards.
            field->setCursorPosition(position);
            count = limit;
        }
        showCount(counter, count, limit);
    };
    // The counter is the connection's context, so the lambda stops running once the counter is
    // destroyed.
    QObject::connect(field, &QLineEdit::textChanged, counter, keep);
    // The first run fills the counter and trims any text the field already holds.
    keep();
}

void keepWithinCharacters(QPlainTextEdit* field, int limit, QLabel* counter)
{
    const auto keep = [field, limit, counter] {
        const QString text = field->toPlainText();
        int count = characterCount(text);
        if (count > limit) {
            const QString kept = limitCharacters(text, limit);
            const int position = std::min(field->textCursor().position(), static_cast<int>(kept.size()));
            {
                const QSignalBlocker quiet(field);
                field->setPlainText(kept);
            }
            // Replacing the plain text resets the cursor, so a cursor is rebuilt at the saved,
            // clamped position.
            QTextCursor cursor = field->textCursor();
            cursor.setPosition(position);
            field->setTextCursor(cursor);
            count = limit;
        }
        showCount(counter, count, limit);
    };
    QObject::connect(field, &QPlainTextEdit::textChanged, counter, keep);
    keep();
}

QPushButton* filledButton(const QString& text, bool destructive, QWidget* parent)
{
    // literalLabel keeps '&' from turning into a mnemonic, while the accessible name below gets
    // the raw text so screen readers don't read the doubled '&'.
    auto* button = new QPushButton(literalLabel(text), parent);
    // These dynamic properties let style-sheet property selectors tell the button kinds apart.
    button->setProperty("variant", QStringLiteral("filled"));
    button->setProperty("destructive", destructive);
    QFont font = monoFont(13, true);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    button->setFont(font);
    button->setCursor(Qt::PointingHandCursor);
    button->setAccessibleName(text);
    // Return on a focused button presses it, as in a dialog window.
    button->setAutoDefault(true);
    return button;
}

QPushButton* textButton(const QString& text, bool muted, QWidget* parent)
{
    auto* button = new QPushButton(literalLabel(text), parent);
    button->setProperty("variant", QStringLiteral("text"));
    // An unmuted button has no "tone" property at all, rather than a different value.
    if (muted) button->setProperty("tone", QStringLiteral("muted"));
    button->setFont(monoFont(13));
    button->setCursor(Qt::PointingHandCursor);
    button->setAccessibleName(text);
    // Return on a focused button presses it, as in a dialog window.
    button->setAutoDefault(true);
    return button;
}

QFrame* divider(Qt::Orientation orientation, QWidget* parent)
{
    auto* line = new QFrame(parent);
    // The "role" property is the divider's only mark; nothing here paints it.
    line->setProperty("role", QStringLiteral("divider"));
    if (orientation == Qt::Horizontal)
        line->setFixedHeight(1);
    else
        line->setFixedWidth(1);
    return line;
}

// The children are created without a parent and become this widget's children when they are added
// to the column below.
LabeledField::LabeledField(const QString& label, QWidget* parent)
    : QWidget(parent), label_(plainLabel(label, 11.5, palette::muted)), edit_(new QLineEdit),
      help_(plainLabel(QString(), 11, palette::faint))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(label_);
    column->addWidget(edit_);
    column->addWidget(help_);
    help_->setWordWrap(true);
    help_->hide();
    edit_->setFont(monoFont(13));
    edit_->setAccessibleName(label);
    edit_->setMinimumHeight(32);
    label_->setBuddy(edit_);
    // The widget filters its own edit's events so that focus changes recolour the label; see
    // eventFilter.
    edit_->installEventFilter(this);
}

void LabeledField::setHelp(const QString& text)
{
    help_->setText(text);
    // Empty text hides the help line and clears the accessible description too.
    help_->setVisible(!text.isEmpty());
    edit_->setAccessibleDescription(text);
}

bool LabeledField::eventFilter(QObject* watched, QEvent* event)
{
    // Reacts only to the edit's focus changes and never consumes the event.
    if (watched == edit_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        setLabelColor(label_, event->type() == QEvent::FocusIn ? palette::accent : palette::muted);
    return QWidget::eventFilter(watched, event);
}

}  // namespace velmarth::screens
