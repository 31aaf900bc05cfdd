#include "chat_store.h"

#include "api.h"
#include "async.h"
#include "clock.h"
#include "preferences.h"
#include "secure_store.h"

#include <QDebug>
#include <QPointer>

namespace velmarth {

namespace {

const QString kTokenKey = QStringLiteral("session_token");
// Set while a signed-out token may still sit in the secure store.
const QString kTokenRemovalPending = QStringLiteral("session_token_removal_pending");
constexpr std::chrono::seconds kRestoreRetry{5};
constexpr std::chrono::seconds kHousekeepingEvery{30};
constexpr std::chrono::seconds kInboxEvery{180};

}  // namespace

QCoro::Task<std::optional<QString>> ChatStore::_readToken()
{
    if (preferences_->value(kTokenRemovalPending).toBool()) {
        // The user signed out of what the secure store may still hold: that
        // session is never restored, whether the removal works now or not.
        auto removing = _deleteToken();
        co_await std::move(removing);
        co_return std::nullopt;
    }
    if (!preferences_->contains(kTokenKey)) {
        std::optional<QString> token;
        try {
            auto reading = secureStore_->read(kTokenKey);
            token = co_await std::move(reading);
        } catch (const SecureStoreUnavailable&) {
            // Locked or refused: sign in afresh, but leave the kept token
            // alone; a later start may read it again.
        }
        co_return token;
    }
    // An older installation kept the token in the clear; move it.
    const QString legacy = preferences_->value(kTokenKey).toString();
    // Held here: the store may be gone when the write ends.
    const std::shared_ptr<Preferences> preferences = preferences_;
    QPointer<ChatStore> self(this);
    const std::shared_ptr<SecureStore> secureStore = secureStore_;
    try {
        co_await secureStore->write(kTokenKey, legacy);
        if (self && secureStore->sessionOnly()) _noteNotRemembered();
    } catch (const SecureStoreUnavailable&) {
        if (self) _noteNotRemembered();
    }
    preferences->remove(kTokenKey);
    co_return legacy;
}

QCoro::Task<void> ChatStore::_writeToken(QString token)
{
    QPointer<ChatStore> self(this);
    const std::shared_ptr<SecureStore> secureStore = secureStore_;
    const std::shared_ptr<Preferences> preferences = preferences_;
    try {
        co_await secureStore->write(kTokenKey, token);
        if (secureStore->sessionOnly()) {
            if (self) _noteNotRemembered();
        } else {
            // The signed-out token is overwritten: nothing left to remove.
            preferences->remove(kTokenRemovalPending);
        }
    } catch (const SecureStoreUnavailable&) {
        // Never fall back to a plain file: this session just won't be
        // remembered.
        if (self) _noteNotRemembered();
    }
}

QCoro::Task<void> ChatStore::_deleteToken()
{
    // Held here: the store may be gone when the removal ends.
    const std::shared_ptr<Preferences> preferences = preferences_;
    const std::shared_ptr<SecureStore> secureStore = secureStore_;
    preferences->remove(kTokenKey);
    // Marked first: a run that ends during the removal tries again too.
    preferences->setValue(kTokenRemovalPending, true);
    try {
        co_await secureStore->remove(kTokenKey);
        preferences->remove(kTokenRemovalPending);
    } catch (const std::exception& e) {
        // Tried again at the next start, before any restore.
        qWarning().noquote() << "the session token could not be removed from the secure storage:" << e.what();
    }
}

void ChatStore::_noteNotRemembered()
{
    if (sessionNotRemembered) return;
    sessionNotRemembered =
        QStringLiteral("This device has no secure storage, so you'll need to sign in again next time.");
    notifyListeners();
}

QCoro::Task<void> ChatStore::restoreSession()
{
    QPointer<ChatStore> self(this);
    const std::optional<QString> token = co_await _readToken();
    if (!self) co_return;
    if (token) {
        api->token = *token;
        for (;;) {
            std::shared_ptr<void> attempt = signInUnderWay();
            enum class Outcome { SignedIn, Unauthorized, Failed };
            Outcome outcome = Outcome::Failed;
            std::optional<QString> failure;
            try {
                const Json me = co_await api->get(QStringLiteral("/me"));
                if (!self) co_return;
                user = User::fromJson(me);
                restoreError.reset();
                co_await _afterSignIn();
                outcome = Outcome::SignedIn;
            } catch (const ApiException& e) {
                if (e.statusCode() == 401)
                    outcome = Outcome::Unauthorized;
                else
                    failure = QStringLiteral("Couldn't reach the server (%1).").arg(e.message());
            } catch (...) {
                failure = QStringLiteral("Can't reach the server right now.");
            }
            if (!self) co_return;
            if (failure) restoreError = failure;
            if (outcome == Outcome::SignedIn) break;
            if (outcome == Outcome::Unauthorized) {
                api->token.reset();
                if (user) {
                    // The token died part-way through the sign-in road: the
                    // socket, timers and user it set up must go with it.
                    co_await _signOutLocally();
                } else {
                    co_await _deleteToken();
                }
                if (!self) co_return;
                break;
            }
            if (!api->token) break;  // abandoned during the last attempt
            // Waiting to try again is no sign-in under way.
            attempt.reset();
            notifyListeners();
            co_await clock_->sleep(kRestoreRetry);
            if (!self) co_return;
        }
    }
    restoring = false;
    restoreError.reset();
    notifyListeners();
}

QCoro::Task<void> ChatStore::abandonRestore()
{
    QPointer<ChatStore> self(this);
    api->token.reset();
    co_await _deleteToken();
    if (!self) co_return;
    restoring = false;
    restoreError.reset();
    notifyListeners();
}

std::shared_ptr<void> ChatStore::signInUnderWay()
{
    ++signInRoads_;
    // Released when the road's frame ends, which may be after the store.
    QPointer<ChatStore> self(this);
    return std::shared_ptr<void>(nullptr, [self](void*) {
        if (self) --self->signInRoads_;
    });
}

QCoro::Task<void> ChatStore::_signIn(QString path, Json body, std::function<void()> accepted)
{
    const std::shared_ptr<void> road = signInUnderWay();
    QPointer<ChatStore> self(this);
    const uint64_t session = sessionGeneration_;
    const auto stillSignedIn = [&] { return self && session == sessionGeneration_; };

    const Json reply = co_await api->post(path, body);
    if (!stillSignedIn()) co_return;
    if (accepted) accepted();
    api->token = JsonReader(reply).text("token");
    const Json me = co_await api->get(QStringLiteral("/me"));
    if (!stillSignedIn()) co_return;
    user = User::fromJson(me);
    const QString token = *api->token;
    co_await _writeToken(token);
    if (!stillSignedIn()) co_return;
    co_await _afterSignIn();
    if (self) notifyListeners();
}

QCoro::Task<void> ChatStore::login(QString username, QString password)
{
    Json body = Json::object();
    body["username"] = username.toStdString();
    body["password"] = password.toStdString();
    co_await _signIn(QStringLiteral("/auth/login"), std::move(body));
}

QCoro::Task<void> ChatStore::registerAccount(QString username, QString password, bool acceptTerms, QString inviteText)
{
    const QString invite = parseInviteToken(inviteText).value_or(inviteText.trimmed());
    Json body = Json::object();
    body["username"] = username.toStdString();
    body["password"] = password.toStdString();
    body["invite"] = invite.toStdString();
    body["accept_terms"] = acceptTerms;
    // The invite is spent once the account exists: the home screen that the
    // next notification brings up must not offer to join with it again.
    std::function<void()> spent = [this] { pendingInvite.reset(); };
    co_await _signIn(QStringLiteral("/auth/register"), std::move(body), spent);
}

QCoro::Task<void> ChatStore::_afterSignIn()
{
    QPointer<ChatStore> self(this);
    // A sign-out while this road waits ends it: nothing below may start on a
    // signed-out store, nor for a later sign-in that follows the sign-out.
    const uint64_t session = sessionGeneration_;
    const auto stillSignedIn = [&] { return self && session == sessionGeneration_; };

    _connectSocket();
    co_await _startEncryption();
    if (!stillSignedIn()) co_return;
    co_await loadServers();
    if (!stillSignedIn()) co_return;

    auto real = realServers();
    std::optional<QString> first;
    if (!real.empty())
        first = real.front().id;
    else if (!servers.empty())
        first = servers.front().id;
    if (first) {
        co_await selectServer(*first);
        if (!stillSignedIn()) co_return;
    }

    unawaited(_encryptionHousekeeping());
    if (housekeepingTimer) housekeepingTimer->cancel();
    housekeepingTimer = clock_->periodic(kHousekeepingEvery, [this] { unawaited(_encryptionHousekeeping()); });

    unawaited(loadImageStanding());

    if (inboxTimer) {
        inboxTimer->cancel();
        inboxTimer.reset();
    }
    if (user && user->isAdmin) {
        unawaited(loadReports());
        unawaited(loadSuggestions());
        inboxTimer = clock_->periodic(kInboxEvery, [this] {
            unawaited(loadReports());
            unawaited(loadSuggestions());
        });
    }

    co_await _startActivity();
}

QCoro::Task<void> ChatStore::_startEncryption()
{
    if (!e2eeFactory || !user) co_return;
    // A second sign-in road (a login during a restore's wait, a retry) must
    // not leave the earlier E2ee running against the same vault.
    const uint64_t generation = ++encryptionGeneration_;
    if (auto old = std::exchange(e2ee, nullptr)) old->dispose();
    // So is one whose start is still under way: left running, it would
    // write its older state and take welcomes meant for the newer one.
    if (auto old = std::exchange(starting_, nullptr)) old->dispose();

    QPointer<ChatStore> self(this);
    std::shared_ptr<E2ee> candidate;
    std::optional<QString> failure;
    bool passing = false;
    try {
        candidate = e2eeFactory(*api, *user);
        starting_ = candidate;
        co_await candidate->start();
    } catch (const E2eeRetryLater& e) {
        failure = e.message();
        passing = true;
    } catch (const ApiException& e) {
        failure = e.message();
    } catch (const E2eeException& e) {
        failure = e.message();
    } catch (const std::exception& e) {
        failure = QString::fromStdString(e.what());
    } catch (...) {
        failure = QStringLiteral("Encryption couldn't start.");
    }
    if (self && starting_ == candidate) starting_.reset();
    if (!self || generation != encryptionGeneration_) {
        // Signed out, or a newer start took over, or the store is gone,
        // while this one ran.
        if (candidate) candidate->dispose();
        co_return;
    }
    encryptionRetry_ = passing;
    if (failure) {
        if (candidate) candidate->dispose();
        e2ee.reset();
        e2eeError = failure;
        co_return;
    }
    e2ee = std::move(candidate);
    e2eeError.reset();
}

}  // namespace velmarth
