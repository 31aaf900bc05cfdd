#pragma once
// The pure rules of the chat pane and its tiles: lock texts, grouping, day
// rules, times, the message actions and the inline image box.

#include "models.h"

#include <QDate>
#include <QSize>
#include <QString>
#include <QTimeZone>

#include <optional>
#include <utility>
#include <vector>

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

// Why the open server cannot be written to, or none when it can (or no
// server is open).
struct LockInput {
    std::optional<ServerSummary> server;
    bool canChat = false;
    bool encryptionStarted = false;
    std::optional<QString> encryptionError;
};
std::optional<QString> lockText(const LockInput& input);
std::optional<QString> lockText(const ChatStore& store);

// The summary of the open server from the store's lists (the detail's own
// summary when the list does not carry it).
std::optional<ServerSummary> openSummary(const ChatStore& store);

// The local calendar day of a time.
QDate localDay(UtcTime time, const QTimeZone& zone = QTimeZone::systemTimeZone());
// M starts a new local calendar day after P (none: the oldest message).
bool isNewDay(const std::optional<UtcTime>& previous, UtcTime time,
              const QTimeZone& zone = QTimeZone::systemTimeZone());
// M sits under P's header: same day, same author, less than 5 whole minutes
// later (a negative gap groups).
bool isGrouped(const Message* previous, const Message& message, const QTimeZone& zone = QTimeZone::systemTimeZone());
// The same when isNewDay's answer is known already (the list caches days).
bool isGrouped(const Message* previous, const Message& message, bool newDay);

// "Fri 6 Mar 2026" in local time.
QString dayRuleText(UtcTime time, const QTimeZone& zone = QTimeZone::systemTimeZone());
// "HH:mm" in local time.
QString timeText(UtcTime time, const QTimeZone& zone = QTimeZone::systemTimeZone());

// (value, label) in menu order: "edit", "delete", "report".
using MessageAction = std::pair<QString, QString>;
std::vector<MessageAction> messageActions(const Message& message, const QString& userId, bool canManage);

// The inline picture's box: fits 360 × 300, never enlarged. A record without
// a usable size (a side of 0 or less) gets the whole box.
QSize inlineImageSize(int64_t width, int64_t height);

// A message as a screen reader says it: "ann, 14:02: hello", "ann, 14:02:
// image", with " (edited)" after an edited one.
QString spokenMessage(const Message& message, const QTimeZone& zone = QTimeZone::systemTimeZone());
// A message that has just arrived, said politely: "ann: hello".
QString arrivalText(const Message& message);

// Finds the messages that arrive in the open channel while it is shown, so
// they can be announced: not what a channel shows when it opens or loads,
// not older messages coming into view, not the user's own.
class ArrivalWatch {
public:
    // The open channel's messages, oldest first (null: none loaded yet, or
    // none shown). Returns those that arrived since the last call.
    std::vector<Message> update(const QString& channelId, const std::vector<Message>* messages, const QString& me);

private:
    QString channel_;
    bool loaded_ = false;
    QString newestId_;  // empty: the channel was empty
    UtcTime newestTime_;
};

}  // namespace velmarth::screens
