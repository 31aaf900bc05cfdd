#pragma once
// The rows of the channel sidebar: category headers and channel rows. Each
// is kept by id and updated in place.

#include "models.h"
#include "manage/more_menu.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QTimer;
class QToolButton;

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

class ElidingLabel;

class CategoryHeader : public QWidget {
    Q_OBJECT
public:
    // `parent` is the list: the header moves with the arrow keys among its
    // rows when `canManage` (it then opens its options with the menu key).
    CategoryHeader(ChatStore& store, const Category& category, bool canManage, QWidget* parent);
    void sync(const Category& category, bool canManage);
    MoreMenu* options() const { return options_; }
    QToolButton* createButton() const { return create_; }
    QString shownName() const;

private:
    ChatStore& store_;
    Category category_;
    ElidingLabel* name_;
    MoreMenu* options_;
    QToolButton* create_;
};

// What a screen reader reads for a channel's row: its kind and name, then
// what the row only shows by marks and colour.
QString spokenChannelName(const Channel& channel, bool inCall, bool connecting);

class ChannelTile : public QWidget {
    Q_OBJECT
public:
    // `parent` is the list: the row moves with the arrow keys among its rows.
    ChannelTile(ChatStore& store, const Channel& channel, QWidget* parent);

    // `treeMark` is "├", "└" or empty.
    void sync(const Channel& channel, const QString& treeMark);
    const Channel& channel() const { return channel_; }
    bool hovered() const { return hovered_; }
    bool selected() const { return selected_; }
    MoreMenu* options() const { return options_; }
    QString shownName() const;
    // The disappearing-message mark, empty when it has none.
    QString retentionMark() const;
    bool connecting() const;
    // The long-press menu: at the tile, for those who can manage.
    void openOptionsMenu();
    QPointer<QMenu> pressMenu() const { return pressMenu_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void restate();
    void tap();
    void choose(const QString& value);
    bool canManage() const;

    ChatStore& store_;
    Channel channel_;
    QString treeMark_;
    bool hovered_ = false;
    bool selected_ = false;
    bool longPressed_ = false;
    bool menuKey_ = false;  // the menu key opens the options
    QLabel* tree_;
    QLabel* kind_;
    ElidingLabel* name_;
    QLabel* retention_;
    QLabel* connecting_;
    MoreMenu* options_;
    QTimer* pressTimer_;
    QPointer<QMenu> pressMenu_;
};

}  // namespace velmarth::screens
