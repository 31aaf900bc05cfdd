#pragma once
// Named method channels that the host program answers: the app invokes a
// method with one argument on a channel and waits for the host's answer.
// The host may have no handler for a channel, may not know the method, or
// may fail on its side; each comes back as its own kind of failure.

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace velmarth {

class MethodCallFailure : public std::runtime_error {
public:
    enum class Kind {
        MissingHandler,  // nothing answers the channel
        NotImplemented,  // the handler does not know the method
        PlatformError,   // the handler tried and the system refused
        Other,
    };
    MethodCallFailure(Kind kind, const QString& text);

    Kind kind() const { return kind_; }
    const QString& text() const { return text_; }

private:
    Kind kind_;
    QString text_;
};

class MethodChannels {
public:
    virtual ~MethodChannels() = default;
    // Completes with the handler's reply (null for none), or throws
    // MethodCallFailure.
    virtual QCoro::Task<QVariant> invoke(QString channel, QString method, QVariant argument) = 0;
};

// Channels answered in this process: one handler per channel name. A handler
// returns its reply or throws MethodCallFailure; anything else it throws
// counts as Kind::Other.
class LocalMethodChannels final : public MethodChannels {
public:
    using Handler = std::function<QVariant(const QString& method, const QVariant& argument)>;

    void setHandler(const QString& channel, Handler handler);
    QCoro::Task<QVariant> invoke(QString channel, QString method, QVariant argument) override;

private:
    std::map<QString, Handler> handlers_;
};

// For tests: records every call and answers success with no value, or fails
// every call with the failure it was told.
class MemoryMethodChannels final : public MethodChannels {
public:
    struct Call {
        QString channel;
        QString method;
        QVariant argument;
    };

    QCoro::Task<QVariant> invoke(QString channel, QString method, QVariant argument) override;

    // Every later call fails with this (none: they succeed again).
    void failWith(std::optional<MethodCallFailure> failure) { failure_ = std::move(failure); }
    const std::vector<Call>& calls() const { return calls_; }
    void clear() { calls_.clear(); }

private:
    std::vector<Call> calls_;
    std::optional<MethodCallFailure> failure_;
};

}  // namespace velmarth
