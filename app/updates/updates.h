#pragma once
// Release checks, the service's refusal of this version (HTTP 426) and the
// installation of a new release. One instance per process.

#include "api.h"
#include "updates_io.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace velmarth {

// The running version, as sent to the service.
inline constexpr const char* kRunningVersion = kAppVersion;

// Whether a "major.minor" version is newer than the running one; a missing
// minor reads as 0 and further pieces are ignored. Throws
// std::invalid_argument when a piece is not an integer.
bool isNewer(const QString& version);
// "v" + version.
QString versionLabel(const QString& version);

class Updates : public QObject {
    Q_OBJECT

public:
    // Starts `fire` every `every`; dropping the handle stops it.
    using StartTimer =
        std::function<std::shared_ptr<void>(std::chrono::milliseconds every, std::function<void()> fire)>;

    struct Settings {
        QString webAppUrl;                                       // empty: the configured origin
        QString makerSite;                                       // empty: the configured web site
        std::shared_ptr<InstallerPlatform> installer;            // null: this system's
        StartTimer startTimer;                                   // null: a QTimer
        std::function<int64_t()> nowMs;                          // null: the system clock
        std::optional<std::chrono::milliseconds> manifestLimit;  // none: kManifestLimit
    };

    static constexpr std::chrono::seconds kCheckEvery{1800};
    // The whole manifest request, from sending to the last byte.
    static constexpr std::chrono::seconds kManifestLimit{15};

    // The process's one instance, created on first use with the defaults.
    static Updates& instance();
    // Creates the one instance with these settings, before anything uses it
    // (the program's start-up); throws std::logic_error when it exists.
    static Updates& createInstance(Settings settings);

    explicit Updates(Settings settings = {});
    ~Updates() override;

    std::optional<QString> version;         // newest release seen that is newer than this one
    std::optional<QString> updateRequired;  // the version the service asked for, or "?"
    std::optional<QString> installerUrl;    // Windows installer of `version`
    bool installing = false;
    std::optional<QString> error;  // of the last failed installation
    std::shared_ptr<void> timer;

    // Starts the periodic check once, then checks at once.
    void start();
    // Reads the release manifest; never fails.
    QCoro::Task<void> check();
    // The service refused this version (HTTP 426); only the first refusal counts.
    void mustUpdate(const std::optional<QString>& required);
    // Downloads and starts the installer of `version`; never fails, a failure
    // lands in `error`.
    QCoro::Task<void> install();

signals:
    void changed();

private:
    QString webAppUrl_;
    QString makerSite_;
    std::shared_ptr<InstallerPlatform> installer_;
    StartTimer startTimer_;
    std::function<int64_t()> nowMs_;
    std::chrono::milliseconds manifestLimit_;
    std::unique_ptr<QNetworkAccessManager> http_;
};

// What the update-required screen shows; the view draws it and its button
// runs Updates::install.
struct UpdateRequiredContent {
    QString emblem;  // image asset, 72 px
    QString title;
    QString line;
    bool spinner = false;  // an installation runs
    QString buttonLabel;   // shown when no spinner
    std::optional<QString> error;
};
// Meaningful while `updates.updateRequired` is set.
UpdateRequiredContent updateRequiredContent(const Updates& updates);

}  // namespace velmarth
