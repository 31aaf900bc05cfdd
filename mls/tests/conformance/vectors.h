#pragma once
// Helpers for the official RFC 9420 test vectors on top of ../vectors.h.
#include "../vectors.h"
#include "mls/crypto.h"

#include <string>

namespace mls::conformance {

using Json = nlohmann::ordered_json;

inline Json load(const std::string& file) { return test::load_vectors(file); }

inline Bytes hex(const Json& j, const char* key) { return test::hex_field(j, key); }

inline bool our_suite(const Json& c) { return c.at("cipher_suite").get<uint16_t>() == crypto::kCipherSuite; }

// Cipher suites beside the mandatory one are optional; a case of another
// suite is reported as skipped.
inline bool other_suite(const std::string& file, size_t index, const Json& c)
{
    if (our_suite(c)) return false;
    test::report_skip(file, index,
                      "cipher suite " + std::to_string(c.at("cipher_suite").get<uint16_t>()) + " is not implemented");
    return true;
}

inline void report(const std::string& file, size_t ran, size_t total) { test::report_cases(file, ran, total); }

}  // namespace mls::conformance
