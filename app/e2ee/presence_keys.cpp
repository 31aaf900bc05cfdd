#include "e2ee/mls_e2ee.h"

#include <stdexcept>

namespace velmarth {

std::optional<PresenceKey> MlsE2ee::presenceKey(const QString&)
{
    throw std::logic_error("not built yet");
}

std::optional<SealedPresence> MlsE2ee::sealPresence(const QString&, const std::optional<Activity>&)
{
    throw std::logic_error("not built yet");
}

std::optional<Activity> MlsE2ee::openPresence(const QString&, int64_t, const QByteArray&)
{
    throw std::logic_error("not built yet");
}

QCoro::Task<VoiceKey> MlsE2ee::voiceKey(QString, QString)
{
    throw std::logic_error("not built yet");
}

} // namespace velmarth
