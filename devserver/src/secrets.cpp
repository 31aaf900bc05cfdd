/*
 * Provides the random tokens and ids, PBKDF2-SHA256 password hashing and the SHA-256, HMAC and
 * Base64 helpers that the server builds on, using OpenSSL for the cryptography and Qt for Base64.
 * A stored password is a base64 salt, a base64 32-byte digest and an iteration count.
 * verifyPassword decodes those and reruns the same derivation. Every derivation goes through one
 * private function, which also bumps a process-wide counter that passwordHashesRun reads.
 */
#include "secrets.h"

#include <QByteArray>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <atomic>
#include <stdexcept>

namespace velmarth::devserver {

namespace {

// Throws rather than return bytes when OpenSSL's random generator reports failure.
std::string randomBytes(size_t n)
{
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("random source failed");
    return out;
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        // High nibble first: byte 0xAF gives 'a' (10) then 'f' (15).
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Relaxed ordering is enough because this is only a tally that no other data depends on.
std::atomic<int64_t> hashesRun{0};

std::string pbkdf2(const std::string& password, const std::string& salt, int iterations)
{
    hashesRun.fetch_add(1, std::memory_order_relaxed);
    // 32 bytes is the SHA-256 output length, so the derived key is one full digest.
    std::string out(32, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(out.size()),
                          reinterpret_cast<unsigned char*>(out.data()))
        != 1)
        throw std::runtime_error("password hashing failed");
    return out;
}

}  // namespace

std::string newToken() { return base64UrlEncode(randomBytes(32)); }
// 12 random bytes give a 24-character lowercase hex id.
std::string newId() { return hex(randomBytes(12)); }

PasswordHash hashPassword(const std::string& password, int iterations)
{
    // A fresh salt for each call makes two users with the same password store different hashes.
    std::string salt = randomBytes(16);
    return {base64Encode(salt), base64Encode(pbkdf2(password, salt, iterations)), iterations};
}

bool verifyPassword(const std::string& password, const PasswordHash& stored)
{
    auto salt = base64Decode(stored.salt);
    auto expected = base64Decode(stored.hash);
    // A malformed record is refused without deriving anything, so it does not bump the hash
    // counter.
    if (!salt || !expected || stored.iterations < 1) return false;
    std::string actual = pbkdf2(password, *salt, stored.iterations);
    // The size check comes first because the comparison reads actual.size() bytes from both.
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return actual.size() == expected->size() && CRYPTO_memcmp(actual.data(), expected->data(), actual.size()) == 0;
}

PasswordHash unmatchableHash(int iterations)
{
    return {base64Encode(randomBytes(16)), base64Encode(randomBytes(32)), iterations};
}

int64_t passwordHashesRun() { return hashesRun.load(std::memory_order_relaxed); }

void wipe(std::string& secret)
{
    // clear() alone would leave the bytes in the buffer, so they are overwritten first.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

std::string sha256(const std::string& data)
{
    std::string out(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

std::string tokenDigest(const std::string& token) { return hex(sha256(token)); }

std::string hmacSha256(const std::string& key, const std::string& data)
{
    // The buffer starts at the largest digest size and shrinks to the length HMAC reports, which
    // is 32 for SHA-256.
    std::string out(EVP_MAX_MD_SIZE, '\0');
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), reinterpret_cast<unsigned char*>(out.data()), &len);
    out.resize(len);
    return out;
}

std::string base64Encode(const std::string& bytes)
{
    // fromRawData wraps the bytes without copying, and toBase64 builds a new array within the same
    // expression.
    return QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
}

std::optional<std::string> base64Decode(const std::string& text)
{
    auto result =
        QByteArray::fromBase64Encoding(QByteArray::fromStdString(text), QByteArray::AbortOnBase64DecodingErrors);
    // AbortOnBase64DecodingErrors makes any character outside the standard alphabet fail here.
    if (!result) return std::nullopt;
    // Qt accepts missing padding; the clients always pad.
    if (text.size() % 4 != 0) return std::nullopt;
    return result.decoded.toStdString();
}

std::string base64UrlEncode(const std::string& bytes)
{
    // Uses '-' and '_' with no '=' padding, so 32 bytes encode to 43 characters.
    return QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()))
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

}  // namespace velmarth::devserver
