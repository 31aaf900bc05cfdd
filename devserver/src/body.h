#pragma once
// Strict readers of request bodies and failures that become HTTP replies.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmarth::devserver {

using Json = nlohmann::ordered_json;

// A failure that the router turns into {"error": message} with this status
// (and any extra keys, e.g. "update_required").
class HttpError : public std::runtime_error {
public:
    HttpError(int status, const std::string& message, Json extra = Json::object())
        : std::runtime_error(message), status_(status), extra_(std::move(extra))
    {}
    int status() const { return status_; }
    const Json& extra() const { return extra_; }

private:
    int status_;
    Json extra_;
};

[[noreturn]] void badRequest(const std::string& message);
[[noreturn]] void unauthorized(const std::string& message = "Sign in first");
[[noreturn]] void forbidden(const std::string& message = "You can't do that here");
[[noreturn]] void notFound(const std::string& message = "Not found");
[[noreturn]] void conflict(const std::string& message);

// A JSON object body. Every reader names the key that failed.
class Body {
public:
    // Parses the bytes as one JSON object; 400 otherwise. An empty body is {}.
    static Body parse(const std::string& bytes);

    bool has(const char* key) const;      // present and not null
    bool present(const char* key) const;  // present, maybe null
    std::string text(const char* key) const;
    std::optional<std::string> optText(const char* key) const;
    int64_t integer(const char* key) const;
    std::optional<int64_t> optInteger(const char* key) const;
    bool boolean(const char* key) const;
    std::vector<std::string> texts(const char* key) const;     // list of texts
    std::vector<std::string> optTexts(const char* key) const;  // absent or null: empty
    // A required Base64 text, decoded.
    std::string bytes(const char* key) const;
    const Json& json() const { return j_; }

private:
    explicit Body(Json j) : j_(std::move(j)) {}
    const Json& at(const char* key) const;
    Json j_;
};

// Trims white space; 400 when the result is empty or longer than max.
std::string cleanName(const std::string& value, const char* what, size_t max = 64);

}  // namespace velmarth::devserver
