// libFuzzer target: JSON bodies of the routes. The first byte picks a route,
// the rest is its body; the caller is a signed-in owner with a device in
// the server's encrypted group. Every answer must be a reply, never a crash,
// and never a 500.
#include "body.h"
#include "secrets.h"
#include "service.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace velmarth::devserver;

const char* const kUser = "user0000000000000000000a";
const char* const kDevice = "device000000000000000000a";
const char* const kServer = "server000000000000000000a";
const char* const kChannel = "channel00000000000000000a";
const char* const kCategory = "category0000000000000000a";
const std::string kToken = "fuzz-token";

struct Route {
    const char* method;
    std::string path;
};

const Route kRoutes[] = {
    {"POST", "/api/servers"},
    {"POST", std::string("/api/servers/") + kServer + "/members/" + kUser + "/role"},
    {"POST", std::string("/api/servers/") + kServer + "/channels"},
    {"PATCH", std::string("/api/servers/") + kServer + "/channels/" + kChannel},
    {"POST", std::string("/api/servers/") + kServer + "/categories"},
    {"PATCH", std::string("/api/servers/") + kServer + "/categories/" + kCategory},
    {"POST", "/api/dms"},
    {"POST", std::string("/api/servers/") + kServer + "/invites"},
    {"POST", "/api/invites/preview"},
    {"POST", "/api/invites/accept"},
    {"POST", std::string("/api/servers/") + kServer + "/reports"},
    {"POST", "/api/suggestions"},
    {"POST", "/api/devices"},
    {"POST", "/api/device/key-packages"},
    {"PUT", std::string("/api/servers/") + kServer + "/mls/group-info"},
    {"POST", std::string("/api/servers/") + kServer + "/mls/self-join"},
    {"POST", std::string("/api/servers/") + kServer + "/mls/messages"},
    {"POST", std::string("/api/servers/") + kServer + "/mls/claim"},
    {"POST", std::string("/api/servers/") + kServer + "/mls/commits"},
    {"POST", std::string("/api/servers/") + kServer + "/images/check"},
    {"POST", std::string("/api/servers/") + kServer + "/music"},
    {"POST", std::string("/api/servers/") + kServer + "/presence"},
};
constexpr size_t kRouteCount = sizeof kRoutes / sizeof kRoutes[0];

State seed()
{
    State s;
    UserRec u;
    u.id = kUser;
    u.username = "owner";
    u.isAdmin = true;
    s.users.push_back(u);
    s.sessions[tokenDigest(kToken)] = kUser;
    s.devices[kDevice] = DeviceRec{kDevice, kUser, "pc", {base64Encode("kp")}};
    ServerRec server;
    server.id = kServer;
    server.name = "Fuzz";
    server.ownerId = kUser;
    server.encrypted = true;
    server.mlsInit = true;
    server.members.push_back(MemberRec{kUser, "owner", "active", "2024-01-01T00:00:00.000Z"});
    server.categories.push_back(CategoryRec{kCategory, "cat", 0});
    server.channels.push_back(ChannelRec{kChannel, "", "general", "text", 0, std::nullopt, false});
    server.groupDevices.insert(kDevice);
    s.servers.push_back(server);
    return s;
}

// The readers of the sign-in routes, which run on workers when reached
// through the service.
void readSignIn(const std::string& bytes)
{
    try {
        Body b = Body::parse(bytes);
        (void)b.text("username");
        (void)b.text("password");
        (void)b.optText("invite");
        (void)b.boolean("accept_terms");
        (void)b.optInteger("max_uses");
        (void)b.optTexts("device_ids");
        (void)b.bytes("data");
    } catch (const HttpError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Options options = [] {
        Options o;
        o.passwordIterations = 1;
        return o;
    }();
    static const State initial = seed();
    if (size == 0) return 0;
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    readSignIn(body);

    // A fresh service (its database in memory) holding the seed each time:
    // the log of one input must not clash with the next one's.
    Service service(options, systemNow, nullptr);
    service.state() = initial;
    service.store().commit(service.state());
    const Route& route = kRoutes[data[0] % kRouteCount];
    HttpRequest req;
    req.method = route.method;
    req.path = route.path;
    req.target = route.path;
    req.headers["authorization"] = "Bearer " + kToken;
    req.headers["x-device-id"] = kDevice;
    req.headers["content-type"] = "application/json";
    req.body = std::move(body);
    HttpResponse r = service.handle(req);
    if (r.status < 200 || r.status >= 500) std::abort();
    return 0;
}
