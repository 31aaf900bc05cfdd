// Activity in the store: the 20-second tick with game detection, the own
// activity, sealed presence shared with and received from each server.
#include "chat_store.h"

#include "activity.h"
#include "game_detection.h"
#include "api.h"
#include "async.h"
#include "json.h"
#include "clock.h"
#include "preferences.h"
#include "replies.h"

#include <QPointer>

namespace velmarth {

using store_detail::serverPath;

namespace {

// Preference key for the trimmed manual activity text. `setManualActivity` removes the key when
// the text trims to empty, and an absent key reads back as no manual activity.
const QString kManualActivity = QStringLiteral("manual_activity");
// Preference key for game detection. When it has never been written, `_startActivity` treats
// detection as on.
const QString kDetectGames = QStringLiteral("detect_games");
// Period of the activity timer. Combined with `kShareEveryTicks`, presence is re-shared once per
// 60 seconds of ticking even when nothing changed.
constexpr auto kActivityTick = std::chrono::seconds(20);
// Presence is re-shared every third tick.
constexpr int kShareEveryTicks = 3;

// Reduces an activity to its game, so the last shared game and the current one can be compared. No
// activity maps to nullopt.
std::optional<QString> gameOf(const std::optional<Activity>& activity)
{
    return activity ? std::optional<QString>(activity->game) : std::nullopt;
}

}  // namespace

// Restores the saved settings, restarts the tick timer, and then detects and shares once at once
// rather than waiting for the first 20-second tick.
QCoro::Task<void> ChatStore::_startActivity()
{
    const QVariant manual = preferences().value(kManualActivity);
    // An invalid QVariant means the key is unset. A stored value is taken as is, since it was
    // trimmed when saved.
    manualActivity = manual.isValid() ? std::optional<QString>(manual.toString()) : std::nullopt;
    detectGames = preferences().contains(kDetectGames) ? preferences().value(kDetectGames).toBool() : true;

    // Cancelling first keeps a repeated start from leaving two timers ticking.
    if (activityTimer) activityTimer->cancel();
    // Each tick starts `_activityTick` without waiting for it, so a slow detection can overlap the
    // next tick.
    activityTimer = clock().periodic(kActivityTick, [this] { unawaited(_activityTick(), "activity tick"); });

    // Background work: a failure to seal presence must not fail the sign-in.
    QPointer<ChatStore> self(this);
    try {
        co_await _detectGame();
        // The store was destroyed during detection, so no member may be touched.
        if (!self) co_return;
        co_await _shareActivity();
    } catch (...) {
    }
}

// Every tick detects; only ticks 3, 6, 9 and so on also share. For example, ticks 1 and 2 only
// detect, and tick 3 detects and then shares.
QCoro::Task<void> ChatStore::_activityTick()
{
    QPointer<ChatStore> self(this);
    // Read before the detection waits: ticks may overlap.
    const int tick = ++activityTicks;
    // A changed game already shares through `_activityChanged`, so a share can also happen off the
    // every-third schedule.
    co_await _detectGame();
    if (self && tick % kShareEveryTicks == 0) co_await _shareActivity();
}

// Asks the program lister for a running game. Only a change in the result, including going from a
// game to none, updates `detectedGame` and announces the change.
QCoro::Task<void> ChatStore::_detectGame()
{
    if (!detectGames) co_return;
    QPointer<ChatStore> self(this);
    // The local `shared_ptr` keeps the lister alive across the wait even if `programs_` is
    // replaced.
    std::shared_ptr<ProgramLister> programs = programs_;
    const std::optional<QString> name = co_await detectRunningGame(*programs);
    // An unchanged name returns early, so a game that keeps running neither resets `activitySince`
    // nor reshares every tick.
    if (!self || name == detectedGame) co_return;
    detectedGame = name;
    co_await _activityChanged();
}

QCoro::Task<void> ChatStore::_activityChanged()
{
    // The start time resets only when the game differs from the one last shared. With `sharedGame`
    // "X" and detection finding "Y", `activitySince` becomes now; editing the manual text while
    // the game stays "X" keeps it.
    if (gameOf(myActivity()) != sharedGame) activitySince = clock().now();
    notifyListeners();
    co_await _shareActivity();
}

QCoro::Task<void> ChatStore::setManualActivity(QString text)
{
    const QString trimmed = text.trimmed();
    // Whitespace-only text clears the manual activity instead of sharing blanks.
    manualActivity = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
    if (manualActivity)
        preferences().setValue(kManualActivity, *manualActivity);
    else
        preferences().remove(kManualActivity);
    co_await _activityChanged();
}

QCoro::Task<void> ChatStore::setDetectGames(bool on)
{
    detectGames = on;
    preferences().setValue(kDetectGames, on);
    co_await _activityChanged();
}

std::optional<Activity> ChatStore::myActivity() const
{
    // The clock's current time is passed in, so the derived activity reflects the moment of the
    // call.
    return ownActivity(manualActivity, detectGames, detectedGame, activitySince, clock().now());
}

std::map<QString, Activity> ChatStore::activities() const
{
    // Without a signed-in user, no own user id is passed.
    return activitiesFrom(presence, clock().now(), user ? std::optional<QString>(user->id) : std::nullopt,
                          myActivity());
}

// Seals the own activity for each server, or only for `only` when given. It posts each sealed
// presence and records the epoch used. Without E2ee or a user, nothing is sent and `sharedGame`
// stays as it was.
QCoro::Task<void> ChatStore::_shareActivity(std::optional<QString> only)
{
    if (!e2ee || !user) co_return;
    std::shared_ptr<E2ee> keys = e2ee;
    QPointer<ChatStore> self(this);
    const std::optional<Activity> activity = myActivity();
    // `sharedGame` is set before any post, so it reflects what was attempted even if every post
    // fails.
    sharedGame = gameOf(activity);
    // This is a copy, because the awaits below can let `servers` be reloaded mid-loop.
    const std::vector<ServerSummary> list = servers;
    for (const ServerSummary& server : list) {
        if (only && server.id != *only) continue;
        // A sealing failure ends this share; the caller decides what it means.
        const std::optional<SealedPresence> sealed = keys->sealPresence(server.id, activity);
        if (!sealed) continue;
        const Json body{{"epoch", sealed->epoch}, {"data", sealed->data.toBase64().toStdString()}};
        try {
            co_await api->post(serverPath(server.id) + QStringLiteral("/presence"), body);
        } catch (...) {
            // The epoch entry stays as it was, so the next epoch check retries.
            continue;
        }
        // The epoch is recorded only after a successful post. `_syncEncrypted` compares it with
        // the group's epoch to decide on resharing.
        if (!self) co_return;
        presenceEpochs[server.id] = sealed->epoch;
    }
}

// A reply that arrives after the user opened another server is discarded. A non-list reply throws
// to the caller. Listeners are notified once, after all entries.
QCoro::Task<void> ChatStore::_loadPresence(QString serverId)
{
    QPointer<ChatStore> self(this);
    const Json reply = co_await api->get(serverPath(serverId) + QStringLiteral("/presence"));
    if (!self || !current || current->summary.id != serverId) co_return;
    if (!reply.is_array()) throw FormatError("", "expected a list");
    for (const Json& entry : reply) {
        try {
            _receivePresence(serverId, entry);
        } catch (const FormatError&) {
            // One malformed entry does not hide the others.
        }
    }
    notifyListeners();
}

// Entries are keyed by device, so a newer entry from the same device replaces the older one. The
// map is written last, so a reader failure leaves it unchanged.
void ChatStore::_receivePresence(const QString& serverId, const Json& entry)
{
    if (!e2ee) return;
    const JsonReader r(entry);
    const QString deviceId = r.text("device_id");
    const QString userId = r.text("user_id");
    const int64_t epoch = r.integer("epoch");
    // Invalid base64 yields no value, and the entry is then stored with an empty activity but
    // still records time and user.
    const auto decoded =
        QByteArray::fromBase64Encoding(r.text("data").toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    std::optional<Activity> activity;
    if (decoded) activity = e2ee->openPresence(serverId, epoch, *decoded);
    presence[deviceId] =
        PresenceEntry{activity ? std::make_shared<const Activity>(*activity) : nullptr, clock().now(), userId};
}

}  // namespace velmarth
