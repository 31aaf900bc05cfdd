#pragma once
// Helpers the encryption sources share for the service's paths and fields.

#include "api.h"
#include "json.h"

#include <QByteArray>
#include <QString>

namespace velmarth::e2ee_detail {

// "/servers/<id>": the id is one path segment, whatever it holds.
inline QString serverPath(const QString& serverId) { return QStringLiteral("/servers/") + pathSegment(serverId); }

// The bytes of a Base64 field; anything else is a format error of that key.
inline QByteArray decodeBase64(const QString& text, const char* key)
{
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw FormatError(key, "not Base64");
    return *decoded;
}

}  // namespace velmarth::e2ee_detail
