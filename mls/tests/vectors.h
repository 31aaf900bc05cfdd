#pragma once
// Loads an official RFC 9420 test-vector file from the shared folder.
#include "mls/bytes.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <string>

namespace mls::test {

inline nlohmann::ordered_json load_vectors(const std::string& name)
{
    const std::string path = std::string(MLS_TEST_VECTORS_DIR) + "/" + name;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    return nlohmann::ordered_json::parse(in);
}

inline Bytes hex_field(const nlohmann::ordered_json& obj, const char* key)
{
    if (!obj.contains(key) || !obj.at(key).is_string()) throw std::runtime_error(std::string("missing key ") + key);
    return from_hex(obj.at(key).get<std::string>());
}

} // namespace mls::test
