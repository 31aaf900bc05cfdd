/*
 * Builds and checks the voice tokens as compact HS256 JWTs. Signing encodes a JSON header and
 * claims in base64url, joins them with a dot, and appends the base64url HMAC-SHA256 of that text
 * as a third part. Reading needs exactly three parts and checks the signature with a constant-time
 * compare before it decodes anything. Only then does it parse the header and claims, demand the
 * claims the relay needs, and test the time window. The helpers answer nullopt on any malformed
 * piece, so every failure path ends in `refused` with a message for the client.
 */
#include "voice_token.h"

#include "secrets.h"

#include <QByteArray>

#include <nlohmann/json.hpp>

#include <openssl/crypto.h>

namespace velmarth::devserver {

namespace {

using Json = nlohmann::ordered_json;

// AbortOnBase64DecodingErrors makes any character outside the url alphabet fail the decode instead
// of being skipped, so a damaged part yields nullopt.
std::optional<std::string> base64UrlDecode(std::string_view text)
{
    auto decoded = QByteArray::fromBase64Encoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                                                  QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals
                                                      | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return decoded.decoded.toStdString();
}

// Parsing with exceptions off turns bad JSON into a discarded value, which is not an object;
// arrays and scalars are refused the same way.
std::optional<Json> jsonPart(std::string_view part)
{
    auto bytes = base64UrlDecode(part);
    if (!bytes) return std::nullopt;
    Json j = Json::parse(*bytes, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    return j;
}

// Only JSON integers count: 1.5 or "100" answer nullopt, which the reader treats as a missing
// claim.
std::optional<int64_t> seconds(const Json& claims, const char* key)
{
    auto it = claims.find(key);
    if (it == claims.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

std::optional<std::string> text(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

VoiceTokenCheck refused(std::string why) { return {std::nullopt, std::move(why)}; }

}  // namespace

// iat and nbf are both `nowSeconds`, so the token works at once; with now 1000 and lifetime 600,
// exp is 1600.
std::string signVoiceToken(const std::string& key, const std::string& identity, const std::string& name,
                           const std::string& room, int64_t nowSeconds, int64_t lifetimeSeconds)
{
    Json header{{"alg", "HS256"}, {"typ", "JWT"}};
    Json claims{{"sub", identity},
                {"name", name},
                {"iat", nowSeconds},
                {"nbf", nowSeconds},
                {"exp", nowSeconds + lifetimeSeconds},
                {"video", Json{{"room", room}, {"roomJoin", true}, {"canPublish", true}, {"canSubscribe", true}}}};
    std::string signingInput = base64UrlEncode(header.dump()) + "." + base64UrlEncode(claims.dump());
    return signingInput + "." + base64UrlEncode(hmacSha256(key, signingInput));
}

VoiceTokenCheck readVoiceToken(const std::string& key, std::string_view token, int64_t nowSeconds)
{
    const std::string invalid = "The voice token isn't valid";
    // Exactly two dots are required: "a.b" and "a.b.c.d" are both refused here.
    size_t first = token.find('.');
    if (first == std::string_view::npos) return refused(invalid);
    size_t second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return refused(invalid);

    // The signature first: nothing of an unsigned token is worth reading.
    std::string_view signingInput = token.substr(0, second);
    auto signature = base64UrlDecode(token.substr(second + 1));
    std::string expected = hmacSha256(key, std::string(signingInput));
    // The sizes are compared first because CRYPTO_memcmp reads `expected.size()` bytes from both
    // buffers and takes the same time wherever they differ.
    if (!signature || signature->size() != expected.size()
        || CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
        return refused(invalid);

    auto header = jsonPart(token.substr(0, first));
    auto claims = jsonPart(token.substr(first + 1, second - first - 1));
    // A missing "alg" gives nullopt, which is unequal to "HS256" and is refused too.
    if (!header || !claims || text(*header, "alg") != "HS256") return refused(invalid);
    auto identity = text(*claims, "sub");
    auto name = text(*claims, "name");
    auto notBefore = seconds(*claims, "nbf");
    auto expires = seconds(*claims, "exp");
    auto video = claims->find("video");
    if (!identity || identity->empty() || !name || !notBefore || !expires || video == claims->end()
        || !video->is_object())
        return refused(invalid);
    auto room = text(*video, "room");
    if (!room || room->empty()) return refused(invalid);
    // With nbf 1000 and exp 1600: now 999 is not valid yet, 1000 through 1599 pass, and 1600 has
    // expired.
    if (nowSeconds < *notBefore) return refused("The voice token isn't valid yet");
    if (nowSeconds >= *expires) return refused("The voice token has expired");
    return {VoiceClaims{*identity, *name, *room, *notBefore, *expires}, {}};
}

}  // namespace velmarth::devserver
