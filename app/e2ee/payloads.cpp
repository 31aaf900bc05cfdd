#include "e2ee/payloads.h"

#include "json.h"

#include <string_view>

namespace velmarth {

namespace {

// Longer game names are cut, counted in UTF-16 code units.
constexpr qsizetype kMaxGameLength = 64;

}  // namespace

LogPayload readLogPayload(const QByteArray& plain, const QString& channelId)
{
    using Kind = LogPayload::Kind;
    LogPayload out;
    Json payload;
    try {
        payload = parseJson(std::string_view(plain.constData(), static_cast<size_t>(plain.size())));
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

}  // namespace velmarth
