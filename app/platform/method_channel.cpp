/*
 * Implements the two channel sets: LocalMethodChannels dispatches to a per-channel handler and
 * turns its failures into MethodCallFailure, while MemoryMethodChannels records each call and
 * replays a configured failure.
 */
#include "method_channel.h"

#include <exception>

namespace velmarth {

MethodCallFailure::MethodCallFailure(Kind kind, const QString& text)
    : std::runtime_error(text.toStdString()), kind_(kind), text_(text)
{}

void LocalMethodChannels::setHandler(const QString& channel, Handler handler)
{
    // An empty handler unregisters the channel.
    if (handler)
        handlers_[channel] = std::move(handler);
    else
        handlers_.erase(channel);
}

QCoro::Task<QVariant> LocalMethodChannels::invoke(QString channel, QString method, QVariant argument)
{
    const auto found = handlers_.find(channel);
    if (found == handlers_.end())
        throw MethodCallFailure(MethodCallFailure::Kind::MissingHandler, "no handler for " + channel);
    // A copy: the handler may replace itself while it runs.
    const Handler handler = found->second;
    try {
        co_return handler(method, argument);
    } catch (const MethodCallFailure&) {
        throw;
    } catch (const std::exception& e) {
        throw MethodCallFailure(MethodCallFailure::Kind::Other, QString::fromUtf8(e.what()));
    }
}

QCoro::Task<QVariant> MemoryMethodChannels::invoke(QString channel, QString method, QVariant argument)
{
    // The call is recorded before failing, so tests also see calls that failed.
    calls_.push_back(Call{channel, method, argument});
    if (failure_) throw MethodCallFailure(*failure_);
    co_return QVariant();
}

}  // namespace velmarth
