/*
 * Parses an HTTP request head from bytes that have been buffered but not consumed. readRequestHead
 * looks for the blank line within a size window, and parseHead splits the request line and header
 * lines into an HttpRequest. The result tells the caller to wait, to fail with a status, to hand
 * the socket to a WebSocket handler, or to read a Content-Length body of a known size.
 * keepAliveFor applies the HTTP/1.0 and 1.1 defaults, using a ":http10" marker that parseHead puts
 * among the headers.
 */
#include "http_parse.h"

#include <algorithm>
#include <charconv>

namespace velmarth::devserver {

namespace {

std::string lower(std::string s)
{
    // Lowercases ASCII letters only; every other byte is kept as it is.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string trim(const std::string& s)
{
    // Only spaces and tabs are trimmed; an all-blank value gives an empty string.
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Matches one lower-case token in a comma-separated header value, ignoring case and blanks. For
// example, "Keep-Alive, Upgrade" contains "upgrade".
bool tokenListHas(const std::string& value, const std::string& token)
{
    std::string v = lower(value);
    size_t start = 0;
    while (start <= v.size()) {
        size_t comma = v.find(',', start);
        // When no comma is left, comma - start is huge and substr takes the rest of the value, so
        // the last item is checked too.
        if (trim(v.substr(start, comma - start)) == token) return true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return false;
}

bool parseHead(const std::string& head, HttpRequest& req)
{
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    size_t s1 = line.find(' ');
    // Given "GET /a b HTTP/1.1", the target is "/a" and the version is "b HTTP/1.1", which is then
    // rejected.
    size_t s2 = line.find(' ', s1 == std::string::npos ? s1 : s1 + 1);
    if (s1 == std::string::npos || s2 == std::string::npos) return false;
    req.method = line.substr(0, s1);
    req.target = line.substr(s1 + 1, s2 - s1 - 1);
    std::string version = line.substr(s2 + 1);
    // The ":http10" marker can't come from a client, because a header line whose name is empty
    // (one starting with a colon) is rejected below.
    if (version == "HTTP/1.0")
        req.headers[":http10"] = "1";
    else if (version != "HTTP/1.1")
        return false;
    // Only origin-form targets that start with '/' are accepted; "*" or absolute URLs fail.
    if (req.method.empty() || req.target.empty() || req.target[0] != '/') return false;
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        std::string h = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        pos = e == std::string::npos ? head.size() : e + 2;
        size_t colon = h.find(':');
        if (colon == std::string::npos || colon == 0) return false;
        std::string name = lower(h.substr(0, colon));
        std::string value = trim(h.substr(colon + 1));
        // A repeated Content-Length is allowed only with the same value. Any other repeated header
        // keeps its last value.
        if (name == "content-length" && req.headers.count(name) && req.headers[name] != value) return false;
        req.headers[name] = value;
    }
    return true;
}

HeadResult failed(int status, std::string message)
{
    HeadResult r;
    r.kind = HeadResult::Failed;
    r.status = status;
    r.message = std::move(message);
    return r;
}

}  // namespace

bool keepAliveFor(const HttpRequest& req)
{
    std::string c = req.header("connection");
    // "close" always wins. Without it, HTTP/1.1 stays open, while HTTP/1.0 stays open only with an
    // explicit "keep-alive".
    if (tokenListHas(c, "close")) return false;
    return req.headers.count(":http10") == 0 || tokenListHas(c, "keep-alive");
}

HeadResult readRequestHead(std::string_view buffered, const std::vector<std::string>& upgradePaths, size_t maxHeadBytes)
{
    // The extra 4 bytes leave room for the blank line, so a head of exactly maxHeadBytes is still
    // found.
    std::string_view window = buffered.substr(0, maxHeadBytes + 4);
    size_t end = window.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // No blank line and a full window gives 431. A shorter buffer returns the default result,
        // NeedMore.
        if (window.size() >= maxHeadBytes) return failed(431, "Request headers are too large");
        return {};
    }
    HeadResult r;
    if (!parseHead(std::string(window.substr(0, end)), r.request)) return failed(400, "Malformed request");
    // headBytes counts the final CRLFCRLF, so the body starts right after it.
    r.headBytes = end + 4;
    const HttpRequest& req = r.request;
    bool upgradable = std::find(upgradePaths.begin(), upgradePaths.end(), req.path) != upgradePaths.end();
    // An upgrade is checked before Transfer-Encoding and Content-Length, so a WebSocket handshake
    // is never judged by body rules.
    if (req.method == "GET" && upgradable && tokenListHas(req.header("upgrade"), "websocket")) {
        r.kind = HeadResult::Upgrade;
        return r;
    }
    if (!req.header("transfer-encoding").empty()) return failed(501, "Only Content-Length bodies are supported");
    std::string lengthText = req.header("content-length");
    if (!lengthText.empty()) {
        int64_t length = 0;
        // from_chars accepts neither a leading '+' nor a space. "12x" stops early and fails the
        // end check, and an overflowing value sets ec; each of these gives 400.
        auto [p, ec] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
        if (ec != std::errc() || p != lengthText.data() + lengthText.size() || length < 0)
            return failed(400, "Bad Content-Length");
        // A missing Content-Length leaves bodyBytes at 0.
        r.bodyBytes = length;
    }
    r.kind = HeadResult::Ready;
    return r;
}

}  // namespace velmarth::devserver
