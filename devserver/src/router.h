#pragma once
// Routes "METHOD /path/{param}/..." to handlers. Path parameters are checked
// before a handler runs: record ids are 1 to 64 of A-Z a-z 0-9 _ -.
#include "body.h"
#include "http_server.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmarth::devserver {

struct Call {
    const HttpRequest& request;
    std::map<std::string, std::string> params;

    const std::string& param(const std::string& name) const { return params.at(name); }
    // The body as a JSON object (400 when it is not one).
    Body body() const { return Body::parse(request.body); }
    // A query parameter, percent-decoded; none when absent.
    std::optional<std::string> query(const std::string& name) const;
};

class Router {
public:
    using Handler = std::function<HttpResponse(Call&)>;

    void add(const std::string& method, const std::string& pattern, Handler handler);
    // Runs the matching handler; every failure becomes an {"error"} reply.
    HttpResponse dispatch(const HttpRequest& request) const;

    // Runs `work`; a failure becomes its {"error"} reply.
    static HttpResponse guarded(const std::function<HttpResponse()>& work);

    static bool validId(const std::string& id);
    // A path parameter named {version}: digits and dots.
    static bool validVersion(const std::string& version);

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
    };
    std::vector<Route> routes_;
};

std::vector<std::string> splitPath(const std::string& path);

}  // namespace velmarth::devserver
