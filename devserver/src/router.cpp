/*
 * Routes requests to handlers by splitting paths on "/" and comparing them segment by segment,
 * where a "{name}" segment captures a parameter. dispatch tries routes in the order add registered
 * them, checks each captured value with validVersion or validId, and runs the first handler whose
 * path and method both match. The handler runs inside guarded, which turns a thrown HttpError into
 * its JSON error reply and any other std::exception into a 500. A path that matches only under
 * other methods gets 405, and no match at all gets 404.
 */
#include "router.h"

#include <QUrlQuery>

namespace velmarth::devserver {

// The first character is skipped as the leading slash, and empty pieces are kept: "/a//b/" gives
// "a", "", "b", "" and "/" gives one empty segment, so these count toward the length a route must
// match.
std::vector<std::string> splitPath(const std::string& path)
{
    std::vector<std::string> out;
    size_t pos = 1;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        out.push_back(path.substr(pos, slash - pos));
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return out;
}

// ASCII letters, digits, '_' and '-' only, 1 to 64 bytes; bytes above 127 fall outside every range
// and are refused.
bool Router::validId(const std::string& id)
{
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Only the length (1 to 32) and the character set are checked, so "." or "1..2" pass.
bool Router::validVersion(const std::string& v)
{
    if (v.empty() || v.size() > 32) return false;
    for (char c : v)
        if (!((c >= '0' && c <= '9') || c == '.')) return false;
    return true;
}

std::optional<std::string> Call::query(const std::string& name) const
{
    // The raw query is parsed on each call; hasQueryItem separates an absent name (nullopt) from
    // one present with an empty value ("").
    QUrlQuery q(QString::fromStdString(request.query));
    QString key = QString::fromStdString(name);
    if (!q.hasQueryItem(key)) return std::nullopt;
    return q.queryItemValue(key, QUrl::FullyDecoded).toStdString();
}

void Router::add(const std::string& method, const std::string& pattern, Handler handler)
{
    // The pattern is split the same way as request paths, so placeholders line up with request
    // segments by position.
    routes_.push_back({method, splitPath(pattern), std::move(handler)});
}

HttpResponse Router::guarded(const std::function<HttpResponse()>& work)
{
    try {
        return work();
    } catch (const HttpError& e) {
        nlohmann::ordered_json body{{"error", e.what()}};
        for (auto it = e.extra().begin(); it != e.extra().end(); ++it) body[it.key()] = it.value();
        return HttpResponse::json(body, e.status());
    } catch (const std::exception&) {
        return HttpResponse::error(500, "Internal error");
    }
}

HttpResponse Router::dispatch(const HttpRequest& request) const
{
    auto segments = splitPath(request.path);
    bool pathMatched = false;
    for (const Route& route : routes_) {
        // Counts must be equal, so "/a/b" never matches a route "/a/{x}/c".
        if (route.segments.size() != segments.size()) continue;
        std::map<std::string, std::string> params;
        bool match = true;
        bool badId = false;
        for (size_t i = 0; i < segments.size() && match; ++i) {
            const std::string& p = route.segments[i];
            if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
                std::string name = p.substr(1, p.size() - 2);
                // An empty segment never fills a placeholder, so "/api/servers//invites" does not
                // match "/api/servers/{s}/invites".
                if (segments[i].empty())
                    match = false;
                else if (name == "version" ? !validVersion(segments[i]) : !validId(segments[i]))
                    badId = true;
                params[name] = segments[i];
            } else if (p != segments[i]) {
                match = false;
            }
        }
        if (!match) continue;
        pathMatched = true;
        // The path fits but the method does not, so the loop goes on: another route may serve the
        // same path with this method.
        if (route.method != request.method) continue;
        if (badId) return HttpResponse::error(400, "Invalid id in the path");
        Call call{request, std::move(params)};
        // call is captured by reference; it lives until guarded returns.
        return guarded([&] { return route.handler(call); });
    }
    if (pathMatched) return HttpResponse::error(405, "Method not allowed");
    return HttpResponse::error(404, "Not found");
}

}  // namespace velmarth::devserver
