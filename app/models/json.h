#pragma once
// Strict reading of the service's JSON objects. Key order matters on the wire
// (and in stored history), so everything uses ordered_json.

#include "utc_time.h"

#include <QString>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmarth {

using Json = nlohmann::ordered_json;

// A JSON value of the wrong shape: a missing or null required key, a wrong
// type, a text that does not parse. `key()` is the path of the offending key
// ("image.w", "channels[2].name"), empty when the whole value is at fault.
class FormatError : public std::runtime_error {
public:
    FormatError(std::string key, std::string problem);
    const std::string& key() const { return key_; }
    const std::string& problem() const { return problem_; }

private:
    std::string key_;
    std::string problem_;
};

// Arrays and objects nested deeper than this are refused: the library reads
// any depth, but writing, comparing or wiping such a tree recurses once per
// level and would run out of stack. The vault's own reader keeps the same limit.
inline constexpr int kJsonMaxDepth = 256;

// Parses UTF-8 JSON text; throws FormatError when it is not JSON or nests
// deeper than kJsonMaxDepth.
Json parseJson(std::string_view text);

// Reads the keys of one JSON object. Required readers throw FormatError when
// the key is missing, null or of the wrong type; `opt*` readers give nullopt
// for a missing or null key and still throw on a wrong type.
//
// "integer" keys must hold JSON integers; "number" keys accept any JSON
// number and truncate it toward zero.
class JsonReader {
public:
    // Throws FormatError unless `value` is an object.
    explicit JsonReader(const Json& value);
    explicit JsonReader(Json&&) = delete;  // keeps a reference; the value must outlive it

    QString text(const char* key) const;
    std::optional<QString> optText(const char* key) const;
    QString textOr(const char* key, const QString& fallback) const;

    bool boolean(const char* key) const;
    bool booleanOr(const char* key, bool fallback) const;

    int64_t integer(const char* key) const;
    std::optional<int64_t> optInteger(const char* key) const;

    int64_t number(const char* key) const;
    std::optional<int64_t> optNumber(const char* key) const;

    UtcTime time(const char* key) const;
    std::optional<UtcTime> optTime(const char* key) const;

    // A nested object read by `read` (a fromJson); errors inside it are
    // reported with this key as prefix.
    template <typename Read>
    auto object(const char* key, Read read) const
    {
        return nested(key, required(key), read);
    }
    template <typename Read>
    auto optObject(const char* key, Read read) const -> std::optional<decltype(read(Json()))>
    {
        const Json* v = find(key);
        if (!v) return std::nullopt;
        return nested(key, *v, read);
    }

    // A list whose items are read by `read`; missing or null is an error.
    template <typename Read>
    auto list(const char* key, Read read) const
    {
        return readList(key, required(key), read);
    }
    // A list whose absence (or null) means the empty list.
    template <typename Read>
    auto listOrEmpty(const char* key, Read read) const
    {
        const Json* v = find(key);
        return v ? readList(key, *v, read) : decltype(readList(key, Json::array(), read)){};
    }

private:
    const Json* find(const char* key) const;  // nullptr when missing or null
    const Json& required(const char* key) const;

    template <typename Read>
    static auto nested(const std::string& path, const Json& v, Read read)
    {
        try {
            return read(v);
        } catch (const FormatError& e) {
            throw FormatError(path + joinKey(e.key()), e.problem());
        }
    }
    template <typename Read>
    static auto readList(const char* key, const Json& v, Read read)
    {
        if (!v.is_array()) throw FormatError(key, "expected a list");
        std::vector<decltype(read(v))> out;
        out.reserve(v.size());
        for (size_t i = 0; i < v.size(); ++i)
            out.push_back(nested(std::string(key) + '[' + std::to_string(i) + ']', v[i], read));
        return out;
    }
    static std::string joinKey(const std::string& inner)
    {
        return inner.empty() || inner.front() == '[' ? inner : '.' + inner;
    }

    const Json& object_;
};

}  // namespace velmarth
