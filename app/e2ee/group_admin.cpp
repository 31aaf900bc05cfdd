#include "e2ee/mls_e2ee.h"

#include <stdexcept>

namespace velmarth {

QCoro::Task<void> MlsE2ee::createGroup(QString)
{
    throw std::logic_error("not built yet");
}

QCoro::Task<void> MlsE2ee::publishJoinKit(QString)
{
    throw std::logic_error("not built yet");
}

QCoro::Task<void> MlsE2ee::adminWork(QString)
{
    throw std::logic_error("not built yet");
}

QCoro::Task<bool> MlsE2ee::_submit(QString, CommitOut, QStringList, QStringList)
{
    throw std::logic_error("not built yet");
}

} // namespace velmarth
