/*
 * Checks a release manifest on the web app origin every half hour, and on demand, for a release
 * newer than the running version. It also records the service's demand for an update and starts
 * installing the newest release seen. A single process-wide Updates instance holds this state in
 * public fields and emits changed() after each change. The update-required screen reads the same
 * fields through updateRequiredContent. Network, clock, timer and installer are taken from
 * Settings, so each can be replaced.
 */
#include "updates.h"

#include "api.h"
#include "async.h"
#include "json.h"

#include <QCoro/QCoroNetworkReply>
#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <stdexcept>

#ifndef VELMARTH_MAKER_SITE
#error "VELMARTH_MAKER_SITE must name the maker's web site"
#endif

namespace velmarth {
namespace {

struct Version {
    int major;
    int minor;
};

// Converts one dot-separated piece. toInt rejects an empty string or text such as "1a", and the
// std::invalid_argument it throws then reaches check()'s catch.
int piece(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok) throw std::invalid_argument("not a version number: \"" + text.toStdString() + '"');
    return value;
}

// Reads only the first two pieces: "2.7.1" gives {2, 7} and "3" gives {3, 0}. An empty text splits
// into one empty piece, so piece() throws.
Version parseVersion(const QString& text)
{
    const QStringList pieces = text.split(u'.');
    return {piece(pieces[0]), pieces.size() > 1 ? piece(pieces[1]) : 0};
}

// The returned shared_ptr owns the QTimer and carries it as the StartTimer handle. When the last
// copy is dropped the timer is destroyed, and that stops it.
std::shared_ptr<void> startQTimer(std::chrono::milliseconds every, std::function<void()> fire)
{
    auto timer = std::make_shared<QTimer>();
    timer->setInterval(every);
    QObject::connect(timer.get(), &QTimer::timeout, std::move(fire));
    timer->start();
    return timer;
}

}  // namespace

// Compares major first, then minor. With a running 1.4: "1.5" and "2.0" are newer, while "1.4.9"
// is not, because its third piece is ignored. An unparsable running version throws as well.
bool isNewer(const QString& version)
{
    const Version theirs = parseVersion(version);
    const Version ours = parseVersion(QString::fromLatin1(kRunningVersion));
    return theirs.major > ours.major || (theirs.major == ours.major && theirs.minor > ours.minor);
}

QString versionLabel(const QString& version) { return u'v' + version; }

namespace {
Updates* theInstance = nullptr;  // lives as long as the process
}

Updates& Updates::instance()
{
    // Creates the instance lazily with default settings. From then on createInstance throws, so a
    // caller with custom settings must run before any use of instance().
    if (!theInstance) theInstance = new Updates();
    return *theInstance;
}

Updates& Updates::createInstance(Settings settings)
{
    if (theInstance) throw std::logic_error("Updates::createInstance: the instance exists already");
    theInstance = new Updates(std::move(settings));
    return *theInstance;
}

Updates::Updates(Settings settings)
    : webAppUrl_(settings.webAppUrl.isEmpty() ? defaultWebAppUrl() : settings.webAppUrl),
      makerSite_(settings.makerSite.isEmpty() ? QStringLiteral(VELMARTH_MAKER_SITE) : settings.makerSite),
      installer_(settings.installer ? settings.installer
                                    : std::shared_ptr<InstallerPlatform>(systemInstallerPlatform())),
      startTimer_(settings.startTimer ? settings.startTimer : startQTimer),
      nowMs_(settings.nowMs ? settings.nowMs : [] { return QDateTime::currentMSecsSinceEpoch(); }),
      manifestLimit_(settings.manifestLimit.value_or(kManifestLimit)), http_(std::make_unique<QNetworkAccessManager>())
{
    while (webAppUrl_.endsWith(u'/')) webAppUrl_.chop(1);
}

Updates::~Updates() = default;

// The timer is created once and kept in `timer`, so a repeated start() only adds an immediate
// check. The QPointer makes a tick that arrives after this object is gone do nothing.
void Updates::start()
{
    if (!timer) {
        QPointer<Updates> self(this);
        timer = startTimer_(kCheckEvery, [self] {
            if (self) unawaited(self->check(), "update check");
        });
    }
    unawaited(check(), "update check");
}

QCoro::Task<void> Updates::check()
{
    QPointer<Updates> self(this);
    try {
        // A plain request: no service headers. The parameter defeats caches.
        QNetworkRequest request{QUrl(webAppUrl_ + QStringLiteral("/release.json?t=%1").arg(nowMs_()))};
        // deleteLater defers deletion to the event loop. The reply is therefore released on every
        // exit path, including co_return and throws.
        const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
            http_->get(request), [](QNetworkReply* r) { r->deleteLater(); });
        // A limit on the whole request: a transfer timeout only limits idle
        // time, and a service that dribbles bytes would hold the check open.
        QTimer limit;
        // On timeout, abort() finishes the reply with an error, so the error test below rejects a
        // body that was cut off.
        limit.setSingleShot(true);
        QNetworkReply* const pending = reply.get();
        QObject::connect(&limit, &QTimer::timeout, pending, &QNetworkReply::abort);
        limit.start(manifestLimit_);
        // Suspends until the reply finishes. This object may be destroyed meanwhile, hence the
        // QPointer test right after.
        co_await pending;
        if (!self) co_return;
        limit.stop();
        // Cut off (by the limit or the network): what arrived is not the manifest.
        if (reply->error() != QNetworkReply::NoError) co_return;
        // Only 200 is accepted. Any other status leaves the state as it was until the next check.
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) co_return;
        const QByteArray body = reply->readAll();
        // Malformed JSON throws into the catch below, as does an unparsable version in isNewer.
        const Json manifest = parseJson(std::string_view(body.constData(), size_t(body.size())));
        const JsonReader r(manifest);
        const QString newest = r.text("version");
        // The comparison with `version` keeps a release that was already announced from emitting
        // changed() again on each half-hour check. Example with running 1.4: manifest 1.5 seen
        // twice gives one emit.
        if (isNewer(newest) && newest != version) {
            // The windows field is read before either field is assigned, so a throw here leaves
            // version and installerUrl unchanged together.
            const std::optional<QString> windows = r.optText("windows");
            version = newest;
            installerUrl = windows;
            emit changed();
        }
    } catch (const std::exception&) {
        // The next check comes half an hour later.
    }
}

// Only the first refusal is stored; "?" stands in when the service named no version. The immediate
// check can then fill version and installerUrl for the install button.
void Updates::mustUpdate(const std::optional<QString>& required)
{
    if (updateRequired) return;
    updateRequired = required.value_or(QStringLiteral("?"));
    emit changed();
    unawaited(check(), "update check");
}

// Returns when no newer release is known or an installation already runs. Members are copied into
// locals before the await; the shared_ptr copy keeps the installer alive even if this object goes
// away during the download.
QCoro::Task<void> Updates::install()
{
    if (!version || installing) co_return;
    QPointer<Updates> self(this);
    installing = true;
    error.reset();
    emit changed();
    std::optional<QString> failure;
    try {
        const std::shared_ptr<InstallerPlatform> installer = installer_;
        const QString wanted = *version;
        const std::optional<QString> url = installerUrl;
        const InstallSettings settings{makerSite_};
        co_await velmarth::install(*http_, *installer, settings, wanted, url);
    } catch (const std::exception& e) {
        failure = QString::fromStdString(e.what());
    }
    // Only a failure resets installing and sets error. A run that completes without throwing
    // leaves installing true.
    if (!self || !failure) co_return;
    error = QStringLiteral("Couldn't update: ") + *failure;
    installing = false;
    emit changed();
}

UpdateRequiredContent updateRequiredContent(const Updates& updates)
{
    // Prefers the release seen over the required one. With updateRequired "2.0" and no version
    // this gives "v2.0"; once a check finds 2.1 it gives "v2.1".
    const QString shown = updates.version.value_or(updates.updateRequired.value_or(QStringLiteral("?")));
    UpdateRequiredContent content;
    content.emblem = QStringLiteral("assets/images/emblem.png");
    content.title = QStringLiteral("Update required");
    content.line = QStringLiteral("Velmarth Chat ") + versionLabel(shown) + QStringLiteral(" is out. This is ")
                   + versionLabel(QString::fromLatin1(kRunningVersion))
                   + QStringLiteral(", which can't connect anymore.");
    content.spinner = updates.installing;
    content.buttonLabel = QStringLiteral("update to ") + versionLabel(shown);
    content.error = updates.error;
    return content;
}

}  // namespace velmarth
