#pragma once
// The chat list's rows: day rules and messages, changed by id.

#include "models.h"

#include <QAbstractListModel>
#include <QHash>
#include <QTimeZone>

#include <vector>

namespace velmarth::screens {

class MessageListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        KindRole,        // "day" or "message"
        AuthorRole,      // the author's user name
        TimeRole,        // "HH:mm", local
        TextRole,        // the message text, "[image]" for a picture
        ShowHeaderRole,  // false when grouped under the previous message
        DayTextRole,     // a day rule's text
    };

    struct Row {
        QString key;  // the message id, or "day:" + the id of the message it heads
        bool isDay = false;
        qint64 day = 0;  // a day rule's local day (Julian day number)
        QString dayText;
        QString time;
        Message message;
        bool showHeader = true;
    };

    explicit MessageListModel(QObject* parent = nullptr);

    // Brings the rows to messages[from..] (oldest first) by id: removes,
    // inserts and updates rows, never resets. The message before `from`
    // still decides the first one's header and day rule.
    void setMessages(const std::vector<Message>& messages, size_t from = 0);
    void clear();

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // Day rules are not selectable: the keyboard moves from message to message.
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QHash<int, QByteArray> roleNames() const override;

    const Row* rowAt(int row) const;
    int rowOf(const QString& key) const;

signals:
    // A row's content changed (its cached height is stale).
    void rowChanged(const QString& key);

private:
    std::vector<Row> rows_;
    QHash<QString, int> index_;
    // Local day numbers by message time: converting to local time is the
    // costly part of a refresh.
    mutable QHash<qint64, qint64> dayCache_;
    qint64 dayOf(UtcTime time, const QTimeZone& zone) const;
    void reindex(int from);
};

}  // namespace velmarth::screens
