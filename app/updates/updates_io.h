#pragma once
// Downloading and starting the installer of a new release. The steps that
// exist only on Windows (signature check, detached start, exit) sit behind
// InstallerPlatform; elsewhere the platform declines and the user is sent to
// the maker's web site.

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace velmarth {

// Text form "Unsupported operation: " + message.
class UnsupportedOperation : public std::runtime_error {
public:
    explicit UnsupportedOperation(const QString& message);
};

// Text form "HttpException: " + message.
class HttpException : public std::runtime_error {
public:
    explicit HttpException(const QString& message);
};

// The installer's signature is not valid or not the product publisher's.
class SignatureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class InstallerPlatform {
public:
    virtual ~InstallerPlatform() = default;

    // False where no installer of ours runs.
    virtual bool supported() const = 0;
    // Where the installer of `version` is written.
    virtual QString installerPath(const QString& version) const;
    // Throws SignatureError unless the file carries a valid signature of the
    // configured publisher.
    virtual void verifySignature(const QString& file) = 0;
    virtual void startDetached(const QString& program, const QStringList& arguments) = 0;
    virtual void exitProcess(int code) = 0;
};

// The platform this build runs on: Authenticode and the Win32 process calls
// on Windows, an unsupported platform everywhere else.
std::unique_ptr<InstallerPlatform> systemInstallerPlatform();

// The installer's switches: silent, no message boxes, no reboot, close and
// relaunch the program.
QStringList installerArguments();

struct InstallSettings {
    QString makerSite;  // where users get a release by hand
};

// Downloads the installer of `version` from `installerUrl`, verifies it,
// starts it and ends this process; fails otherwise.
QCoro::Task<void> install(QNetworkAccessManager& http, InstallerPlatform& platform, InstallSettings settings,
                          QString version, std::optional<QString> installerUrl);

}  // namespace velmarth
