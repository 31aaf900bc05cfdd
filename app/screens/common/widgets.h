#pragma once
// Small building blocks of the screens: labels that show text literally,
// the button kinds of the theme, a labelled text field.

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRgb>
#include <QString>

class QPlainTextEdit;

namespace velmarth::screens {

// A label in the monospace face that never interprets its text as markup.
QLabel* plainLabel(const QString& text, qreal pixelSize, QRgb color, bool bold = false, QWidget* parent = nullptr);
// Changes a label's colour (its palette's window text).
void setLabelColor(QLabel* label, QRgb color);

// Accent fill, ink text, bold (the primary action); `destructive` fills in
// the error colour.
QPushButton* filledButton(const QString& text, bool destructive = false, QWidget* parent = nullptr);
// A flat button in the accent colour; `muted` draws it in the muted colour.
QPushButton* textButton(const QString& text, bool muted = false, QWidget* parent = nullptr);

// Characters as a person counts them (grapheme clusters): an emoji or an
// accented letter written with a combining mark is one.
int characterCount(const QString& text);
// `text` cut to at most `limit` characters, never inside one.
QString limitCharacters(const QString& text, int limit);
// Keeps what is typed or pasted into `field` within `limit` characters and
// shows "count/limit" in `counter`.
void keepWithinCharacters(QLineEdit* field, int limit, QLabel* counter);
void keepWithinCharacters(QPlainTextEdit* field, int limit, QLabel* counter);

// A one-pixel rule.
QFrame* divider(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);

// A text field with its label above (muted; accent while focused) and an
// optional help text below (faint).
class LabeledField : public QWidget {
    Q_OBJECT
public:
    LabeledField(const QString& label, QWidget* parent = nullptr);

    QLineEdit* edit() const { return edit_; }
    QLabel* label() const { return label_; }
    // Shown under the field while set; word-wrapped.
    void setHelp(const QString& text);
    QLabel* help() const { return help_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLabel* label_;
    QLineEdit* edit_;
    QLabel* help_;
};

}  // namespace velmarth::screens
