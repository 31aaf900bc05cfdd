/*
 * Builds the picker that lists capturable windows and screens and returns the user's pick.
 * showShareDialog opens a ShareDialog on the context's overlay host and awaits its result. The
 * dialog's constructor starts load without awaiting it; load fills sources_ or loadError_, then
 * calls fillGrid and refresh. The view state lives in sources_, selected_, type_, typeChosen_ and
 * loadError_. fillGrid rebuilds the tiles from that state, and refresh syncs the kind buttons, the
 * shown page, the tile highlights, the sound text and the Share button to it, so every state
 * change must be followed by refresh. The Share button packs its choice into a QVariantMap that
 * showShareDialog unpacks by the same keys.
 */
#include "stream/share_dialog.h"

#include "async.h"
#include "media_client.h"
#include "common/accessibility.h"
#include "common/dialogs.h"
#include "common/overlay_host.h"
#include "common/spinner.h"
#include "common/theme.h"
#include "common/widgets.h"
#include "stream/source_tile.h"
#include "chat_store.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <vector>

namespace velmarth::screens {

namespace {

// Size asked of captureSources for each thumbnail.
constexpr QSize kThumbnailSize(320, 180);
// Tiles per grid row: tile index 4 lands in row 1, column 1.
constexpr int kColumns = 3;
// The main window's own title: sharing it would show the picker to itself.
const QString kOwnWindow = QStringLiteral("Velmarth Chat");

using media::CaptureSource;
using media::CaptureSourceType;

// Created only by showShareDialog below.
class ShareDialog : public OverlayDialog {
public:
    explicit ShareDialog(std::shared_ptr<media::MediaClient> media);

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Takes the client by value, so it stays alive across the co_await.
    QCoro::Task<void> load(std::shared_ptr<media::MediaClient> media);
    // The dialog opens on the first source once there are sources.
    void focusFirstTile();
    void setType(CaptureSourceType type);
    void select(const QString& id);
    void fillGrid();
    void refresh();

    // View state.
    std::optional<std::vector<CaptureSource>> sources_;
    // Id of the picked source; Share stays disabled while this is empty.
    std::optional<QString> selected_;
    // Kind the grid shows; it starts on windows.
    CaptureSourceType type_ = CaptureSourceType::window;
    // Set once the user picked a kind; until then the dialog shows the kind
    // that has sources.
    bool typeChosen_ = false;
    // Once set, refresh keeps the error page up whatever else changes.
    std::optional<QString> loadError_;

    QPushButton* apps_ = nullptr;
    QPushButton* screens_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QLabel* error_ = nullptr;
    QWidget* loading_ = nullptr;
    QLabel* empty_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* grid_ = nullptr;
    // Tiles of the current grid in grid order; they are children of grid_ and die with it.
    std::vector<SourceTile*> tiles_;
    QCheckBox* sound_ = nullptr;
    QComboBox* quality_ = nullptr;
    QPushButton* share_ = nullptr;
};

// Makes one half of the segmented app/screen switch; it is checkable so the exclusive group keeps
// one of the two checked.
QPushButton* kindButton(const QString& objectName, const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setProperty("variant", QStringLiteral("segment"));
    button->setCheckable(true);
    button->setFont(monoFont(13));
    button->setAccessibleName(text);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

ShareDialog::ShareDialog(std::shared_ptr<media::MediaClient> media) : OverlayDialog(QStringLiteral("Share your screen"))
{
    setObjectName(QStringLiteral("shareDialog"));
    setFixedContentSize(640, 520);
    auto* column = new QVBoxLayout(body());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* kinds = new QWidget(body());
    auto* kindRow = new QHBoxLayout(kinds);
    kindRow->setContentsMargins(0, 0, 0, 0);
    kindRow->setSpacing(0);
    apps_ = kindButton(QStringLiteral("share-kind-app"), QStringLiteral("An app"), kinds);
    screens_ = kindButton(QStringLiteral("share-kind-screen"), QStringLiteral("Whole screen"), kinds);
    auto* group = new QButtonGroup(kinds);
    group->setExclusive(true);
    for (QPushButton* button : {apps_, screens_}) {
        group->addButton(button);
        kindRow->addWidget(button, 1);
    }
    // A click marks the kind as the user's own, so a later load no longer swaps it for the kind
    // that has sources.
    connect(apps_, &QPushButton::clicked, this, [this] {
        typeChosen_ = true;
        setType(CaptureSourceType::window);
    });
    connect(screens_, &QPushButton::clicked, this, [this] {
        typeChosen_ = true;
        setType(CaptureSourceType::screen);
    });
    column->addWidget(kinds);

    stack_ = new QStackedWidget(body());
    // The stack has four pages (error, loading spinner, empty message, tile grid), and refresh
    // picks one.
    error_ = plainLabel(QString(), 13, palette::error, false, stack_);
    error_->setObjectName(QStringLiteral("share-load-error"));
    error_->setWordWrap(true);
    error_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    stack_->addWidget(error_);
    loading_ = new QWidget(stack_);
    auto* spinnerBox = new QVBoxLayout(loading_);
    auto* spinner = new Spinner(28, 3, loading_);
    spinner->setObjectName(QStringLiteral("share-loading"));
    spinnerBox->addWidget(spinner, 0, Qt::AlignCenter);
    stack_->addWidget(loading_);
    empty_ = plainLabel(QStringLiteral("Nothing to share here."), 13, palette::muted, false, stack_);
    empty_->setObjectName(QStringLiteral("share-empty"));
    empty_->setAlignment(Qt::AlignCenter);
    stack_->addWidget(empty_);
    scroll_ = new QScrollArea(stack_);
    scroll_->setObjectName(QStringLiteral("share-grid"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The tiles take the focus; the area itself has nothing to say.
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lets the dialog background show through the area and its inner widget.
    scroll_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    stack_->addWidget(scroll_);
    column->addWidget(stack_, 1);

    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(12);
    sound_ = new QCheckBox(body());
    sound_->setObjectName(QStringLiteral("share-sound"));
    sound_->setFont(monoFont(13));
    sound_->setChecked(true);
    bottom->addWidget(sound_);
    bottom->addStretch(1);
    quality_ = new QComboBox(body());
    quality_->setObjectName(QStringLiteral("share-quality"));
    quality_->setAccessibleName(QStringLiteral("Quality"));
    quality_->setFont(monoFont(13));
    quality_->setMinimumHeight(32);
    // Each item carries the quality's enum value as an int; showShareDialog casts it back.
    for (ShareQuality quality : kShareQualities) quality_->addItem(label(quality), static_cast<int>(quality));
    quality_->setCurrentIndex(0);  // native
    bottom->addWidget(quality_);
    column->addLayout(bottom);

    QPushButton* cancel = addTextAction(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    // An invalid QVariant is how showShareDialog recognises a cancel.
    connect(cancel, &QPushButton::clicked, this, [this] { finish(QVariant()); });
    share_ = addFilledAction(QStringLiteral("Share"));
    share_->setObjectName(QStringLiteral("shareButton"));
    connect(share_, &QPushButton::clicked, this, [this] {
        // No choice is made without a picked source.
        if (!selected_) return;
        QVariantMap choice;
        choice[QStringLiteral("quality")] = quality_->currentData();
        choice[QStringLiteral("sourceId")] = *selected_;
        choice[QStringLiteral("withSound")] = sound_->isChecked();
        finish(choice);
    });

    // Shows the loading page and the starting kind until the sources arrive.
    refresh();
    // Not awaited: the constructor returns at once, and load updates the dialog when the listing
    // finishes or fails.
    unawaited(load(std::move(media)), "share dialog sources");
}

QCoro::Task<void> ShareDialog::load(std::shared_ptr<media::MediaClient> media)
{
    // After the co_await, only this guard tells whether the dialog still exists.
    QPointer<ShareDialog> self(this);
    std::optional<std::vector<CaptureSource>> listed;
    std::optional<QString> failure;
    try {
        listed = co_await media->captureSources(kThumbnailSize);
    } catch (...) {
        failure = QStringLiteral("Couldn't list your screens: ") + failureText(std::current_exception());
    }
    // If the dialog is gone or already answered, the result is dropped.
    if (!self || isFinished()) co_return;
    if (failure) {
        loadError_ = failure;
    } else {
        std::vector<CaptureSource> kept;
        // Sources are moved out of listed, which is not read again.
        for (CaptureSource& source : *listed) {
            // Drops the app's own main window, matched by title.
            if (source.name != kOwnWindow) kept.push_back(std::move(source));
        }
        sources_ = std::move(kept);
        // Some desktops list only screens: open on a kind there is something of.
        const auto has = [this](CaptureSourceType type) {
            return std::any_of(sources_->begin(), sources_->end(),
                               [type](const CaptureSource& source) { return source.type == type; });
        };
        // Example: type_ starts as window; if only screens were listed and no kind was clicked,
        // the grid opens on screens. If neither kind has sources, type_ stays and the empty page
        // shows.
        if (!typeChosen_ && !has(type_)) {
            const CaptureSourceType other =
                type_ == CaptureSourceType::window ? CaptureSourceType::screen : CaptureSourceType::window;
            if (has(other)) type_ = other;
        }
    }
    // Runs on both paths, so refresh sees the tiles for the final type_; on failure sources_ is
    // still empty and no tiles are made.
    fillGrid();
    refresh();
    // On failure there is no tile to focus.
    if (loadError_) {
        alertError(error_);
        co_return;
    }
    focusFirstTile();
}

void ShareDialog::showEvent(QShowEvent* event)
{
    OverlayDialog::showEvent(event);
    // The sources may have come before the dialog was shown.
    focusFirstTile();
}

void ShareDialog::focusFirstTile()
{
    // Nothing happens before the grid has tiles or while the dialog is hidden; showEvent tries
    // again.
    if (tiles_.empty() || !isVisible()) return;
    // Unless the user went on to another control meanwhile.
    QWidget* focus = QApplication::focusWidget();
    // Focus moves only when it is nowhere, outside the dialog, or still on a kind button.
    if (!focus || !isAncestorOf(focus) || focus == apps_ || focus == screens_)
        tiles_.front()->setFocus(Qt::OtherFocusReason);
}

void ShareDialog::setType(CaptureSourceType type)
{
    // Only a change of kind clears the choice.
    if (type == type_) return;
    type_ = type;
    selected_.reset();
    // The grid is rebuilt for the new kind, and refresh then shows it.
    fillGrid();
    refresh();
}

void ShareDialog::select(const QString& id)
{
    // The new highlight reaches the tiles through refresh; the grid is not rebuilt.
    selected_ = id;
    refresh();
}

void ShareDialog::fillGrid()
{
    // Deleting the old grid deletes its tiles too, so tiles_ is cleared at once. On the first call
    // grid_ is null and the delete does nothing.
    delete grid_;
    tiles_.clear();
    grid_ = new QWidget;
    auto* layout = new QGridLayout(grid_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    int index = 0;
    // value_or gives an empty list while the sources are still loading, so no tiles are made.
    for (const CaptureSource& source : sources_.value_or(std::vector<CaptureSource>{})) {
        if (source.type != type_) continue;
        // Each tile starts with the current selection. Its id is captured by value for the click
        // handler.
        auto* tile = new SourceTile(source, selected_ == source.id, grid_);
        const QString id = source.id;
        connect(tile, &SourceTile::clicked, this, [this, id] { select(id); });
        // Fills row by row: index 0 to 2 is row 0, index 3 starts row 1.
        layout->addWidget(tile, index / kColumns, index % kColumns);
        tiles_.push_back(tile);
        ++index;
    }
    // Equal column widths. The stretch row after the last used row keeps the tiles at the top:
    // with 4 tiles, rows 0 and 1 are used and row 2 takes the spare height.
    for (int c = 0; c < kColumns; ++c) layout->setColumnStretch(c, 1);
    layout->setRowStretch(index / kColumns + 1, 1);
    // The scroll area takes grid_ as its widget and its child.
    scroll_->setWidget(grid_);
    // A grid made after the controls below it would come last in the Tab
    // order, past the dialog's end.
    QWidget* previous = screens_;
    for (SourceTile* tile : tiles_) {
        // Chains the Tab order screens_, then each tile, then sound_.
        QWidget::setTabOrder(previous, tile);
        previous = tile;
    }
    QWidget::setTabOrder(previous, sound_);
}

void ShareDialog::refresh()
{
    apps_->setChecked(type_ == CaptureSourceType::window);
    screens_->setChecked(type_ == CaptureSourceType::screen);
    // Page priority: error, then loading (no list yet), then empty (no tile of this kind), then
    // the grid.
    if (loadError_) {
        error_->setText(*loadError_);
        stack_->setCurrentWidget(error_);
    } else if (!sources_) {
        stack_->setCurrentWidget(loading_);
    } else if (tiles_.empty()) {
        stack_->setCurrentWidget(empty_);
    } else {
        stack_->setCurrentWidget(scroll_);
    }
    // Highlights only the tile whose id equals selected_; with no selection, none is highlighted.
    for (SourceTile* tile : tiles_) tile->setSelected(selected_ == tile->sourceId());
    sound_->setText(type_ == CaptureSourceType::window ? QStringLiteral("Include that app's sound")
                                                       : QStringLiteral("Include your PC's sound (not this app's)"));
    // Share is usable only with a picked source.
    share_->setEnabled(selected_.has_value());
}

}  // namespace

QCoro::Task<std::optional<ScreenShareChoice>> showShareDialog(QWidget* context, ChatStore& store)
{
    // With no widget or no host, the share counts as cancelled.
    OverlayHost* host = context ? OverlayHost::of(context) : nullptr;
    if (!host) co_return std::nullopt;
    auto* dialog = new ShareDialog(store.mediaClient());
    host->openDialog(dialog);
    // Suspends until the dialog calls finish; Cancel yields an invalid QVariant.
    const QVariant result = co_await dialogResult(dialog);
    if (!result.isValid()) co_return std::nullopt;
    const QVariantMap chosen = result.toMap();
    ScreenShareChoice choice;
    // These keys must match the ones the Share button writes.
    choice.quality = static_cast<ShareQuality>(chosen.value(QStringLiteral("quality")).toInt());
    choice.sourceId = chosen.value(QStringLiteral("sourceId")).toString();
    choice.withSound = chosen.value(QStringLiteral("withSound")).toBool();
    co_return choice;
}

}  // namespace velmarth::screens
