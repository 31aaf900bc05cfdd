#include "e2ee/mls_e2ee.h"

#include <stdexcept>

namespace velmarth {

QCoro::Task<void> MlsE2ee::send(QString, QString, QString)
{
    throw std::logic_error("not built yet");
}

QCoro::Task<MessageImage> MlsE2ee::sendImage(QString, QString, QByteArray, int64_t, int64_t, QString)
{
    throw std::logic_error("not built yet");
}

QCoro::Task<QByteArray> MlsE2ee::openImage(QString, MessageImage)
{
    throw std::logic_error("not built yet");
}

QCoro::Task<void> MlsE2ee::editMessage(QString, Message, QString)
{
    throw std::logic_error("not built yet");
}

QCoro::Task<void> MlsE2ee::deleteMessage(QString, Message)
{
    throw std::logic_error("not built yet");
}

QCoro::Task<int64_t> MlsE2ee::_sendPayload(QString, QString, Json)
{
    throw std::logic_error("not built yet");
}

} // namespace velmarth
