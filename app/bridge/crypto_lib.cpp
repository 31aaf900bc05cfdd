#include "bridge/crypto_lib.h"

namespace velmarth {

CryptoLibException::CryptoLibException(const QString& text)
    : std::runtime_error(("CryptoLibException(" + text + ")").toStdString()), text_(text)
{
}

QString CryptoLibException::toString() const
{
    return QStringLiteral("CryptoLibException(%1)").arg(text_);
}

CryptoLibPanic::CryptoLibPanic(const QString& text)
    : std::runtime_error(("CryptoLibPanic(" + text + ")").toStdString()), text_(text)
{
}

QString CryptoLibPanic::toString() const
{
    return QStringLiteral("CryptoLibPanic(%1)").arg(text_);
}

} // namespace velmarth
