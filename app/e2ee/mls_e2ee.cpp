#include "e2ee/mls_e2ee.h"

#include <stdexcept>

namespace velmarth {

struct MlsE2ee::Chain {};
struct MlsE2ee::SaveChain {};

MlsE2ee::MlsE2ee(ApiClient& api, QString deviceName, std::shared_ptr<VaultStore> vault, User user,
                 std::shared_ptr<Clock> clock)
    : _api(api), _user(std::move(user)), _vault(std::move(vault)), _deviceName(std::move(deviceName)),
      _clock(std::move(clock))
{
}

MlsE2ee::~MlsE2ee() = default;

OutOfStep::OutOfStep(const QString& causeText)
    : std::runtime_error(("This device fell out of step with the group (" + causeText + ")").toStdString()),
      cause_(causeText)
{
}

QString failureText(const std::exception& failure)
{
    return QString::fromStdString(failure.what());
}

E2eeFactory mlsE2eeFactory(std::shared_ptr<SecureStore>, std::shared_ptr<Clock>, QString)
{
    throw std::logic_error("not built yet");
}

QCoro::Task<void> MlsE2ee::start()
{
    throw std::logic_error("not built yet");
}

void MlsE2ee::dispose()
{
    throw std::logic_error("not built yet");
}

std::optional<QString> MlsE2ee::deviceId() const
{
    throw std::logic_error("not built yet");
}

bool MlsE2ee::hasServer(const QString&) const
{
    throw std::logic_error("not built yet");
}

int64_t MlsE2ee::epochOf(const QString&) const
{
    throw std::logic_error("not built yet");
}

std::vector<Message> MlsE2ee::messagesFor(const QString&, const QString&) const
{
    throw std::logic_error("not built yet");
}

QCoro::Task<void> MlsE2ee::topUpKeyPackages()
{
    throw std::logic_error("not built yet");
}

QCoro::Task<std::vector<QString>> MlsE2ee::acceptWelcomes()
{
    throw std::logic_error("not built yet");
}

QCoro::Task<void> MlsE2ee::forgetServer(QString)
{
    throw std::logic_error("not built yet");
}

QCoro::Task<void> MlsE2ee::forgetChannel(QString, QString)
{
    throw std::logic_error("not built yet");
}

QCoro::Task<bool> MlsE2ee::forgetMessage(QString, int64_t)
{
    throw std::logic_error("not built yet");
}

QCoro::Task<void> MlsE2ee::_enqueue(QString, std::function<QCoro::Task<void>()>)
{
    throw std::logic_error("not built yet");
}

QCoro::Task<void> MlsE2ee::_save()
{
    throw std::logic_error("not built yet");
}

void MlsE2ee::_load(const QByteArray&)
{
    throw std::logic_error("not built yet");
}

QByteArray MlsE2ee::_stateJson() const
{
    throw std::logic_error("not built yet");
}

QCoro::Task<void> MlsE2ee::_register()
{
    throw std::logic_error("not built yet");
}

QCoro::Task<void> MlsE2ee::_topUpKeyPackages()
{
    throw std::logic_error("not built yet");
}

QCoro::Task<void> MlsE2ee::_loadMembers(QString)
{
    throw std::logic_error("not built yet");
}

QCoro::Task<QString> MlsE2ee::_usernameOf(QString, QString)
{
    throw std::logic_error("not built yet");
}

QCoro::Task<bool> MlsE2ee::_isAdmin(QString, QString)
{
    throw std::logic_error("not built yet");
}

void MlsE2ee::_replace(const QString&, int64_t, const std::function<Message(const Message&)>&)
{
    throw std::logic_error("not built yet");
}

void MlsE2ee::_forget(const QString&)
{
    throw std::logic_error("not built yet");
}

QString MlsE2ee::_messageId(const QString&, int64_t)
{
    throw std::logic_error("not built yet");
}

} // namespace velmarth
