/*
 * Turns failures into thrown HttpError values and reads a parsed JSON object key by key. Every
 * reader goes through at, which treats a missing and a null key alike and throws a 400 naming the
 * key, as does a wrong type. The opt readers check has first, so absent or null gives an empty
 * result while a present value of the wrong type still fails.
 */
#include "body.h"

#include "secrets.h"

namespace velmarth::devserver {

void badRequest(const std::string& message) { throw HttpError(400, message); }
void unauthorized(const std::string& message) { throw HttpError(401, message); }
void forbidden(const std::string& message) { throw HttpError(403, message); }
void notFound(const std::string& message) { throw HttpError(404, message); }
void conflict(const std::string& message) { throw HttpError(409, message); }

Body Body::parse(const std::string& bytes)
{
    // An empty body reads as {}, so a route whose keys are all optional accepts no body.
    if (bytes.empty()) return Body(Json::object());
    // Parsing without exceptions yields a discarded value on bad JSON, which becomes a 400 here.
    Json j = Json::parse(bytes, nullptr, false);
    if (j.is_discarded()) badRequest("The request body isn't valid JSON");
    if (!j.is_object()) badRequest("The request body must be a JSON object");
    return Body(std::move(j));
}

bool Body::present(const char* key) const { return j_.contains(key); }

bool Body::has(const char* key) const
{
    auto it = j_.find(key);
    return it != j_.end() && !it->is_null();
}

const Json& Body::at(const char* key) const
{
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) badRequest(std::string("\"") + key + "\" is missing");
    return *it;
}

std::string Body::text(const char* key) const
{
    const Json& v = at(key);
    if (!v.is_string()) badRequest(std::string("\"") + key + "\" must be a text");
    return v.get<std::string>();
}

std::optional<std::string> Body::optText(const char* key) const
{
    if (!has(key)) return std::nullopt;
    return text(key);
}

int64_t Body::integer(const char* key) const
{
    const Json& v = at(key);
    if (!v.is_number_integer()) badRequest(std::string("\"") + key + "\" must be an integer");
    // is_number_integer also holds for unsigned values; e.g. 9223372036854775808 fits uint64 but
    // not int64, so it is refused instead of turning negative.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        badRequest(std::string("\"") + key + "\" is too large");
    return v.get<int64_t>();
}

std::optional<int64_t> Body::optInteger(const char* key) const
{
    if (!has(key)) return std::nullopt;
    return integer(key);
}

bool Body::boolean(const char* key) const
{
    const Json& v = at(key);
    if (!v.is_boolean()) badRequest(std::string("\"") + key + "\" must be true or false");
    return v.get<bool>();
}

std::vector<std::string> Body::texts(const char* key) const
{
    const Json& v = at(key);
    if (!v.is_array()) badRequest(std::string("\"") + key + "\" must be a list of texts");
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string()) badRequest(std::string("\"") + key + "\" must be a list of texts");
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::vector<std::string> Body::optTexts(const char* key) const
{
    if (!has(key)) return {};
    return texts(key);
}

std::string Body::bytes(const char* key) const
{
    // text runs first, so a missing or non-text key fails with its own message before any
    // decoding.
    auto decoded = base64Decode(text(key));
    if (!decoded) badRequest(std::string("\"") + key + "\" must be Base64");
    return *decoded;
}

std::string cleanName(const std::string& value, const char* what, size_t max)
{
    const char* ws = " \t\r\n";
    auto begin = value.find_first_not_of(ws);
    if (begin == std::string::npos) badRequest(std::string(what) + " can't be empty");
    auto end = value.find_last_not_of(ws);
    // E.g. two spaces, ab, a space and a newline trim to ab; max counts bytes of the trimmed text,
    // not characters.
    std::string out = value.substr(begin, end - begin + 1);
    if (out.size() > max) badRequest(std::string(what) + " is too long");
    // Tabs and newlines left inside the name count as control characters and are refused.
    for (unsigned char c : out)
        if (c < 0x20) badRequest(std::string(what) + " can't hold control characters");
    return out;
}

}  // namespace velmarth::devserver
