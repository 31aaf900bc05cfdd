#include "payloads.h"

#include "secret_json.h"

#include "json.h"

#include <QScopeGuard>
#include <QStringDecoder>

#include <cstdint>
#include <string_view>

namespace velmarth {

namespace {

// Longer game names are cut, counted in UTF-16 code units.
constexpr qsizetype kMaxGameLength = 64;

// The TLS presentation language of RFC 9420: big-endian integers and
// vectors with a variable-length size (section 2.1.2), read strictly.
class TlsReader {
public:
    explicit TlsReader(const QByteArray& bytes) : data_(bytes) {}

    std::optional<uint16_t> u16()
    {
        if (left() < 2) return std::nullopt;
        const auto value = uint16_t(byte(pos_) << 8 | byte(pos_ + 1));
        pos_ += 2;
        return value;
    }

    // A vector's bytes; none when its size is not in the shortest form or
    // runs past the end.
    std::optional<QByteArray> vector()
    {
        if (left() < 1) return std::nullopt;
        const int prefix = byte(pos_) >> 6;
        if (prefix == 3) return std::nullopt;
        const qsizetype width = qsizetype(1) << prefix;
        if (left() < width) return std::nullopt;
        uint64_t size = byte(pos_) & 0x3f;
        for (qsizetype i = 1; i < width; ++i) size = size << 8 | byte(pos_ + i);
        constexpr uint64_t kSmallest[] = {0, 1u << 6, 1u << 14};
        if (size < kSmallest[prefix]) return std::nullopt;
        pos_ += width;
        if (size > uint64_t(left())) return std::nullopt;
        QByteArray out = data_.mid(pos_, qsizetype(size));
        pos_ += qsizetype(size);
        return out;
    }

private:
    qsizetype left() const { return data_.size() - pos_; }
    uint8_t byte(qsizetype at) const { return uint8_t(data_[at]); }

    const QByteArray& data_;
    qsizetype pos_ = 0;
};

}  // namespace

LogPayload readLogPayload(const QByteArray& plain, const QString& channelId)
{
    using Kind = LogPayload::Kind;
    LogPayload out;
    Json payload;
    // An image's key is among the strings: none is left in freed memory.
    const auto wipePayload = qScopeGuard([&payload] { e2ee_detail::wipeStrings(payload); });
    try {
        payload = e2ee_detail::SecretJsonReader(std::string_view(plain.constData(), static_cast<size_t>(plain.size())))
                      .document();
    } catch (const FormatError&) {
        return out;
    }
    if (!payload.is_object()) return out;

    const auto channel = payload.find("channel_id");
    if (channel == payload.end() || !channel->is_string()
        || QString::fromStdString(channel->get<std::string>()) != channelId) {
        out.kind = Kind::otherChannel;
        return out;
    }

    const auto type = payload.find("type");
    if (type == payload.end() || !type->is_string()) return out;
    const std::string kind = type->get<std::string>();
    const JsonReader p(payload);
    try {
        if (kind == "message") {
            out.text = p.text("text");
            out.kind = Kind::message;
        } else if (kind == "image") {
            out.image = MessageImage::fromJson(payload);
            out.kind = Kind::image;
        } else if (kind == "edit") {
            out.target = p.integer("target");
            out.text = p.text("text");
            out.kind = Kind::edit;
        } else if (kind == "delete") {
            out.target = p.integer("target");
            out.kind = Kind::deletion;
        } else {
            out.kind = Kind::unknown;
        }
    } catch (const FormatError&) {
        return LogPayload{};
    }
    return out;
}

std::optional<PresencePayload> readPresencePayload(const QByteArray& plain)
{
    QString game;
    std::optional<std::string> since;
    try {
        // The parser rejects text that is not UTF-8.
        const Json json = Json::parse(plain.begin(), plain.end());
        if (!json.is_object()) return std::nullopt;
        const auto gameField = json.find("game");
        const auto sinceField = json.find("since");
        if (gameField != json.end() && !gameField->is_null()) {
            if (!gameField->is_string()) return std::nullopt;
            game = QString::fromStdString(gameField->get<std::string>());
        }
        if (sinceField != json.end() && !sinceField->is_null()) {
            if (!sinceField->is_string()) return std::nullopt;
            since = sinceField->get<std::string>();
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }

    if (game.trimmed().isEmpty()) return std::nullopt;
    if (game.size() > kMaxGameLength) {
        // Never keep half of a character outside the basic plane.
        const bool splitsPair = game.at(kMaxGameLength - 1).isHighSurrogate();
        game.truncate(splitsPair ? kMaxGameLength - 1 : kMaxGameLength);
    }
    return PresencePayload{game, since ? UtcTime::parse(*since) : std::nullopt};
}

std::optional<QString> keyPackageIdentity(const QByteArray& keyPackage)
{
    constexpr uint16_t kMls10 = 1;
    constexpr uint16_t kBasicCredential = 1;
    TlsReader r(keyPackage);
    // version, cipher_suite, init_key, then the leaf node: encryption_key,
    // signature_key, credential.
    if (r.u16() != kMls10 || !r.u16() || !r.vector() || !r.vector() || !r.vector()) return std::nullopt;
    if (r.u16() != kBasicCredential) return std::nullopt;
    const std::optional<QByteArray> identity = r.vector();
    if (!identity) return std::nullopt;
    // Identities are compared as texts: bytes that do not come back from the
    // text unchanged (not UTF-8, a dropped byte-order mark) match none.
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(*identity);
    if (utf8.hasError() || text.toUtf8() != *identity) return std::nullopt;
    return text;
}

}  // namespace velmarth
