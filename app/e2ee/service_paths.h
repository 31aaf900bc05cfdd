#pragma once
// Helpers the encryption sources share for the service's paths and fields.

#include "api.h"
#include "json.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>
#include <string_view>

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

// Text in the standard alphabet, in whole groups of four with their padding,
// as the service writes it, decoded as the Qt decoder above decodes it;
// nothing for any other text, which that decoder then judges. A page of a
// group log is megabytes of this.
inline std::optional<QByteArray> decodeStrictBase64(std::string_view text)
{
    static constexpr auto kValues = [] {
        std::array<int8_t, 256> v{};
        v.fill(-1);
        constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (size_t i = 0; i < alphabet.size(); ++i) v[uint8_t(alphabet[i])] = int8_t(i);
        return v;
    }();
    const size_t n = text.size();
    if (n % 4 != 0) return std::nullopt;
    const size_t padding = n == 0 ? 0 : text[n - 1] != '=' ? 0 : text[n - 2] != '=' ? 1 : 2;
    QByteArray out(qsizetype(n / 4 * 3 - padding), Qt::Uninitialized);
    char* o = out.data();
    const auto value = [&](size_t i) { return kValues[uint8_t(text[i])]; };
    for (size_t i = 0; i < n; i += 4) {
        const bool last = i + 4 == n;
        const int a = value(i), b = value(i + 1);
        const int c = last && padding == 2 ? 0 : value(i + 2);
        const int d = last && padding >= 1 ? 0 : value(i + 3);
        if ((a | b | c | d) < 0) return std::nullopt;
        const uint32_t bits = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
        *o++ = char(bits >> 16);
        if (last && padding == 2) break;
        *o++ = char(bits >> 8);
        if (last && padding == 1) break;
        *o++ = char(bits);
    }
    return out;
}

// The bytes of the Base64 field `key` of an object, as decodeBase64 reads
// its text, with the same failures.
inline QByteArray decodeBase64Field(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it != object.end() && it->is_string())
        if (auto decoded = decodeStrictBase64(it->get_ref<const std::string&>())) return std::move(*decoded);
    return decodeBase64(JsonReader(object).text(key), key);
}

}  // namespace velmarth::e2ee_detail
