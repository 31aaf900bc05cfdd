/*
 * Shows a centred spinner while a saved session is restored, plus an error line and a "sign in as
 * someone else" button that are visible only while the store holds a restore error. The
 * constructor builds the column, connects the store's changed signal to refresh, and calls refresh
 * once so the first state is right without waiting for a change. refresh announces an error only
 * when its text differs from the shown one, so repeated changed signals carrying the same error
 * are not read out again.
 */
#include "root/restoring_view.h"

#include "common/accessibility.h"
#include "common/dialogs.h"
#include "common/spinner.h"
#include "common/theme.h"
#include "common/widgets.h"

#include "async.h"
#include "chat_store.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmarth::screens {

RestoringView::RestoringView(ChatStore& store, QWidget* parent)
    : QWidget(parent), store_(store), error_(plainLabel(QString(), 11.5, palette::muted)),
      abandon_(textButton(QStringLiteral("sign in as someone else")))
{
    setObjectName(QStringLiteral("restoring"));
    setAccessibleName(QStringLiteral("Restoring your session"));
    // Auto-filling with the surface colour gives the view an opaque background instead of letting
    // what lies beneath show through.
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor::fromRgb(palette::surface));
    setPalette(p);

    auto* column = new QVBoxLayout(this);
    column->setSpacing(16);
    // Equal stretches above and below keep the spinner, error and button vertically centred as a
    // group.
    column->addStretch(1);
    column->addWidget(new Spinner(32, 3), 0, Qt::AlignHCenter);
    error_->setObjectName(QStringLiteral("restoreError"));
    error_->setAlignment(Qt::AlignHCenter);
    error_->setWordWrap(true);
    column->addWidget(error_);
    abandon_->setObjectName(QStringLiteral("abandonRestoreButton"));
    column->addWidget(abandon_, 0, Qt::AlignHCenter);
    column->addStretch(1);

    connect(abandon_, &QPushButton::clicked, this, [this] {
        ChatStore* store = &store_;
        // The task captures only the store's address and runs through runGuarded with this view;
        // nothing awaits its result.
        unawaited(runGuarded(this, [store] { return store->abandonRestore(); }));
    });
    connect(&store_, &ChatStore::changed, this, &RestoringView::refresh);
    refresh();
}

void RestoringView::refresh()
{
    const bool failing = store_.restoreError.has_value();
    error_->setVisible(failing);
    abandon_->setVisible(failing);
    if (failing) {
        // For example, a restoreError of "network down" is shown as "network down" with
        // "Retrying…" on the next line.
        const QString text = *store_.restoreError + QStringLiteral("\nRetrying…");
        if (error_->text() != text) {
            error_->setText(text);
            // Read at once; the way out takes the focus unless the user
            // already went somewhere.
            QWidget* focused = window()->focusWidget();
            // Focus counts as lost when nothing in the window has it or the focused widget is
            // hidden; only then is the button passed to alertError to take the focus, otherwise
            // nullptr leaves the user's focus where it is.
            const bool lost = !focused || !focused->isVisible();
            alertError(error_, lost ? abandon_ : nullptr);
        }
    }
}

}  // namespace velmarth::screens
