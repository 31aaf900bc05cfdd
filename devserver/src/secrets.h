#pragma once
// Random tokens, password hashing and encodings. Tokens and passwords never
// leave these helpers in a form that is stored: only their hashes are kept.
#include <cstdint>
#include <optional>
#include <string>

namespace velmarth::devserver {

// 32 random bytes as unpadded base64url (43 characters).
std::string newToken();
// A short random id (12 random bytes as hex) for records.
std::string newId();

struct PasswordHash {
    std::string salt;  // base64
    std::string hash;  // base64
    int iterations = 0;

    bool operator==(const PasswordHash&) const = default;
};

PasswordHash hashPassword(const std::string& password, int iterations);
bool verifyPassword(const std::string& password, const PasswordHash& stored);
// A stored form that no password matches, costing as much to check as a
// real one: what a sign-in with an unknown name is checked against.
PasswordHash unmatchableHash(int iterations);
// How many passwords were hashed by this process (either way).
int64_t passwordHashesRun();
// Overwrites a secret before its memory is given back.
void wipe(std::string& secret);

// SHA-256 of a token as hex, the form in which tokens are kept.
std::string tokenDigest(const std::string& token);

std::string base64Encode(const std::string& bytes);
// Strict standard Base64 (padding required); none on any other input.
std::optional<std::string> base64Decode(const std::string& text);
std::string base64UrlEncode(const std::string& bytes);

std::string hmacSha256(const std::string& key, const std::string& data);
std::string sha256(const std::string& data);

}  // namespace velmarth::devserver
