#pragma once
// The client's one way to the service's REST API.

#include "json.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace velmarth {

// The version label this build sends in every request and in the socket's
// auth frame, and compares release manifests against.
inline constexpr const char* kAppVersion = "1.04";

// A failed service call; `message()` is written for users.
class ApiException : public std::exception {
public:
    ApiException(int statusCode, QString message);
    int statusCode() const { return statusCode_; }
    const QString& message() const { return message_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    int statusCode_;
    QString message_;
    std::string what_;
};

// The HTTP client could not complete the exchange (no connection, name not
// resolved, connection dropped). Its text says what happened, for users.
class NetworkError : public std::runtime_error {
public:
    explicit NetworkError(const std::string& text, bool mayHaveArrived = true)
        : std::runtime_error(text), mayHaveArrived_(mayHaveArrived)
    {}
    // False only when no connection was made, so the service never saw the
    // request; a dropped connection leaves open whether it acted on it.
    bool mayHaveArrived() const { return mayHaveArrived_; }

private:
    bool mayHaveArrived_;
};

// The origin this build was configured with.
QString defaultWebAppUrl();

// A token from a pasted invite link or bare token, or none.
std::optional<QString> parseInviteToken(const QString& text);

// An id as one path segment: every character outside A-Z a-z 0-9 - . _ ~ is
// percent-encoded. Throws std::invalid_argument for "", "." and "..", which
// would change the path whatever their encoding (RFC 3986 section 6.2.2.2).
QString pathSegment(const QString& id);

class ApiClient {
public:
    using Query = std::vector<std::pair<QString, QString>>;
    // Called on every HTTP 426 with the "update_required" version, or none.
    using MustUpdate = std::function<void(const std::optional<QString>&)>;

    // `webAppUrl`: scheme and host of the service, e.g. "https://chat.example".
    ApiClient(QNetworkAccessManager& http, QString webAppUrl, MustUpdate mustUpdate);

    // Set by sign-in and the encryption start; both apply to requests that
    // start afterwards.
    std::optional<QString> token;
    std::optional<QString> deviceId;

    // Each completes with the decoded reply (null for an empty body) or fails
    // with ApiException, FormatError (a 2xx body that is not JSON) or
    // NetworkError. Ids pasted into `path` must go through pathSegment().
    QCoro::Task<Json> get(QString path, std::optional<Query> query = std::nullopt);
    QCoro::Task<Json> post(QString path, std::optional<Json> body = std::nullopt);  // none sends {}
    QCoro::Task<Json> put(QString path, Json body);
    QCoro::Task<Json> patch(QString path, Json body);
    QCoro::Task<Json> del(QString path);  // DELETE; `delete` is reserved
    QCoro::Task<QByteArray> getBytes(QString path);
    QCoro::Task<Json> postBytes(QString path, QByteArray bytes, std::optional<Query> query = std::nullopt);

    QUrl webSocketUri() const;
    QString inviteLink(const QString& token) const;
    const QString& webAppUrl() const { return webAppUrl_; }

private:
    QUrl uri(const QString& path, const std::optional<Query>& query) const;
    QNetworkRequest request(const QString& path, const std::optional<Query>& query,
                            const QByteArray& contentType = "application/json") const;
    QCoro::Task<Json> send(QNetworkReply* reply);
    Json handle(int status, const QByteArray& body) const;

    QNetworkAccessManager& http_;
    QString webAppUrl_;
    MustUpdate mustUpdate_;
};

}  // namespace velmarth
