/*
 * Downloads, stores, verifies and launches a release installer, with the platform-specific steps
 * delegated to an InstallerPlatform. install() checks the preconditions first: the URL, platform
 * support and the version's form. Then it fetches the file and writes it atomically to the path
 * the platform names. Only after that does it verify the signature, start the installer and exit
 * the process, in that order.
 */
#include "updates_io.h"

#include <QCoro/QCoroNetworkReply>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSaveFile>

#include <memory>

namespace velmarth {

UnsupportedOperation::UnsupportedOperation(const QString& message)
    : std::runtime_error("Unsupported operation: " + message.toStdString())
{}

HttpException::HttpException(const QString& message) : std::runtime_error("HttpException: " + message.toStdString()) {}

// Example: version "2.1" gives VelmarthChat-Setup-2.1.exe in the temp directory, with native
// separators.
QString InstallerPlatform::installerPath(const QString& version) const
{
    return QDir::toNativeSeparators(QDir::tempPath() + QStringLiteral("/VelmarthChat-Setup-") + version
                                    + QStringLiteral(".exe"));
}

QStringList installerArguments()
{
    return {QStringLiteral("/SILENT"), QStringLiteral("/SUPPRESSMSGBOXES"), QStringLiteral("/NORESTART"),
            QStringLiteral("/CLOSEAPPLICATIONS"), QStringLiteral("/RELAUNCH")};
}

QCoro::Task<void> install(QNetworkAccessManager& http, InstallerPlatform& platform, InstallSettings settings,
                          QString version, std::optional<QString> installerUrl)
{
    // These checks run before any download. Without a URL or platform support, the user is pointed
    // to the maker's site.
    if (!installerUrl || !platform.supported())
        throw UnsupportedOperation(QStringLiteral("Get the new version from ") + settings.makerSite);
    // The version comes from the manifest and becomes part of a file name.
    static const QRegularExpression plainVersion(QStringLiteral("^[0-9]{1,9}(\\.[0-9]{1,9})*$"));
    // Only digits and dots pass, so the manifest's version cannot put separators or ".." into the
    // file path. "1.2" passes; "1..2" and "../x" fail.
    if (!plainVersion.match(version).hasMatch())
        throw std::invalid_argument("the release manifest names no usable version");

    QNetworkRequest request{QUrl(*installerUrl)};
    // Zero disables Qt's transfer timeout for this large download.
    request.setTransferTimeout(0);
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(http.get(request),
                                                                         [](QNetworkReply* r) { r->deleteLater(); });
    co_await reply.get();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A missing status means no HTTP response arrived, so the network error text is reported
    // instead.
    if (!status.isValid()) throw std::runtime_error(reply->errorString().toStdString());
    if (status.toInt() != 200) throw HttpException(QStringLiteral("download failed (%1)").arg(status.toInt()));
    const QByteArray body = reply->readAll();

    const QString path = platform.installerPath(version);
    QSaveFile file(path);  // commit() syncs the file to disk before it replaces the old one
    // QSaveFile replaces the target only on commit, so a failed write leaves no truncated
    // installer at the path.
    if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size() || !file.commit())
        throw std::runtime_error("couldn't write " + path.toStdString() + ": " + file.errorString().toStdString());

    // Verification precedes launch; a SignatureError stops it before anything starts.
    platform.verifySignature(path);
    platform.startDetached(path, installerArguments());
    platform.exitProcess(0);
}

}  // namespace velmarth
