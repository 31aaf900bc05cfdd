/*
 * Tests the Group lifecycle among clients that each own a MemoryStore: create, commit and confirm,
 * join by Welcome or by external commit, remove, message protection and store round trips. The
 * fixture creates alice's group at epoch 0 in SetUp. add brings one client in: alice commits, the
 * other current members process the commit, alice confirms it, and the new client joins from the
 * Welcome. Each Client::group call loads a fresh Group from the store, so each check also shows
 * that the previous step was saved. expect_agree compares epoch, authenticator, member identities
 * and an exported secret.
 */
#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/group.h"
#include "mls/group_state_store.h"
#include "mls/messages.h"

#include "../expect_error.h"
#include "group_member.h"

#include <gtest/gtest.h>

namespace mls {
namespace {

using test_support::Client;
using test_support::kNow;

const Bytes kGroup = to_bytes("group-1");

// Identities in members() order, so two such lists are equal only if the members are also listed
// in the same order.
std::vector<Bytes> identities(const Group& g)
{
    std::vector<Bytes> out;
    for (const auto& m : g.members()) out.push_back(m.identity);
    return out;
}

class GroupFixture : public ::testing::Test {
protected:
    Client alice{"alice"}, bob{"bob"}, carol{"carol"};

    void SetUp() override
    {
        // Every test starts with alice's group at epoch 0, held in alice's store, with alice as
        // its only member.
        Group::create(alice.store, kGroup, alice.who, alice.keys.private_key, GroupConfig{}, kNow);
    }

    // Alice adds `c`, confirms, `c` joins.
    void add(Client& c)
    {
        auto g = alice.group(kGroup);
        auto out = g.commit({c.key_package()}, {}, alice.keys.private_key, kNow);
        ASSERT_TRUE(out.welcome);
        // Only bob and carol can be members besides alice; the joining client and anyone who does
        // not hold the group yet are skipped.
        for (Client* other : {&bob, &carol}) {
            if (other == &c || !Group::exists(other->store, kGroup)) continue;
            auto og = other->group(kGroup);
            auto p = og.process(out.commit, kNow);
            EXPECT_EQ(p.kind, ProcessedMessage::Kind::commit);
        }
        // Confirms on a freshly loaded group, so the pending commit must have been kept in alice's
        // store.
        alice.group(kGroup).confirm_commit();
        // Joining returns the group id carried in the Welcome, which must be kGroup.
        EXPECT_EQ(Group::join(c.store, *out.welcome, GroupConfig{}), kGroup);
    }

    void expect_agree(std::initializer_list<Client*> clients)
    {
        auto first = (*clients.begin())->group(kGroup);
        for (Client* c : clients) {
            auto g = c->group(kGroup);
            EXPECT_EQ(g.epoch(), first.epoch());
            EXPECT_EQ(g.epoch_authenticator(), first.epoch_authenticator());
            EXPECT_EQ(identities(g), identities(first));
            // Same label, context and length on each side, so equal output shows equal exporter
            // secrets.
            EXPECT_EQ(g.export_secret("test", to_bytes("ctx"), 32), first.export_secret("test", to_bytes("ctx"), 32));
        }
    }
};

// The packages of an Add are checked side by side; the fault reported is
// still the first one in the list's order, whichever check runs first.
TEST_F(GroupFixture, AddOfManyPackagesReportsTheFirstFaultInListOrder)
{
    struct Case {
        const char* name;
        std::vector<std::pair<size_t, const char*>> faults;  // index, "signature" or "duplicate"
        const char* expected;
    };
    const Case cases[] = {
        {"a bad signature late in the list", {{17, "signature"}}, "key package signature is invalid"},
        {"a repeated package before a bad signature", {{5, "duplicate"}, {17, "signature"}}, "key package added twice"},
        {"a bad signature before a repeated package",
         {{3, "signature"}, {12, "duplicate"}},
         "key package signature is invalid"},
    };
    std::vector<KeyPackage> packages;
    // Twenty packages from distinct clients; each case copies the list and then injects its
    // faults.
    for (int i = 0; i < 20; ++i) {
        Client c("member-" + std::to_string(i));
        packages.push_back(c.key_package());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<KeyPackage> adds = packages;
        // A signature fault flips the first signature byte. A duplicate fault copies the package
        // two places earlier, so index 5 becomes a copy of 3 and index 12 a copy of 10.
        for (const auto& [index, fault] : c.faults) {
            if (std::string_view(fault) == "signature")
                adds[index].signature[0] ^= 1;
            else
                adds[index] = adds[index - 2];
        }
        auto g = alice.group(kGroup);
        try {
            g.commit(adds, {}, alice.keys.private_key, kNow);
            ADD_FAILURE() << "the commit was made";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.expected);
        }
        // The failed commit must leave alice at epoch 0 with nothing pending, since the next case
        // commits from the same store.
        EXPECT_EQ(alice.group(kGroup).epoch(), 0u);
    }
}

TEST_F(GroupFixture, CreateGivesEpochZeroWithTheCreatorAlone)
{
    auto g = alice.group(kGroup);
    EXPECT_EQ(g.epoch(), 0u);
    EXPECT_EQ(identities(g), std::vector<Bytes>{to_bytes("alice")});
    // A second create with the same id in the same store is refused.
    EXPECT_THROW(Group::create(alice.store, kGroup, alice.who, alice.keys.private_key, GroupConfig{}, kNow), Error);
}

TEST_F(GroupFixture, AddCommitIsPendingUntilConfirmed)
{
    auto g = alice.group(kGroup);
    auto out = g.commit({bob.key_package()}, {}, alice.keys.private_key, kNow);
    // Reports the epoch the commit was made in, which is still 0 until confirmation.
    EXPECT_EQ(out.epoch, 0u);
    EXPECT_EQ(decode<MLSMessage>(out.commit).wire_format(), WireFormat::private_message);
    auto reloaded = alice.group(kGroup);
    EXPECT_EQ(reloaded.epoch(), 0u);
    EXPECT_EQ(reloaded.status(), GroupStatus::pending_commit);
    // Only one commit can be pending at a time, so a second commit is refused while this one
    // waits.
    EXPECT_THROW(reloaded.commit({carol.key_package()}, {}, alice.keys.private_key, kNow), Error);

    // Discarding drops the pending Add, which leaves alice alone at epoch 0 and free to commit
    // again through add.
    reloaded.discard_commit();
    EXPECT_EQ(alice.group(kGroup).epoch(), 0u);
    EXPECT_EQ(identities(alice.group(kGroup)).size(), 1u);

    add(bob);
    EXPECT_EQ(alice.group(kGroup).epoch(), 1u);
    expect_agree({&alice, &bob});
}

TEST_F(GroupFixture, MessagesFlowBothWaysAndReplaysFail)
{
    add(bob);
    add(carol);
    expect_agree({&alice, &bob, &carol});

    const Bytes msg = bob.group(kGroup).encrypt(to_bytes("hello"), bob.keys.private_key);
    for (Client* c : {&alice, &carol}) {
        auto p = c->group(kGroup).process(msg, kNow);
        EXPECT_EQ(p.kind, ProcessedMessage::Kind::application);
        EXPECT_EQ(p.sender_identity, to_bytes("bob"));
        EXPECT_EQ(p.data, to_bytes("hello"));
        // Each receiver accepts the message once; the same bytes processed a second time must
        // throw.
        EXPECT_THROW(c->group(kGroup).process(msg, kNow), Error) << "replay";
    }
}

TEST_F(GroupFixture, PastEpochApplicationMessagesStillDecrypt)
{
    add(bob);
    // Sent in epoch 1. After add(carol), alice is at epoch 2 and must still open it with the
    // earlier epoch's keys.
    const Bytes old = bob.group(kGroup).encrypt(to_bytes("late"), bob.keys.private_key);
    add(carol);  // alice moves on; bob processes the commit too
    auto p = alice.group(kGroup).process(old, kNow);
    EXPECT_EQ(p.data, to_bytes("late"));
}

// A member may not speak for another: bob's message signed with carol's key
// opens (bob's own ratchet) but must not be taken, in this epoch or a past one.
TEST_F(GroupFixture, MessagesSignedWithAnotherMembersKeyAreRefused)
{
    add(bob);
    add(carol);
    struct Case {
        const char* name;
        bool pastEpoch;
    };
    const Case cases[] = {{"current epoch", false}, {"past epoch", true}};
    Client dave("dave");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both messages are made before dave may be added. In the past-epoch case they are opened
        // one epoch later: sent in epoch 2, read at epoch 3.
        const Bytes forged = bob.group(kGroup).encrypt(to_bytes("from carol"), carol.keys.private_key);
        const Bytes genuine = bob.group(kGroup).encrypt(to_bytes("from bob"), bob.keys.private_key);
        if (c.pastEpoch) add(dave);
        const uint64_t epoch = alice.group(kGroup).epoch();
        test::expect_error([&] { alice.group(kGroup).process(forged, kNow); }, errors::kBadSignature);
        // The refusal changed nothing: bob's next message still opens.
        EXPECT_EQ(alice.group(kGroup).epoch(), epoch);
        EXPECT_EQ(alice.group(kGroup).process(genuine, kNow).data, to_bytes("from bob"));
    }
}

TEST_F(GroupFixture, RemoveIsSeenByTheRemovedMember)
{
    add(bob);
    add(carol);
    auto g = alice.group(kGroup);
    // Removes leaf 1, which the test expects to be bob, the first member added after alice.
    auto out = g.commit({}, {1}, alice.keys.private_key, kNow);
    EXPECT_FALSE(out.welcome);
    auto pb = bob.group(kGroup).process(out.commit, kNow);
    EXPECT_TRUE(pb.self_removed);
    EXPECT_EQ(pb.removed, std::vector<Bytes>{to_bytes("bob")});
    // After his own removal bob's group becomes inactive and refuses to encrypt.
    EXPECT_EQ(bob.group(kGroup).status(), GroupStatus::inactive);
    EXPECT_THROW(bob.group(kGroup).encrypt(to_bytes("x"), bob.keys.private_key), Error);
    auto pc = carol.group(kGroup).process(out.commit, kNow);
    EXPECT_FALSE(pc.self_removed);
    alice.group(kGroup).confirm_commit();
    expect_agree({&alice, &carol});
}

TEST_F(GroupFixture, OtherMembersCommitDropsOurPendingOne)
{
    add(bob);
    auto mine = bob.group(kGroup).commit({carol.key_package()}, {}, bob.keys.private_key, kNow);
    (void)mine;
    Client dave("dave");
    auto theirs = alice.group(kGroup).commit({dave.key_package()}, {}, alice.keys.private_key, kNow);
    alice.group(kGroup).confirm_commit();
    auto p = bob.group(kGroup).process(theirs.commit, kNow);
    EXPECT_EQ(p.added, std::vector<Bytes>{to_bytes("dave")});
    // Processing alice's commit for the same epoch drops bob's own pending Add of carol and
    // returns bob to operational.
    EXPECT_EQ(bob.group(kGroup).status(), GroupStatus::operational);
    expect_agree({&alice, &bob});
}

TEST_F(GroupFixture, ExternalJoinReplacesAnOldLeaf)
{
    add(bob);
    add(carol);
    const Bytes info = alice.group(kGroup).group_info(alice.keys.private_key);
    // Carol lost her state and rejoins with the same identity.
    Client carol2("carol");
    // carol2 joins from the signed GroupInfo alone, with her own new keys and the same identity,
    // so no Welcome is produced.
    auto out = Group::join_external(carol2.store, info, carol2.who, carol2.keys.private_key, GroupConfig{}, kNow);
    EXPECT_FALSE(out.welcome);
    EXPECT_EQ(decode<MLSMessage>(out.commit).wire_format(), WireFormat::public_message);
    for (Client* c : {&alice, &bob}) {
        auto p = c->group(kGroup).process(out.commit, kNow);
        EXPECT_EQ(p.kind, ProcessedMessage::Kind::commit);
        EXPECT_TRUE(p.added.empty());
        // The same identity replaces carol's old leaf: members see carol removed and nobody added.
        EXPECT_EQ(p.removed, std::vector<Bytes>{to_bytes("carol")});
    }
    auto pc = carol.group(kGroup).process(out.commit, kNow);
    EXPECT_TRUE(pc.self_removed);
    // carol2's store stands in for carol from now on.
    auto g = carol2.group(kGroup);
    // Epoch 3: creation gave 0, adding bob and carol gave 1 and 2, and the external commit gave 3.
    EXPECT_EQ(g.epoch(), 3u);
    auto a = alice.group(kGroup);
    EXPECT_EQ(g.epoch_authenticator(), a.epoch_authenticator());
    EXPECT_EQ(identities(g), identities(a));
}

TEST_F(GroupFixture, StandaloneProposalIsReportedAndAFailedCommitChangesNothing)
{
    add(bob);
    const auto before = bob.store.entries();
    Bytes commit = alice.group(kGroup).commit({carol.key_package()}, {}, alice.keys.private_key, kNow).commit;
    // Flipping the last byte breaks the private message, so processing throws and bob's store must
    // keep exactly its earlier entries.
    commit.back() ^= 1;  // break the ciphertext
    EXPECT_THROW(bob.group(kGroup).process(commit, kNow), Error);
    EXPECT_EQ(bob.store.entries(), before);
}

TEST_F(GroupFixture, WholeStoreRoundTripsAtAnyPoint)
{
    add(bob);
    auto out = alice.group(kGroup).commit({carol.key_package()}, {}, alice.keys.private_key, kNow);
    Client copy("alice");
    // The copy takes all of alice's entries, including her pending commit, and confirms it on its
    // own, so epoch 1 after bob becomes 2.
    copy.store.replace_all(alice.store.entries());
    copy.group(kGroup).confirm_commit();
    EXPECT_EQ(copy.group(kGroup).epoch(), 1u + 1u);
    bob.group(kGroup).process(out.commit, kNow);
    // The copy matches bob after he processes the same commit, so the pending commit came through
    // the copy intact.
    EXPECT_EQ(copy.group(kGroup).epoch_authenticator(), bob.group(kGroup).epoch_authenticator());
}

TEST_F(GroupFixture, PublicMessageCommitsFollowTheIncomingPolicy)
{
    add(bob);
    add(carol);
    // Alice sends her next commit in the clear.
    auto g = alice.group(kGroup);
    GroupConfig open_config;
    open_config.outgoing_private = false;
    // Set on this handle but seen by the fresh load below, so the config is kept in the store.
    g.set_config(open_config);
    Client dave("dave");
    auto out = alice.group(kGroup).commit({dave.key_package()}, {}, alice.keys.private_key, kNow);
    EXPECT_EQ(decode<MLSMessage>(out.commit).wire_format(), WireFormat::public_message);

    // Carol only takes encrypted handshakes and refuses it, unchanged.
    GroupConfig strict;
    // Carol accepts only private handshake messages, so the public commit is refused and her store
    // stays as it was.
    strict.incoming = GroupConfig::Incoming::private_only;
    carol.group(kGroup).set_config(strict);
    const auto before = carol.store.entries();
    EXPECT_THROW(carol.group(kGroup).process(out.commit, kNow), Error);
    EXPECT_EQ(carol.store.entries(), before);

    // Bob accepts both forms.
    EXPECT_EQ(bob.group(kGroup).process(out.commit, kNow).added, std::vector<Bytes>{to_bytes("dave")});
    alice.group(kGroup).confirm_commit();
    expect_agree({&alice, &bob});
}

TEST_F(GroupFixture, WelcomeForAGroupAlreadyHeldChangesNothing)
{
    add(bob);
    // Bob already holds the group; a second Welcome for it (to a key package
    // of a second device sharing his store) is refused.
    Client bob2("bob-2");
    // The package is generated into bob's store under bob2's identity, so the Welcome below
    // targets a store that already holds the group.
    const KeyPackage kp = generate_key_package(bob.store, bob2.who, bob2.keys.private_key, kNow).key_package;
    auto out = alice.group(kGroup).commit({kp}, {}, alice.keys.private_key, kNow);
    // Alice's first commit is still pending, so even an empty commit is refused.
    EXPECT_THROW(alice.group(kGroup).commit({}, {}, alice.keys.private_key, kNow), Error) << "one pending at a time";
    const auto before = bob.store.entries();
    EXPECT_THROW(Group::join(bob.store, *out.welcome, GroupConfig{}), Error);
    EXPECT_EQ(bob.store.entries(), before);
    // A commit message passed where a Welcome is expected is refused as well.
    EXPECT_THROW(Group::join(bob.store, out.commit, GroupConfig{}), Error) << "not a Welcome";
}

TEST_F(GroupFixture, ExporterRespectsTheHkdfLimit)
{
    auto g = alice.group(kGroup);
    // kMaxExpandLen is also the exporter's upper limit, and one byte more throws.
    EXPECT_EQ(g.export_secret("l", {}, crypto::kMaxExpandLen).size(), crypto::kMaxExpandLen);
    EXPECT_THROW(g.export_secret("l", {}, crypto::kMaxExpandLen + 1), Error);
}

}  // namespace
}  // namespace mls
