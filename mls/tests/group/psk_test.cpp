// Pre-shared keys between members of this engine: external PSKs handed in
// by the user, and resumption PSKs of the group's own past epochs.
#include "mls/group.h"
#include "mls/group_state_store.h"

#include "group_member.h"

#include "../expect_error.h"

#include <gtest/gtest.h>

namespace mls {
namespace {

using test_support::Client;
using test_support::kNow;

// Every test in this file uses this one group id, and kPskId is the single external PSK id they
// all share.
const Bytes kGroup = to_bytes("psk-group");
const Bytes kPskId = to_bytes("team-psk");

// gtest builds a new fixture for each test, so each test gets fresh clients and its own random
// 32-byte `psk`. Bob is never put in the group by `start`; only some tests add him.
class Psks : public ::testing::Test {
protected:
    Client alice{"alice"}, bob{"bob"}, carol{"carol"};
    const Bytes psk = crypto::random_bytes(32);

    // Alice and Carol in one group, both keeping `kept` resumption PSKs.
    void start(uint32_t kept)
    {
        // Alice's group and Carol's join both get the same `config`, so both keep the same number
        // of past-epoch resumption PSKs.
        GroupConfig config;
        config.resumption_psks = kept;
        // The group starts at epoch 0, and the Add of Carol below moves it to epoch 1.
        Group::create(alice.store, kGroup, alice.who, alice.keys.private_key, config, kNow);
        auto out = alice.group(kGroup).commit({carol.key_package()}, {}, alice.keys.private_key, kNow);
        alice.group(kGroup).confirm_commit();
        // Alice confirms before Carol joins, so both sides end up at the same epoch.
        Group::join(carol.store, *out.welcome, config);
    }

    // A commit of Alice that Carol takes in.
    void advance(const std::vector<PreSharedKeyID>& psks = {})
    {
        // Carol processes the commit before Alice confirms it, and then both must report the same
        // epoch authenticator, which shows they agree on the new epoch.
        auto out = alice.group(kGroup).commit({}, {}, alice.keys.private_key, kNow, psks);
        carol.group(kGroup).process(out.commit, kNow);
        alice.group(kGroup).confirm_commit();
        EXPECT_EQ(carol.group(kGroup).epoch_authenticator(), alice.group(kGroup).epoch_authenticator());
    }

    bool keeps_record(Client& c) const
    {
        // Looks for the group's resumption-PSK record in the client's store. The tests expect no
        // such record when zero past epochs are kept.
        return c.store.get(state::group_key(kGroup, state::GroupRecord::resumption_psks)).has_value();
    }
};

TEST_F(Psks, ExternalPskReachesMembersAndJoiner)
{
    start(0);
    // Bob stores the PSK too, even though he is not yet a member, because he needs it to open the
    // Welcome that references it.
    for (Client* c : {&alice, &bob, &carol}) store_external_psk(c->store, kPskId, psk);
    auto out =
        alice.group(kGroup).commit({bob.key_package()}, {}, alice.keys.private_key, kNow, {external_psk_id(kPskId)});
    carol.group(kGroup).process(out.commit, kNow);
    alice.group(kGroup).confirm_commit();
    // Bob joins with a default config; only the stored external PSK matters for this join.
    ASSERT_EQ(Group::join(bob.store, *out.welcome, GroupConfig{}), kGroup);
    for (Client* c : {&bob, &carol})
        EXPECT_EQ(c->group(kGroup).epoch_authenticator(), alice.group(kGroup).epoch_authenticator());
}

// Whoever lacks the PSK refuses, and its state stays as it was.
TEST_F(Psks, MissingExternalPskIsRefusedWithTheStoreUnchanged)
{
    start(0);
    // Only Alice holds the PSK, so Carol and the joiner Bob must both refuse.
    store_external_psk(alice.store, kPskId, psk);
    const KeyPackage kp = bob.key_package();

    // When Carol's own commit names a PSK she does not have, the commit fails and her group stays
    // operational.
    test::expect_error(
        [&] { carol.group(kGroup).commit({}, {}, carol.keys.private_key, kNow, {external_psk_id(kPskId)}); },
        errors::kPskUnknown);
    EXPECT_EQ(carol.group(kGroup).status(), GroupStatus::operational);

    auto out = alice.group(kGroup).commit({kp}, {}, alice.keys.private_key, kNow, {external_psk_id(kPskId)});
    for (Client* c : {&carol, &bob}) {
        // Takes a snapshot of the whole store so we can show that the failed process or join wrote
        // nothing.
        const auto before = c->store.entries();
        if (c == &carol)
            test::expect_error([&] { carol.group(kGroup).process(out.commit, kNow); }, errors::kPskUnknown);
        else
            test::expect_error([&] { Group::join(bob.store, *out.welcome, GroupConfig{}); }, errors::kPskUnknown);
        EXPECT_EQ(c->store.entries(), before);
    }

    // Handed the PSK, both go on.
    store_external_psk(carol.store, kPskId, psk);
    store_external_psk(bob.store, kPskId, psk);
    carol.group(kGroup).process(out.commit, kNow);
    alice.group(kGroup).confirm_commit();
    ASSERT_EQ(Group::join(bob.store, *out.welcome, GroupConfig{}), kGroup);
    // Bob and Carol check against each other, which shows the joiner and the existing member agree
    // on the epoch that mixed in the PSK.
    EXPECT_EQ(bob.group(kGroup).epoch_authenticator(), carol.group(kGroup).epoch_authenticator());
}

TEST_F(Psks, ErasedExternalPskIsGone)
{
    start(0);
    store_external_psk(alice.store, kPskId, psk);
    // `find_external_psk` returns the stored bytes, and after `erase_external_psk` it returns
    // nullopt.
    EXPECT_EQ(find_external_psk(alice.store, kPskId), psk);
    erase_external_psk(alice.store, kPskId);
    EXPECT_EQ(find_external_psk(alice.store, kPskId), std::nullopt);
}

// With two past epochs kept, epochs current-2 .. current resume; older ones
// and future ones are unknown.
TEST_F(Psks, ResumptionPsksOfKeptEpochs)
{
    // The create is epoch 0 and the Add of Carol makes epoch 1. Three advances then reach epoch 4,
    // and the assert below checks this.
    start(2);
    for (int i = 0; i < 3; ++i) advance();
    const uint64_t now_epoch = alice.group(kGroup).epoch();
    ASSERT_EQ(now_epoch, 4u);
    struct Case {
        uint64_t epoch;
        bool available;
    };
    // With 2 epochs kept at epoch 4, epochs 3 and 2 are past epochs still held and 4 is the
    // current one. Epochs 1 and 0 have been dropped, and epoch 5 does not exist yet.
    const Case cases[] = {{4, true}, {3, true}, {2, true}, {1, false}, {0, false}, {5, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("epoch " + std::to_string(c.epoch));
        const auto psks = std::vector{resumption_psk_id(kGroup, c.epoch)};
        if (c.available) {
            alice.group(kGroup).commit({}, {}, alice.keys.private_key, kNow, psks);
            // A commit that works is discarded, so the group stays at epoch 4 for the next case.
            alice.group(kGroup).discard_commit();
        } else {
            test::expect_error([&] { alice.group(kGroup).commit({}, {}, alice.keys.private_key, kNow, psks); },
                               errors::kPskUnknown);
        }
    }
    // Carol keeps the same epochs and follows such a commit.
    advance({resumption_psk_id(kGroup, 2)});
}

TEST_F(Psks, NoResumptionPsksKeptByDefault)
{
    start(0);
    advance();
    advance();
    // With zero epochs kept, no resumption record is ever written, on either side.
    EXPECT_FALSE(keeps_record(alice));
    EXPECT_FALSE(keeps_record(carol));
    // Epoch 2 is a past epoch here, so it is unknown when nothing is kept.
    test::expect_error(
        [&] { alice.group(kGroup).commit({}, {}, alice.keys.private_key, kNow, {resumption_psk_id(kGroup, 2)}); },
        errors::kPskUnknown);
    advance({resumption_psk_id(kGroup, alice.group(kGroup).epoch())});  // the current epoch always resumes
}

TEST_F(Psks, LoweringTheLimitDropsOlderResumptionPsks)
{
    start(3);
    // This reaches epoch 4 the same way as in ResumptionPsksOfKeptEpochs, but with 3 kept.
    for (int i = 0; i < 3; ++i) advance();  // epoch 4; 1..3 kept
    auto g = alice.group(kGroup);
    GroupConfig config = g.config();
    config.resumption_psks = 1;
    // Lowering the limit to 1 keeps only epoch 3. Epoch 2 is then refused, and epoch 3 still
    // works.
    g.set_config(config);
    test::expect_error(
        [&] { alice.group(kGroup).commit({}, {}, alice.keys.private_key, kNow, {resumption_psk_id(kGroup, 2)}); },
        errors::kPskUnknown);
    alice.group(kGroup).commit({}, {}, alice.keys.private_key, kNow, {resumption_psk_id(kGroup, 3)});
    alice.group(kGroup).discard_commit();

    // At zero kept, the record is removed completely, not just left empty.
    config.resumption_psks = 0;
    alice.group(kGroup).set_config(config);
    EXPECT_FALSE(keeps_record(alice));
}

}  // namespace
}  // namespace mls
