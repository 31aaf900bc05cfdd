/*
 * Checks that roleOf accepts only the exact lowercase names owner, admin and member, that
 * mayManage is true only for owner and admin, and that roleName gives back the exact name a role
 * was read from.
 */
#include "roles.h"

#include <gtest/gtest.h>

namespace velmarth {
namespace {

TEST(Roles, NamesReadExactlyAndManagingIsForOwnersAndAdmins)
{
    struct Case {
        const char* name;
        std::optional<Role> role;
        bool manages;
    };
    const Case cases[] = {
        {"owner", Role::owner, true},
        {"admin", Role::admin, true},
        {"member", Role::member, false},
        // The service's names only: anything else is no role and manages nothing.
        {"Admin", std::nullopt, false},
        {"admin ", std::nullopt, false},
        {"moderator", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const Case& c : cases) {
        const QString name = QString::fromLatin1(c.name);
        EXPECT_EQ(roleOf(name), c.role) << c.name;
        EXPECT_EQ(mayManage(name), c.manages) << c.name;
        // Only known roles are named back; unknown names have nothing to round-trip.
        if (c.role) {
            EXPECT_EQ(roleName(*c.role), name);
        }
    }
}

}  // namespace
}  // namespace velmarth
