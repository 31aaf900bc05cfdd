#include "api.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

#include <algorithm>
#include <cstring>
#include <memory>

#ifndef VELMARTH_WEB_APP_URL
#error "VELMARTH_WEB_APP_URL must name the service's web origin"
#endif

namespace velmarth {
namespace {

struct DeleteLater {
    void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, DeleteLater>;

struct Finished {
    int status;
    QByteArray body;
};

// A failed exchange in words for users. Qt's own text is often "Unknown
// error", for a connection that dropped while a request went out once.
NetworkError networkError(const QNetworkReply& reply)
{
    switch (reply.error()) {
    case QNetworkReply::ConnectionRefusedError:
        return NetworkError("The service refused the connection", false);
    case QNetworkReply::HostNotFoundError:
        return NetworkError("The service's address couldn't be found", false);
    case QNetworkReply::SslHandshakeFailedError:
        return NetworkError("A secure connection to the service couldn't be made", false);
    case QNetworkReply::TimeoutError:
        return NetworkError("The connection to the service timed out");
    case QNetworkReply::OperationCanceledError:
        return NetworkError("The request was cancelled");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return NetworkError("The network went away");
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::NoError:
        return NetworkError("The connection dropped before the service answered");
    default:
        break;
    }
    const QString text = reply.errorString();
    if (text.isEmpty() || text == QLatin1String("Unknown error"))
        return NetworkError("The connection dropped before the service answered");
    return NetworkError(text.toStdString());
}

// Waits for the reply. One without an HTTP status never got an answer, and
// one cut off at the transport (a status and part of the body) has none to
// trust: both fail with NetworkError.
QCoro::Task<Finished> finished(QNetworkReply* raw)
{
    const ReplyPtr reply(raw);
    co_await reply.get();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    const bool transport = error != QNetworkReply::NoError && error < QNetworkReply::ProxyConnectionRefusedError;
    if (!status.isValid() || transport) throw networkError(*reply);
    co_return Finished{status.toInt(), reply->readAll()};
}

QByteArray jsonBytes(const Json& body) { return QByteArray::fromStdString(body.dump()); }

// A request body that goes out once. Qt sends a request again when its
// connection closes before any reply byte; the service may have acted on it
// already (a message posted twice, an applied commit then refused), so that
// call fails instead. Qt asks for a reset before sending again, and this
// body refuses once it has been read.
class OneShotBody : public QIODevice {
public:
    explicit OneShotBody(QByteArray data) : data_(std::move(data)) { open(QIODevice::ReadOnly); }

    qint64 size() const override { return data_.size(); }
    bool reset() override { return !read_ && QIODevice::reset(); }

protected:
    qint64 readData(char* out, qint64 max) override
    {
        const qint64 n = std::min(max, qint64(data_.size()) - pos());
        if (n <= 0) return 0;
        std::memcpy(out, data_.constData() + pos(), size_t(n));
        read_ = true;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray data_;
    bool read_ = false;
};

// Sends `data` with `verb` ("POST", "PUT" or "PATCH"); the body lives as
// long as the reply.
QNetworkReply* sendOnce(QNetworkAccessManager& http, const QNetworkRequest& request, const QByteArray& verb,
                        QByteArray data)
{
    auto* body = new OneShotBody(std::move(data));
    QNetworkReply* reply = verb == "POST"  ? http.post(request, body)
                           : verb == "PUT" ? http.put(request, body)
                                           : http.sendCustomRequest(request, verb, body);
    body->setParent(reply);
    return reply;
}

}  // namespace

ApiException::ApiException(int statusCode, QString message)
    : statusCode_(statusCode), message_(std::move(message)), what_(message_.toStdString())
{}

QString defaultWebAppUrl() { return QStringLiteral(VELMARTH_WEB_APP_URL); }

std::optional<QString> parseInviteToken(const QString& text)
{
    static const QRegularExpression inLink(QStringLiteral("invite/([A-Za-z0-9_-]+)"));
    static const QRegularExpression token(QStringLiteral("^[A-Za-z0-9_-]{20,}$"));
    const QString trimmed = text.trimmed();
    const QRegularExpressionMatch link = inLink.match(trimmed);
    const QString candidate = link.hasMatch() ? link.captured(1) : trimmed;
    if (!token.match(candidate).hasMatch()) return std::nullopt;
    return candidate;
}

QString pathSegment(const QString& id)
{
    if (id.isEmpty() || id == u"." || id == u"..")
        throw std::invalid_argument("not a usable id: \"" + id.toStdString() + '"');
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

ApiClient::ApiClient(QNetworkAccessManager& http, QString webAppUrl, MustUpdate mustUpdate)
    : http_(http), webAppUrl_(std::move(webAppUrl)), mustUpdate_(std::move(mustUpdate))
{
    while (webAppUrl_.endsWith(u'/')) webAppUrl_.chop(1);
}

QUrl ApiClient::uri(const QString& path, const std::optional<Query>& query) const
{
    QUrl url(webAppUrl_ + QStringLiteral("/api") + path);
    if (query) {
        // Encoded by hand: QUrlQuery leaves "+" as it is, which form decoders read as a space.
        QString encoded;
        for (const auto& [key, value] : *query) {
            if (!encoded.isEmpty()) encoded += u'&';
            encoded += QString::fromLatin1(QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value));
        }
        url.setQuery(encoded);
    }
    return url;
}

QNetworkRequest ApiClient::request(const QString& path, const std::optional<Query>& query,
                                   const QByteArray& contentType) const
{
    QNetworkRequest req(uri(path, query));
    // A redirect fails like any non-2xx reply. Followed, it would take the
    // session token to another origin and turn a POST into a GET.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Always in this order; built per request so that a token or device id
    // set meanwhile applies to the next request.
    req.setRawHeader("Content-Type", contentType);
    if (token) req.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    if (deviceId) req.setRawHeader("X-Device-Id", deviceId->toUtf8());
    req.setRawHeader("X-App-Version", kAppVersion);
    return req;
}

Json ApiClient::handle(int status, const QByteArray& body) const
{
    const bool ok = status >= 200 && status <= 299;
    if (ok) return body.isEmpty() ? Json() : parseJson(std::string_view(body.constData(), size_t(body.size())));

    // An error body need not be JSON (a proxy's HTML page, a plain-text 401):
    // the status must still reach the caller as an ApiException.
    Json decoded = Json::parse(body.begin(), body.end(), nullptr, false);
    if (decoded.is_discarded()) decoded = nullptr;

    const auto text = [&](const char* key) -> std::optional<QString> {
        if (!decoded.is_object()) return std::nullopt;
        const auto it = decoded.find(key);
        if (it == decoded.end() || !it->is_string()) return std::nullopt;
        return QString::fromStdString(it->get<std::string>());
    };
    if (status == 426 && mustUpdate_) mustUpdate_(text("update_required"));
    throw ApiException(status, text("error").value_or(QStringLiteral("Request failed (%1)").arg(status)));
}

QCoro::Task<Json> ApiClient::send(QNetworkReply* reply)
{
    const Finished f = co_await finished(reply);
    co_return handle(f.status, f.body);
}

// Bodies and replies go into named locals before the co_await: GCC 12
// destroyed a temporary of a co_await full-expression twice here.
QCoro::Task<Json> ApiClient::get(QString path, std::optional<Query> query)
{
    QNetworkReply* reply = http_.get(request(path, query));
    co_return co_await send(reply);
}

QCoro::Task<Json> ApiClient::post(QString path, std::optional<Json> body)
{
    const QByteArray data = body ? jsonBytes(*body) : QByteArray("{}");
    QNetworkReply* reply = sendOnce(http_, request(path, std::nullopt), "POST", data);
    co_return co_await send(reply);
}

QCoro::Task<Json> ApiClient::put(QString path, Json body)
{
    const QByteArray data = jsonBytes(body);
    QNetworkReply* reply = sendOnce(http_, request(path, std::nullopt), "PUT", data);
    co_return co_await send(reply);
}

QCoro::Task<Json> ApiClient::patch(QString path, Json body)
{
    const QByteArray data = jsonBytes(body);
    QNetworkReply* reply = sendOnce(http_, request(path, std::nullopt), "PATCH", data);
    co_return co_await send(reply);
}

QCoro::Task<Json> ApiClient::del(QString path)
{
    QNetworkReply* reply = http_.deleteResource(request(path, std::nullopt));
    co_return co_await send(reply);
}

QCoro::Task<QByteArray> ApiClient::getBytes(QString path)
{
    QNetworkReply* reply = http_.get(request(path, std::nullopt));
    Finished f = co_await finished(reply);
    if (f.status < 200 || f.status > 299) handle(f.status, f.body);  // throws
    co_return std::move(f.body);
}

QCoro::Task<Json> ApiClient::postBytes(QString path, QByteArray bytes, std::optional<Query> query)
{
    // Setting the header again would move it to the end of the list.
    QNetworkReply* reply = sendOnce(http_, request(path, query, "application/octet-stream"), "POST", bytes);
    co_return co_await send(reply);
}

QUrl ApiClient::webSocketUri() const
{
    QUrl url(webAppUrl_);
    url.setScheme(url.scheme() == u"https" ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setPath(QStringLiteral("/api/ws"));
    return url;
}

QString ApiClient::inviteLink(const QString& inviteToken) const
{
    return webAppUrl_ + QStringLiteral("/#/invite/") + inviteToken;
}

}  // namespace velmarth
