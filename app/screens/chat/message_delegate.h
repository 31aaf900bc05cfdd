#pragma once
// Paints the chat list's rows and measures them.

#include "chat/message_list_model.h"

#include <QHash>
#include <QStyledItemDelegate>

namespace velmarth::screens {

class MessageListView;

class MessageDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    MessageDelegate(MessageListView* view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    void forget(const QString& key) { heights_.remove(key); }
    void forgetAll() { heights_.clear(); }

    // Where the parts of a message row sit, for painting and hit tests.
    struct Geometry {
        QRect time;
        QRect author;
        QRect content;  // text or image box
        QRect rule;     // compact: the vertical rule; wide: the separator
    };
    Geometry geometry(const MessageListModel::Row& row, const QRect& rect) const;

private:
    int contentWidth(int rowWidth) const;
    int textHeight(const QString& text, bool edited, int width) const;
    MessageListView* view_;
    struct CachedHeight {
        int width;
        bool compact;
        int height;
    };
    mutable QHash<QString, CachedHeight> heights_;
};

}  // namespace velmarth::screens
