#pragma once
// Reading the official RFC 9420 test vectors from the shared folder.
#include "mls/bytes.h"
#include "mls/crypto.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

namespace mls::conformance {

using Json = nlohmann::ordered_json;

inline Json load(const std::string& file)
{
    const std::string path = std::string(MLS_TEST_VECTORS_DIR) + "/" + file;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open test vectors " + path);
    return Json::parse(in);
}

inline Bytes hex(const Json& j, const char* key) { return from_hex(j.at(key).get<std::string>()); }

inline bool our_suite(const Json& c) { return c.at("cipher_suite").get<uint16_t>() == crypto::kCipherSuite; }

// Prints how many cases of a vector file ran, so a silently empty run shows.
inline void report(const std::string& file, size_t ran, size_t skipped = 0)
{
    std::cout << "[conformance] " << file << ": " << ran << " case(s) ran";
    if (skipped > 0) std::cout << ", " << skipped << " skipped";
    std::cout << std::endl;
}

} // namespace mls::conformance
