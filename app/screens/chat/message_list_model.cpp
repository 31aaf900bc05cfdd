/*
 * Turns a vector of messages into a flat list of day-rule rows and message rows, and brings the
 * model's rows to that list in place, with insert, remove and change signals and never a reset.
 * setMessages builds the wanted rows and makes their keys unique. If the old rows are a prefix of
 * the new ones, it only updates and appends. Otherwise it removes the rows whose keys went, drops
 * the tail if the survivors are out of order, then inserts and updates in one pass. rows_ and
 * index_ (key to row number) are kept in step by reindex after every insert, and index_ entries
 * are removed along with rows.
 */
#include "chat/message_list_model.h"

#include "chat/chat_rules.h"
#include "chat/message_text_layout.h"

#include <QSet>

#include <algorithm>
#include <iterator>

namespace velmarth::screens {

using namespace message_text;

MessageListModel::MessageListModel(QObject* parent) : QAbstractListModel(parent) {}

// Keyed by the time's microseconds alone; entries stay for the model's life, so each message time
// is converted to a local day once.
qint64 MessageListModel::dayOf(UtcTime time, const QTimeZone& zone) const
{
    auto it = dayCache_.constFind(time.micros());
    if (it != dayCache_.constEnd()) return *it;
    const qint64 day = localDay(time, zone).toJulianDay();
    dayCache_.insert(time.micros(), day);
    return day;
}

namespace {
struct NewRow {
    QString key;
    bool isDay;
    qint64 day;
    const Message* message;
    bool showHeader;
};

// A day rule matches on its day number; a message row matches on its header flag and the whole
// Message compared with ==.
bool sameRow(const MessageListModel::Row& row, const NewRow& next)
{
    if (row.isDay != next.isDay) return false;
    if (row.isDay) return row.day == next.day;
    return row.showHeader == next.showHeader && row.message == *next.message;
}
}  // namespace

void MessageListModel::setMessages(const std::vector<Message>& messages, size_t from)
{
    // A `from` past the end yields no rows; the message just before `from` still counts as the
    // previous one for day and grouping.
    from = std::min(from, messages.size());
    std::vector<NewRow> next;
    // Room for one row per message plus about one day rule per eight messages.
    next.reserve(messages.size() - from + (messages.size() - from) / 8 + 1);
    const Message* previous = from > 0 ? &messages[from - 1] : nullptr;
    const QTimeZone zone = QTimeZone::systemTimeZone();
    qint64 previousDay = previous ? dayOf(previous->createdAt, zone) : 0;
    for (size_t k = from; k < messages.size(); ++k) {
        const Message& m = messages[k];
        const qint64 day = dayOf(m.createdAt, zone);
        // With no previous message, the first row is always preceded by a day rule.
        const bool newDay = !previous || day != previousDay;
        // Keyed by the message it heads: one day can come round twice when
        // clocks disagree (own messages carry the local one).
        if (newDay) next.push_back({QStringLiteral("day:") + m.id, true, day, &m, false});
        const bool grouped = isGrouped(previous, m, newDay);
        next.push_back({m.id, false, day, &m, !grouped});
        previous = &m;
        previousDay = day;
    }
    // The update below needs every key once, whatever the messages hold.
    QSet<QString> seen;
    seen.reserve(int(next.size()));
    for (NewRow& n : next) {
        // A repeated key gets a suffix: a second "abc" becomes "abc#2", a third "abc#3", skipping
        // any suffix already taken.
        if (seen.contains(n.key)) {
            const QString base = n.key;
            for (int copy = 2; seen.contains(n.key); ++copy) n.key = base + QLatin1Char('#') + QString::number(copy);
        }
        seen.insert(n.key);
    }

    auto makeRow = [](const NewRow& n) {
        Row row;
        row.key = n.key;
        row.isDay = n.isDay;
        if (n.isDay) {
            row.day = n.day;
            row.dayText = dayRuleText(n.message->createdAt, QTimeZone::systemTimeZone());
        } else {
            row.message = *n.message;
            row.showHeader = n.showHeader;
        }
        return row;
    };
    auto update = [this](int i, const NewRow& n) {
        Row& row = rows_[size_t(i)];
        // Identical rows emit nothing; a changed row keeps its key and position and emits
        // rowChanged before dataChanged.
        if (sameRow(row, n)) return;
        if (row.isDay) {
            row.day = n.day;
            row.dayText = dayRuleText(n.message->createdAt, QTimeZone::systemTimeZone());
        } else {
            row.message = *n.message;
            row.showHeader = n.showHeader;
        }
        emit rowChanged(row.key);
        const QModelIndex at = index(i);
        emit dataChanged(at, at);
    };
    // Copies next[from .. from+count) into rows_ at `at`; reindex(at) is needed because every
    // later row shifts down by count.
    auto insertRun = [this, &next, &makeRow](int at, int from, int count) {
        beginInsertRows({}, at, at + count - 1);
        std::vector<Row> added;
        added.reserve(size_t(count));
        for (int k = 0; k < count; ++k) added.push_back(makeRow(next[size_t(from + k)]));
        rows_.insert(rows_.begin() + at, std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
        reindex(at);
        endInsertRows();
    };

    // The common case: the rows so far are a prefix of the new ones.
    size_t p = 0;
    // Old rows A,B and new rows A,B,C: p reaches 2 == rows_.size(), so only C is inserted.
    while (p < rows_.size() && p < next.size() && rows_[p].key == next[p].key) {
        update(int(p), next[p]);
        ++p;
    }
    if (p == rows_.size()) {
        if (p < next.size()) insertRun(int(p), int(p), int(next.size() - p));
        return;
    }

    // Otherwise: remove what went, then insert and update by id.
    QHash<QString, int> nextIndex;
    nextIndex.reserve(int(next.size() - p));
    for (size_t i = p; i < next.size(); ++i) nextIndex.insert(next[i].key, int(i));
    // Walks from the end so erasing never shifts rows not yet visited; each run of consecutive
    // vanished rows goes in one remove.
    for (int i = int(rows_.size()) - 1; i >= int(p);) {
        if (nextIndex.contains(rows_[size_t(i)].key)) {
            --i;
            continue;
        }
        int first = i;
        while (first - 1 >= int(p) && !nextIndex.contains(rows_[size_t(first - 1)].key)) --first;
        beginRemoveRows({}, first, i);
        // Index entries are removed before the erase, and reindex(first) renumbers the rows that
        // moved up.
        for (int k = first; k <= i; ++k) index_.remove(rows_[size_t(k)].key);
        rows_.erase(rows_.begin() + first, rows_.begin() + i + 1);
        reindex(first);
        endRemoveRows();
        i = first - 1;
    }
    // What is left must keep its order; a reordered list is replaced row by
    // row (still without a reset).
    int last = -1;
    bool ordered = true;
    for (size_t i = p; i < rows_.size(); ++i) {
        // Survivors must appear in rising order in next: if they sit at new positions 5 then 3,
        // the order is broken.
        const int at = nextIndex.value(rows_[i].key);
        if (at < last) {
            ordered = false;
            break;
        }
        last = at;
    }
    if (!ordered) {
        // Every row from p goes, so the loop below inserts all of next[p..] as one run.
        beginRemoveRows({}, int(p), int(rows_.size()) - 1);
        for (size_t k = p; k < rows_.size(); ++k) index_.remove(rows_[k].key);
        rows_.erase(rows_.begin() + std::ptrdiff_t(p), rows_.end());
        endRemoveRows();
    }
    for (size_t i = p; i < next.size();) {
        // Rows A,C with new rows A,B,C: at i=1 the key B has no row, so the run is just B (it
        // stops at C, which has a row), and C then matches at i=2.
        if (i < rows_.size() && rows_[i].key == next[i].key) {
            update(int(i), next[i]);
            ++i;
            continue;
        }
        size_t end = i;
        while (end < next.size() && !index_.contains(next[end].key)) ++end;
        insertRun(int(i), int(i), int(end - i));
        i = end;
    }
}

void MessageListModel::clear()
{
    if (rows_.empty()) return;
    beginRemoveRows({}, 0, int(rows_.size()) - 1);
    rows_.clear();
    index_.clear();
    endRemoveRows();
}

void MessageListModel::reindex(int from)
{
    for (size_t i = size_t(from); i < rows_.size(); ++i) index_.insert(rows_[i].key, int(i));
}

// A flat list: any valid parent has no children.
int MessageListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

const MessageListModel::Row* MessageListModel::rowAt(int row) const
{
    if (row < 0 || size_t(row) >= rows_.size()) return nullptr;
    return &rows_[size_t(row)];
}

int MessageListModel::rowOf(const QString& key) const { return index_.value(key, -1); }

QVariant MessageListModel::data(const QModelIndex& index, int role) const
{
    const Row* row = rowAt(index.row());
    if (!row) return {};
    const Message& m = row->message;
    // Picture messages show "[image]" in place of their content.
    const QString text = m.image ? QStringLiteral("[image]") : m.content;
    switch (role) {
    case Qt::DisplayRole:
        return row->isDay ? row->dayText : text;
    case Qt::AccessibleTextRole:
        return row->isDay ? row->dayText : spokenMessage(m);
    case IdRole:
        return row->key;
    case KindRole:
        return row->isDay ? QStringLiteral("day") : QStringLiteral("message");
    case AuthorRole:
        return row->isDay ? QVariant() : QVariant(authorName(m));
    case TimeRole:
        return row->isDay ? QVariant() : QVariant(timeText(m.createdAt));
    case TextRole:
        return row->isDay ? QVariant() : QVariant(text);
    case ShowHeaderRole:
        return row->showHeader;
    case DayTextRole:
        return row->isDay ? QVariant(row->dayText) : QVariant();
    default:
        return {};
    }
}

Qt::ItemFlags MessageListModel::flags(const QModelIndex& index) const
{
    const Row* row = rowAt(index.row());
    if (!row) return Qt::NoItemFlags;
    // Without ItemIsSelectable, a day rule cannot become the selected message.
    if (row->isDay) return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    return QAbstractListModel::flags(index);
}

QHash<int, QByteArray> MessageListModel::roleNames() const
{
    auto names = QAbstractListModel::roleNames();
    names.insert(IdRole, "id");
    names.insert(KindRole, "kind");
    names.insert(AuthorRole, "author");
    names.insert(TimeRole, "time");
    names.insert(TextRole, "text");
    names.insert(ShowHeaderRole, "showHeader");
    names.insert(DayTextRole, "dayText");
    return names;
}

}  // namespace velmarth::screens
