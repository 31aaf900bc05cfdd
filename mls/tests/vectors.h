#pragma once
// Loads an official RFC 9420 test-vector file from the shared folder.
#include "mls/bytes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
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

// Prints how many cases of a vector file were checked; a file that checked
// none fails, so an empty or silently skipped run shows. Cases not checked
// are printed with their reason where they are left out.
inline void report_cases(const std::string& file, size_t checked, size_t total)
{
    std::cout << "[conformance] " << file << ": " << checked << " of " << total << " case(s) checked" << std::endl;
    EXPECT_GT(checked, 0u) << file << " checked no case";
}

// A case left out because it needs something this engine may leave out.
inline void report_skip(const std::string& file, size_t index, const std::string& why)
{
    std::cout << "[conformance] " << file << " case " << index << " skipped: " << why << std::endl;
}

}  // namespace mls::test
