/*
 * A modal overlay dialog for typing a manual activity and turning automatic game detection on or
 * off, plus SwitchRow, the toggle row it uses. showActivityDialog finds the overlay host above the
 * given widget and builds the dialog. It holds a field capped at 64 characters with a live
 * counter, prefilled from the store's manual activity, and a SwitchRow set from the store's detect
 * flag. Clear, Save and Return finish the dialog with a map of text and switch state, while Cancel
 * finishes it with an invalid value. After the await, a valid result is written back to the store
 * through runGuarded on the view that opened the dialog. SwitchRow is a checkable button whose
 * layout keeps a right margin free for the track it paints itself.
 */
#include "members/activity_dialog.h"

#include "common/dialogs.h"
#include "common/overlay_host.h"
#include "common/theme.h"
#include "common/widgets.h"

#include "chat_store.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmarth::screens {

namespace {

constexpr int kContentWidth = 400;
// Passed to keepWithinCharacters, which caps the field and drives the counter.
constexpr int kMaxActivity = 64;
// The track's width and gap also set the row layout's right margin, so the labels never run under
// the drawn track.
constexpr int kTrackWidth = 34;
constexpr int kTrackHeight = 18;
constexpr int kTrackGap = 14;

}  // namespace

// ---- switch row ------------------------------------------------------------

SwitchRow::SwitchRow(const QString& title, const QString& subtitle, QWidget* parent)
    : QAbstractButton(parent), title_(plainLabel(title, 13, palette::text, false, this)),
      subtitle_(plainLabel(subtitle, 11.5, palette::muted, false, this))
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
    subtitle_->setWordWrap(true);
    // Children of a button would draw in its button-text role, not their own.
    title_->setForegroundRole(QPalette::WindowText);
    subtitle_->setForegroundRole(QPalette::WindowText);
    // The labels only draw; presses go to the row.
    title_->setAttribute(Qt::WA_TransparentForMouseEvents);
    subtitle_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 6, kTrackWidth + kTrackGap, 6);
    column->setSpacing(3);
    column->addWidget(title_);
    column->addWidget(subtitle_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The track is drawn in paintEvent rather than by child widgets, so a toggle must trigger a
    // repaint.
    connect(this, &QAbstractButton::toggled, this, qOverload<>(&QWidget::update));
}

// Hints come from the layout, so the wrapping subtitle decides how tall the row needs to be.
QSize SwitchRow::sizeHint() const { return layout()->sizeHint(); }

QSize SwitchRow::minimumSizeHint() const { return layout()->minimumSize(); }

int SwitchRow::heightForWidth(int width) const { return layout()->heightForWidth(width); }

QRect SwitchRow::trackRect() const
{
    // Right-aligned with a 2 px inset and centred vertically. In a 300×50 row the track starts at
    // x = 264 and y = 16.
    return {width() - kTrackWidth - 2, (height() - kTrackHeight) / 2, kTrackWidth, kTrackHeight};
}

void SwitchRow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRect track = trackRect();
    const bool on = isChecked();
    // The outline turns to the accent colour when the switch is on or has focus, which gives a
    // focus cue while it is off.
    p.setPen(QPen(QColor::fromRgb(on ? palette::accent : (hasFocus() ? palette::accent : palette::outline)), 1));
    p.setBrush(QColor::fromRgb(on ? palette::accent : palette::raised));
    // A half-pixel inset puts the 1 px pen on pixel centres, keeping the border sharp and inside
    // the track.
    p.drawRect(QRectF(track).adjusted(0.5, 0.5, -0.5, -0.5));
    const int knob = kTrackHeight - 6;
    // The knob is a 12 px square. With the track at x = 264, right() is 297, so the knob sits at
    // 283 when on and at 267 when off.
    const int x = on ? track.right() - 2 - knob : track.left() + 3;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgb(on ? palette::ink : palette::muted));
    p.drawRect(QRect(x, track.top() + 3, knob, knob));
}

// ---- the dialog ------------------------------------------------------------

QCoro::Task<void> showActivityDialog(QWidget* context, ChatStore& store)
{
    // The weak pointer becomes null if the opening view is destroyed while the dialog is up.
    QPointer<QWidget> opener = context;
    OverlayHost* host = context ? OverlayHost::of(context) : nullptr;
    // Without a host there is nowhere to show the dialog, so the call ends with no effect.
    if (!host) co_return;

    const QString title = QStringLiteral("What are you playing?");
    auto* dialog = new OverlayDialog(title);
    dialog->setObjectName(QStringLiteral("activity-dialog"));
    dialog->setAccessibleName(title);
    dialog->setFixedContentSize(kContentWidth, 0);
    auto* column = new QVBoxLayout(dialog->body());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto* field = new LabeledField(QStringLiteral("Game or status"));
    QLineEdit* edit = field->edit();
    edit->setObjectName(QStringLiteral("activityField"));
    edit->setPlaceholderText(QStringLiteral("e.g. Minecraft"));
    auto* fieldColumn = new QVBoxLayout;
    fieldColumn->setSpacing(2);
    fieldColumn->addWidget(field);
    QLabel* counter = plainLabel(QString(), 11, palette::faint);
    counter->setObjectName(QStringLiteral("activityCounter"));
    counter->setAlignment(Qt::AlignRight);
    keepWithinCharacters(edit, kMaxActivity, counter);
    edit->setText(store.manualActivity.value_or(QString()));
    fieldColumn->addWidget(counter);
    column->addLayout(fieldColumn);

    auto* detect = new SwitchRow(QStringLiteral("Show games I'm playing automatically"),
                                 QStringLiteral("Checks which programs are running on this PC for known games. "
                                                "Anything you type above takes priority."));
    detect->setObjectName(QStringLiteral("detectGamesSwitch"));
    detect->setChecked(store.detectGames);
    column->addWidget(detect);

    QLabel* note = plainLabel(QStringLiteral("Only people in your servers can see this. It's encrypted, so the server "
                                             "can't, and it disappears a few minutes after you close the app."),
                              12, palette::muted);
    note->setObjectName(QStringLiteral("activityNote"));
    note->setWordWrap(true);
    column->addWidget(note);

    // Both Clear and Save send the switch's current state. Clear differs only in sending empty
    // text.
    auto saveWith = [dialog, detect](const QString& text) {
        QVariantMap chosen;
        chosen[QStringLiteral("text")] = text;
        chosen[QStringLiteral("detect")] = detect->isChecked();
        dialog->finish(chosen);
    };
    QPushButton* clear = dialog->addTextAction(QStringLiteral("Clear"));
    clear->setObjectName(QStringLiteral("clearButton"));
    QPushButton* cancel = dialog->addTextAction(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    QPushButton* save = dialog->addFilledAction(QStringLiteral("Save"));
    save->setObjectName(QStringLiteral("saveButton"));
    QObject::connect(clear, &QPushButton::clicked, dialog, [saveWith] { saveWith(QString()); });
    // An invalid result marks a cancel, and the check below leaves the store untouched in that
    // case.
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->finish(QVariant()); });
    QObject::connect(save, &QPushButton::clicked, dialog, [saveWith, edit] { saveWith(edit->text()); });
    QObject::connect(edit, &QLineEdit::returnPressed, dialog, [saveWith, edit] { saveWith(edit->text()); });

    host->openDialog(dialog);
    edit->setFocus();
    const QVariant result = co_await dialogResult(dialog);
    if (!result.isValid()) co_return;
    const QVariantMap chosen = result.toMap();
    const QString text = chosen.value(QStringLiteral("text")).toString();
    const bool detectGames = chosen.value(QStringLiteral("detect")).toBool();
    // The save captures a raw pointer, so the store must outlive the guarded save.
    ChatStore* target = &store;
    std::function<QCoro::Task<void>()> saveAction = [target, text, detectGames]() -> QCoro::Task<void> {
        // Detection is written only when it changed. The activity text is always written,
        // including an empty one after Clear.
        if (detectGames != target->detectGames) co_await target->setDetectGames(detectGames);
        co_await target->setManualActivity(text);
    };
    // Tied to the view that opened the dialog, not to the closed dialog: a
    // failed save must not go unseen.
    QWidget* shownOn = opener.data();
    co_await runGuarded(shownOn, saveAction);
}

}  // namespace velmarth::screens
