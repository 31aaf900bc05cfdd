// Accounts and sessions: register, login, logout, me.
#include "hub.h"
#include "service.h"

#include <memory>

namespace velmarth::devserver {

namespace {

void checkUsername(const std::string& name)
{
    if (name.size() < 3 || name.size() > 32) badRequest("User names have 3 to 32 characters");
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
                  || c == '.';
        if (!ok) badRequest("User names may use letters, digits, \".\", \"_\" and \"-\"");
    }
}

void checkPassword(const std::string& password)
{
    // Both limits count bytes, not characters.
    if (password.size() < 8) badRequest("Passwords need at least 8 characters");
    if (password.size() > 256) badRequest("That password is too long");
}

Json newSession(Service& s, const UserRec& user)
{
    // The session map keys on the token's digest; the plain token leaves only in this reply.
    std::string token = newToken();
    s.state().sessions[tokenDigest(token)] = user.id;
    s.changed();
    return Json{{"token", token}};
}

// A password that is wiped when the last holder lets go of it.
std::shared_ptr<std::string> secret(std::string text)
{
    // The deleter wipes the heap copy before freeing it, and the by-value argument is wiped as
    // well; the hashing lambdas share this pointer, so the wipe happens when the last of them is
    // destroyed.
    auto out = std::shared_ptr<std::string>(new std::string(text), [](std::string* p) {
        wipe(*p);
        delete p;
    });
    wipe(text);
    return out;
}

}  // namespace

void addAuthRoutes(Router& r, Service& s)
{
    r.add("POST", "/api/auth/register", [&s](Call& c) {
        Body b = c.body();
        std::string username = b.text("username");
        auto password = secret(b.text("password"));
        std::string invite = b.text("invite");
        bool accepted = b.boolean("accept_terms");
        // All cheap checks, down to the name clash, run before the costly hash is started.
        if (!accepted) badRequest("You need to accept the terms of use");
        checkUsername(username);
        checkPassword(*password);
        s.validInvite(invite);
        if (s.state().userByName(username)) conflict("That user name is taken");

        // Shared so that the hashing step can fill it and the continuation can read it afterwards.
        auto hash = std::make_shared<PasswordHash>();
        int iterations = s.options().passwordIterations;
        // afterHashing hands the first lambda's bool to the second; here the work always returns
        // true and the continuation ignores it.
        return s.afterHashing(
            [password, hash, iterations] {
                *hash = hashPassword(*password, iterations);
                return true;
            },
            [&s, username, invite, hash](bool) {
                // The state may have moved on while the password was hashed.
                InviteRec& inv = s.validInvite(invite);
                if (s.state().userByName(username)) conflict("That user name is taken");
                UserRec user;
                user.id = newId();
                user.username = username;
                user.password = *hash;
                user.isAdmin = s.state().users.empty();  // the first account runs the service
                user.createdAt = s.nowIso();
                s.state().users.push_back(user);

                ServerRec& server = s.serverOf(inv.serverId);
                inv.uses += 1;
                // The first user to join a server with no owner takes ownership; everyone after
                // joins as a member.
                bool founder = server.ownerId.empty();
                if (founder) server.ownerId = user.id;
                s.join(server, user.id, founder ? "owner" : "member");
                // users.back() is the record pushed just above.
                return HttpResponse::json(newSession(s, s.state().users.back()));
            });
    });

    r.add("POST", "/api/auth/login", [&s](Call& c) {
        Body b = c.body();
        std::string username = b.text("username");
        auto password = secret(b.text("password"));
        std::string address = c.request.remoteAddress;
        // Checked before the lookup and the hash, so a blocked address gets its 429 without paying
        // for a hash.
        if (!s.signInAllowed(address)) throw HttpError(429, "Too many failed sign-ins; try again later");
        UserRec* user = s.state().userByName(username);
        // An unknown name costs as much as a wrong password: the time of
        // the answer must not tell which names exist.
        PasswordHash stored = user ? user->password : s.unknownUserHash();
        // Only the id crosses into the continuation, and the user is looked up again there,
        // because a pointer into the users vector can be invalidated if the vector grows while the
        // password is hashed.
        std::string userId = user ? user->id : std::string();
        // Paired with signInEnded in the continuation, which reports whether this attempt failed.
        s.signInStarted(address);
        return s.afterHashing([password, stored] { return verifyPassword(*password, stored); },
                              [&s, userId, address](bool matches) {
                                  UserRec* user = userId.empty() ? nullptr : s.state().user(userId);
                                  // An unknown name leaves userId empty, so user is null and the
                                  // attempt counts as failed even though it was checked against
                                  // the unknown-user hash.
                                  s.signInEnded(address, !matches || !user);
                                  // Same answer for an unknown name and a wrong password.
                                  if (!matches || !user) unauthorized("Wrong user name or password");
                                  return HttpResponse::json(newSession(s, *user));
                              });
    });

    r.add("POST", "/api/auth/logout", [&s](Call& c) {
        auto caller = s.auth(c);
        // Only this session's digest is removed; the user's other sessions stay valid.
        s.state().sessions.erase(caller.tokenDigest);
        s.changed();
        // Closing the hub's sockets for this session waits for the afterSave callback; the hub
        // handle and digest are captured by value since the callback can outlive this handler.
        if (auto hub = s.hub()) s.afterSave([hub = *hub, digest = caller.tokenDigest] { hub->closeSession(digest); });
        return HttpResponse::empty();
    });

    r.add("GET", "/api/me", [&s](Call& c) { return HttpResponse::json(s.userJson(*s.auth(c).user)); });
}

}  // namespace velmarth::devserver
