#include "json.h"

#include <cmath>
#include <limits>

namespace velmarth {
FormatError::FormatError(std::string key, std::string problem)
    : std::runtime_error(key.empty() ? problem : '"' + key + "\": " + problem), key_(std::move(key)),
      problem_(std::move(problem))
{}

namespace {

// Whether the arrays and objects of the text nest deeper than the limit.
// Only the text before a NUL outside a string counts: the library stops
// reading there. For text that is not JSON the answer does not matter, since
// the library refuses it anyway.
bool nestsTooDeep(std::string_view text)
{
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '\0':
            return false;
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > kJsonMaxDepth) return true;
            break;
        case ']':
        case '}':
            --depth;
            break;
        default:
            break;
        }
    }
    return false;
}

}  // namespace

Json parseJson(std::string_view text)
{
    if (nestsTooDeep(text)) throw FormatError({}, "not valid JSON (nested too deeply)");
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        // Not only syntax: a number too large for a double ("1e999") is an
        // out-of-range error, and must not escape as something else.
        throw FormatError({}, std::string("not valid JSON (") + e.what() + ")");
    }
}

JsonReader::JsonReader(const Json& value) : object_(value)
{
    if (!value.is_object()) throw FormatError({}, "expected an object");
}

const Json* JsonReader::find(const char* key) const
{
    const auto it = object_.find(key);
    return it == object_.end() || it->is_null() ? nullptr : &*it;
}

const Json& JsonReader::required(const char* key) const
{
    const Json* v = find(key);
    if (!v) throw FormatError(key, "missing");
    return *v;
}

QString JsonReader::text(const char* key) const
{
    const Json& v = required(key);
    if (!v.is_string()) throw FormatError(key, "expected a text");
    return QString::fromStdString(v.get_ref<const std::string&>());
}

std::optional<QString> JsonReader::optText(const char* key) const
{
    if (!find(key)) return std::nullopt;
    return text(key);
}

QString JsonReader::textOr(const char* key, const QString& fallback) const { return optText(key).value_or(fallback); }

bool JsonReader::boolean(const char* key) const
{
    const Json& v = required(key);
    if (!v.is_boolean()) throw FormatError(key, "expected a boolean");
    return v.get<bool>();
}

bool JsonReader::booleanOr(const char* key, bool fallback) const { return find(key) ? boolean(key) : fallback; }

int64_t JsonReader::integer(const char* key) const
{
    const Json& v = required(key);
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) throw FormatError(key, "out of range");
        return int64_t(v.get<uint64_t>());
    }
    if (!v.is_number_integer()) throw FormatError(key, "expected an integer");
    return v.get<int64_t>();
}

std::optional<int64_t> JsonReader::optInteger(const char* key) const
{
    if (!find(key)) return std::nullopt;
    return integer(key);
}

int64_t JsonReader::number(const char* key) const
{
    const Json& v = required(key);
    if (!v.is_number_float()) return integer(key);
    const double t = std::trunc(v.get<double>());
    // 2^63 is exact in a double; anything at or past it does not fit.
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) throw FormatError(key, "out of range");
    return int64_t(t);
}

std::optional<int64_t> JsonReader::optNumber(const char* key) const
{
    if (!find(key)) return std::nullopt;
    return number(key);
}

UtcTime JsonReader::time(const char* key) const
{
    const Json& v = required(key);
    if (!v.is_string()) throw FormatError(key, "expected a time text");
    const auto t = UtcTime::parse(v.get_ref<const std::string&>());
    if (!t) throw FormatError(key, "not a valid time");
    return *t;
}

std::optional<UtcTime> JsonReader::optTime(const char* key) const
{
    if (!find(key)) return std::nullopt;
    return time(key);
}

}  // namespace velmarth
