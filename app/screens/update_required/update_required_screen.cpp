/*
 * Builds the full-window screen shown once the service has refused this version: emblem, title, a
 * status line, a spinner or an install button in the same place, and an error line. The layout is
 * built once in the constructor. After that, refresh alone changes the widgets. It rereads
 * updateRequiredContent(updates_) each time Updates emits changed, so the screen always shows the
 * current Updates state. The install button starts Updates::install without waiting for it, and
 * the screen sees progress through the same changed signal. Focus is kept on the button whenever
 * it can take it.
 */
#include "update_required/update_required_screen.h"

#include "common/accessibility.h"
#include "common/spinner.h"
#include "common/theme.h"
#include "common/widgets.h"

#include "async.h"
#include "updates.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmarth::screens {

UpdateRequiredScreen::UpdateRequiredScreen(Updates& updates, QWidget* parent)
    : QWidget(parent), updates_(updates), line_(plainLabel(QString(), 12, palette::muted)),
      spinner_(new Spinner(28, 3)), update_(filledButton(QString())), error_(plainLabel(QString(), 12, palette::muted))
{
    setObjectName(QStringLiteral("updateRequired"));
    setAccessibleName(QStringLiteral("Update required"));
    // Without auto-fill the palette's Window colour would not be painted, and whatever lies behind
    // the screen would show through.
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor::fromRgb(palette::surface));
    setPalette(p);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(14);
    column->addStretch(1);
    auto* mark = new QLabel;
    mark->setObjectName(QStringLiteral("emblem"));
    mark->setPixmap(emblem(72));
    mark->setFixedSize(72, 72);
    mark->setAccessibleName(QStringLiteral("Velmarth emblem"));
    column->addWidget(mark, 0, Qt::AlignHCenter);
    // The title is read once here; refresh updates the line, button, spinner and error but never
    // the title.
    auto* title = plainLabel(updateRequiredContent(updates_).title, 20, palette::text, true);
    title->setObjectName(QStringLiteral("updateTitle"));
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    line_->setObjectName(QStringLiteral("updateLine"));
    line_->setAlignment(Qt::AlignHCenter);
    line_->setWordWrap(true);
    column->addWidget(line_);
    column->addSpacing(6);
    spinner_->setObjectName(QStringLiteral("updateSpinner"));
    column->addWidget(spinner_, 0, Qt::AlignHCenter);
    update_->setObjectName(QStringLiteral("updateButton"));
    update_->setMinimumHeight(36);
    column->addWidget(update_, 0, Qt::AlignHCenter);
    error_->setObjectName(QStringLiteral("updateError"));
    error_->setAlignment(Qt::AlignHCenter);
    error_->setWordWrap(true);
    column->addWidget(error_);
    column->addStretch(1);

    // The install task is not awaited here; its progress and failures come back through
    // Updates::changed and refresh.
    connect(update_, &QPushButton::clicked, this, [this] { unawaited(updates_.install()); });
    connect(&updates_, &Updates::changed, this, &UpdateRequiredScreen::refresh);
    // Runs once by hand so the widgets match the current state before the first changed signal
    // arrives.
    refresh();
}

void UpdateRequiredScreen::refresh()
{
    const UpdateRequiredContent content = updateRequiredContent(updates_);
    line_->setText(content.line);
    spinner_->setVisible(content.spinner);
    // Spinner and button share the spot: exactly one of them is visible at a time, chosen by
    // content.spinner.
    update_->setVisible(!content.spinner);
    update_->setText(literalLabel(content.buttonLabel));
    update_->setAccessibleName(content.buttonLabel);
    // Installing needs a release the manifest named; until one is known the
    // button could only do nothing.
    update_->setEnabled(updates_.version.has_value());
    error_->setVisible(content.error.has_value());
    const QString error = content.error.value_or(QString());
    // Computed before setText, because afterwards the label already holds the new text. An
    // unchanged or empty error is not announced again on every refresh.
    const bool newError = !error.isEmpty() && error != error_->text();
    error_->setText(error);
    // The button is the screen's one control: it holds the focus whenever
    // it can, the spinner having taken its place while installing.
    QWidget* focused = window()->focusWidget();
    // Focus counts as lost when nothing in the window has it or when the focused widget was just
    // hidden or disabled, for example the button giving way to the spinner.
    const bool lost = !focused || !focused->isVisible() || !focused->isEnabled();
    if (newError) alertError(error_);
    // isVisibleTo(this) checks only the button's own visibility within the screen, so this also
    // works while the screen itself is not yet shown.
    if (lost && update_->isVisibleTo(this) && update_->isEnabled()) update_->setFocus(Qt::OtherFocusReason);
}

void UpdateRequiredScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Unlike refresh, which takes focus only when it is lost, showing the screen always puts the
    // focus on a usable button.
    if (update_->isVisible() && update_->isEnabled()) update_->setFocus(Qt::OtherFocusReason);
}

}  // namespace velmarth::screens
