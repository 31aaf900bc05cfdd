/*
 * Rules behind the chat screen, kept free of widgets: the text that locks a server's chat, a
 * message's local day and time, whether a message groups under the one before it, which actions a
 * message menu offers, an inline image's size, and what a screen reader says. The ChatStore
 * overloads of lockText and openSummary read the store and feed the LockInput overload.
 * ArrivalWatch keeps the last channel and its newest message between calls, so it can tell which
 * messages arrived since.
 */
#include "chat/chat_rules.h"

#include "chat_store.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>

namespace velmarth::screens {

std::optional<QString> lockText(const LockInput& input)
{
    // Checked in this order: no server or allowed to chat gives no lock, then pending membership,
    // then encryption that failed to start, then an encrypted server still unlocking, then a
    // server being switched to encryption.
    if (!input.server || input.canChat) return std::nullopt;
    const ServerSummary& s = *input.server;
    if (s.isPending())
        return QStringLiteral(
            "You're in! Unlocking the encrypted chat for you. This happens automatically as soon as anyone "
            "already in this server has the app open (usually within a few seconds).");
    if (!input.encryptionStarted) {
        QString text = QStringLiteral("End-to-end encryption couldn't start on this device");
        if (input.encryptionError) text += QStringLiteral(" (") + *input.encryptionError + QStringLiteral(")");
        return text + QStringLiteral(". Try reloading the app.");
    }
    if (s.encrypted)
        return QStringLiteral(
            "Unlocking the encrypted chat on this device. This happens automatically as soon as anyone already "
            "in this server (or another device of yours) has the app open.");
    // An owner's or admin's own app is the one switching it (right after
    // sign-up, for one): waiting for an owner or admin would be wrong there.
    if (s.canManage()) return QStringLiteral("This server is being switched to end-to-end encryption.");
    return QStringLiteral(
        "This server is being switched to end-to-end encryption. It opens as soon as an owner or admin opens the "
        "app.");
}

std::optional<ServerSummary> openSummary(const ChatStore& store)
{
    // The open server's own copy: fresher than the list entry after a join.
    if (!store.current) return std::nullopt;
    return store.current->summary;
}

std::optional<QString> lockText(const ChatStore& store)
{
    return lockText(LockInput{.server = openSummary(store),
                              .canChat = store.canChatInCurrentServer(),
                              .encryptionStarted = store.e2ee != nullptr,
                              .encryptionError = store.e2eeError});
}

// Converts to the zone first, so a message at 23:30 UTC falls on the next day in a zone two hours
// ahead.
QDate localDay(UtcTime time, const QTimeZone& zone) { return time.toDateTime().toTimeZone(zone).date(); }

bool isNewDay(const std::optional<UtcTime>& previous, UtcTime time, const QTimeZone& zone)
{
    // With no previous message it is always a new day, so the first message gets a day rule.
    if (!previous) return true;
    return localDay(*previous, zone) != localDay(time, zone);
}

bool isGrouped(const Message* previous, const Message& message, const QTimeZone& zone)
{
    if (!previous) return false;
    return isGrouped(previous, message, isNewDay(previous->createdAt, message.createdAt, zone));
}

bool isGrouped(const Message* previous, const Message& message, bool newDay)
{
    if (!previous || newDay) return false;
    if (previous->authorId != message.authorId) return false;
    // Whole minutes, truncated toward zero: -4:59 is 0 minutes and groups.
    const int64_t minutes = (message.createdAt.micros() - previous->createdAt.micros()) / (60LL * 1000 * 1000);
    return minutes < 5;
}

QString dayRuleText(UtcTime time, const QTimeZone& zone)
{
    static const char* const weekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDate d = localDay(time, zone);
    // Qt numbers weekdays 1 (Monday) to 7 and months 1 to 12, hence the -1. The result reads as
    // weekday, day number, month abbreviation, year.
    return QStringLiteral("%1 %2 %3 %4")
        .arg(QLatin1String(weekdays[d.dayOfWeek() - 1]))
        .arg(d.day())
        .arg(QLatin1String(months[d.month() - 1]))
        .arg(d.year());
}

QString timeText(UtcTime time, const QTimeZone& zone)
{
    const QTime t = time.toDateTime().toTimeZone(zone).time();
    // A zero-padded 24-hour clock: 9:05 gives "09:05".
    return QStringLiteral("%1:%2").arg(t.hour(), 2, 10, QLatin1Char('0')).arg(t.minute(), 2, 10, QLatin1Char('0'));
}

// Own text message: edit and delete. Own image: delete only. Someone else's: report, plus delete
// when canManage.
std::vector<MessageAction> messageActions(const Message& message, const QString& userId, bool canManage)
{
    std::vector<MessageAction> actions;
    const bool own = message.authorId == userId;
    if (own && !message.image) actions.emplace_back(QStringLiteral("edit"), QStringLiteral("Edit message"));
    if (own || canManage) actions.emplace_back(QStringLiteral("delete"), QStringLiteral("Delete message"));
    if (!own) actions.emplace_back(QStringLiteral("report"), QStringLiteral("Report message"));
    return actions;
}

QSize inlineImageSize(int64_t width, int64_t height)
{
    constexpr int boxW = 360;
    constexpr int boxH = 300;
    if (width <= 0 || height <= 0) return {boxW, boxH};
    // The smallest of the two box ratios and 1, so images shrink to fit but never grow. E.g.
    // 720×600 scales by 0.5 to 360×300, while 100×50 stays 100×50. An unknown size gets the whole
    // box.
    const double s = std::min({double(boxW) / double(width), double(boxH) / double(height), 1.0});
    // At least one pixel a side: a 1 × 100000 strip still shows.
    return {std::max(1, int(std::lround(double(width) * s))), std::max(1, int(std::lround(double(height) * s)))};
}

}  // namespace velmarth::screens

namespace velmarth::screens {

namespace {
QString spokenAuthor(const Message& m)
{
    return m.authorUsername.isEmpty() ? QStringLiteral("someone") : m.authorUsername;
}
// An image is spoken as "image" instead of its content.
QString spokenContent(const Message& m) { return m.image ? QStringLiteral("image") : m.content; }
}  // namespace

// Reads as author, time, content and an optional " (edited)". E.g. a message sent at 09:05 and
// edited is spoken as the author's name followed by ", 09:05: hello (edited)".
QString spokenMessage(const Message& message, const QTimeZone& zone)
{
    return spokenAuthor(message) + QStringLiteral(", ") + timeText(message.createdAt, zone) + QStringLiteral(": ")
           + spokenContent(message) + (message.edited ? QStringLiteral(" (edited)") : QString());
}

QString arrivalText(const Message& message)
{
    return spokenAuthor(message) + QStringLiteral(": ") + spokenContent(message);
}

// Returns nothing unless the previous call loaded the same channel. So the first load of a
// channel, or a switch to another, announces nothing, and own messages are never returned.
std::vector<Message> ArrivalWatch::update(const QString& channelId, const std::vector<Message>* messages,
                                          const QString& me)
{
    std::vector<Message> arrived;
    if (messages && loaded_ && channelId == channel_) {
        size_t from = 0;
        if (!newestId_.isEmpty()) {
            // The newest message seen is usually still the last but a few.
            from = messages->size() + 1;
            for (size_t k = messages->size(); k-- > 0;) {
                if ((*messages)[k].id == newestId_) {
                    from = k + 1;
                    break;
                }
            }
            // It has gone (deleted): what is newer than it arrived. Not the
            // first rule: own messages carry this clock, others the service's.
            if (from > messages->size()) {
                from = messages->size();
                while (from > 0 && (*messages)[from - 1].createdAt > newestTime_) --from;
            }
        }
        for (size_t k = from; k < messages->size(); ++k)
            if ((*messages)[k].authorId != me) arrived.push_back((*messages)[k]);
    }
    // The state is always replaced. A null list leaves loaded_ false, so the next call with
    // messages only records them.
    channel_ = channelId;
    loaded_ = messages != nullptr;
    const bool any = messages && !messages->empty();
    newestId_ = any ? messages->back().id : QString();
    newestTime_ = any ? messages->back().createdAt : UtcTime();
    return arrived;
}

}  // namespace velmarth::screens
