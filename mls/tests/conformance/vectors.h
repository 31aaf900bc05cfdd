#pragma once
// Helpers for the official RFC 9420 test vectors on top of ../vectors.h.
#include "../vectors.h"
#include "mls/crypto.h"

#include <iostream>
#include <string>

namespace mls::conformance {

using Json = nlohmann::ordered_json;

inline Json load(const std::string& file) { return test::load_vectors(file); }

inline Bytes hex(const Json& j, const char* key) { return test::hex_field(j, key); }

inline bool our_suite(const Json& c) { return c.at("cipher_suite").get<uint16_t>() == crypto::kCipherSuite; }

// Prints how many cases of a vector file ran, so a silently empty run shows.
inline void report(const std::string& file, size_t ran, size_t skipped = 0)
{
    std::cout << "[conformance] " << file << ": " << ran << " case(s) ran";
    if (skipped > 0) std::cout << ", " << skipped << " skipped";
    std::cout << std::endl;
}

} // namespace mls::conformance
