#include "e2ee/mls_e2ee.h"

#include <stdexcept>

namespace velmarth {

QCoro::Task<bool> MlsE2ee::sync(QString)
{
    throw std::logic_error("not built yet");
}

QCoro::Task<bool> MlsE2ee::selfJoin(QString)
{
    throw std::logic_error("not built yet");
}

QCoro::Task<std::set<QString>> MlsE2ee::purgeExpired(std::map<QString, int64_t>)
{
    throw std::logic_error("not built yet");
}

QCoro::Task<bool> MlsE2ee::_syncLocked(QString)
{
    throw std::logic_error("not built yet");
}

QCoro::Task<bool> MlsE2ee::_selfJoinLocked(QString)
{
    throw std::logic_error("not built yet");
}

QCoro::Task<std::optional<Message>> MlsE2ee::_apply(QString, Json)
{
    throw std::logic_error("not built yet");
}

QCoro::Task<bool> MlsE2ee::_repair(QString)
{
    throw std::logic_error("not built yet");
}

} // namespace velmarth
