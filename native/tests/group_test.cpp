// Group operations through the bridge: the whole life of a group across
// three devices, then each operation's checks and texts.
#include "device_client.h"

#include "handle_table.h"

#include "mls/group.h"
#include "mls/group_state_store.h"
#include "mls/message_protection.h"
#include "mls/messages.h"
#include "mls/tls.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace wire;

namespace {

const std::string kGroup = "server-7f3a";

std::string text_of(const Bytes& result) { return failure_of(result).text; }

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Parses bridge output as one MLSMessage so checks can read its wire format and fields. Malformed
// bytes surface as whatever the tls reader raises, not as a bridge failure.
mls::MLSMessage decode(const Bytes& b)
{
    return mls::tls::decode_all<mls::MLSMessage>(mls::ByteView(b),
                                                 [](mls::tls::Reader& r) { return mls::MLSMessage::decode(r); });
}

// Serialises a message into Bytes for the bridge. Tampered or re-wrapped messages pass back
// through here before they are sent.
Bytes encode(const mls::MLSMessage& m)
{
    mls::tls::Writer w;
    m.encode(w);
    auto out = w.bytes();
    return Bytes(out.begin(), out.end());
}

// A alone in kGroup with B added and joined, both at epoch 1.
struct Pair {
    Device a{"user-a/desk"};
    Device b{"user-b/phone"};
    // The order matters. A confirms its add before B joins, so A's epoch 1 matches the epoch the
    // Welcome brings B into. Without the confirm, A would still be at epoch 0 and B's messages
    // would not open.
    Pair()
    {
        a.create_group(kGroup);
        auto out = a.add(kGroup, b.key_packages(1));
        a.confirm(kGroup);
        b.join(*out.welcome);
    }
};

}  // namespace

TEST(Scenario, ThreeDevicesThroughTheBridge)
{
    Device a("user-a/desk");
    auto b = std::make_unique<Device>("user-b/phone");
    a.create_group(kGroup);
    // A freshly created group starts at epoch 0 with its creator as the only member.
    EXPECT_EQ(a.epoch(kGroup), 0u);

    // A adds B; the commit waits for confirmation while it is posted.
    const CommitOut add = a.add(kGroup, b->key_packages(1));
    ASSERT_TRUE(add.welcome);
    // CommitOut.epoch is the epoch the commit was built in, here 0, not the epoch it leads to. A
    // stays at 0 until confirm merges the pending commit.
    EXPECT_EQ(add.epoch, 0u);
    EXPECT_EQ(a.epoch(kGroup), 0u);
    a.confirm(kGroup);
    EXPECT_EQ(a.epoch(kGroup), 1u);
    // join returns the group id from the Welcome, so the caller learns which group it entered.
    EXPECT_EQ(b->join(*add.welcome), kGroup);
    EXPECT_EQ(b->epoch(kGroup), 1u);
    // Members are listed in tree order: the creator first, then each added member.
    EXPECT_EQ(b->members(kGroup), (std::vector<std::string>{"user-a/desk", "user-b/phone"}));

    // Messages both ways.
    const Processed to_b = b->process(kGroup, a.encrypt(kGroup, "hello B"));
    EXPECT_EQ(to_b.kind, "application");
    EXPECT_EQ(to_b.sender, "user-a/desk");
    EXPECT_EQ(to_b.data, bytes_of("hello B"));
    EXPECT_TRUE(to_b.added.empty());
    EXPECT_FALSE(to_b.selfRemoved);
    // Application messages report epoch 0 in Processed. Only commits fill it with the new epoch,
    // as the external-commit and removal checks further down show.
    EXPECT_EQ(to_b.epoch, 0u);
    const Processed to_a = a.process(kGroup, b->encrypt(kGroup, "hello A"));
    EXPECT_EQ(to_a.sender, "user-b/phone");
    EXPECT_EQ(to_a.data, bytes_of("hello A"));

    // B's state moves to a new handle, which carries on.
    const Bytes state = b->export_state();
    // The import runs through the raw call and new_handle rather than a Device method. Reassigning
    // the unique_ptr destroys the old B, so everything after this uses only the imported state.
    b = std::make_unique<Device>(new_handle(call(kImport, Args().bytes(state))));
    // Exporting right after an import gives back the same bytes, so the state round-trips exactly.
    EXPECT_EQ(b->export_state(), state);
    EXPECT_EQ(b->process(kGroup, a.encrypt(kGroup, "after import")).data, bytes_of("after import"));
    EXPECT_EQ(a.process(kGroup, b->encrypt(kGroup, "still here")).data, bytes_of("still here"));

    // C joins by external commit from A's group info.
    Device c("user-c/laptop");
    // An external join leaves no Welcome. The commit is built in A's epoch 1, and C is already at
    // epoch 2 without a confirm call.
    const CommitOut external = c.join_external(a.group_info(kGroup));
    EXPECT_FALSE(external.welcome);
    EXPECT_EQ(external.epoch, 1u);
    EXPECT_EQ(c.epoch(kGroup), 2u);
    // Each existing member processes the same external commit. A plain external join lists nobody
    // as added or removed, unlike the stale-leaf rejoin further down.
    for (const Device* member : {&a, b.get()}) {
        const Processed p = member->process(kGroup, external.commit);
        EXPECT_EQ(p.kind, "commit");
        EXPECT_EQ(p.sender, "user-c/laptop");
        EXPECT_TRUE(p.added.empty());
        EXPECT_TRUE(p.removed.empty());
        EXPECT_EQ(p.epoch, 2u);
    }
    EXPECT_EQ(c.members(kGroup), a.members(kGroup));
    // B's secret is taken at epoch 2, its last epoch, so it can be compared with the secrets after
    // its removal.
    const Bytes b_last = b->secret(kGroup);

    // A removes B.
    const CommitOut removal = a.remove(kGroup, {"user-b/phone"});
    EXPECT_EQ(removal.epoch, 2u);
    a.confirm(kGroup);
    // C processes the removal only after A has confirmed it. All three parties move from epoch 2
    // to 3.
    EXPECT_EQ(c.process(kGroup, removal.commit).removed, std::vector<std::string>{"user-b/phone"});
    const Processed gone = b->process(kGroup, removal.commit);
    EXPECT_EQ(gone.kind, "commit");
    EXPECT_TRUE(gone.selfRemoved);
    EXPECT_EQ(gone.removed, std::vector<std::string>{"user-b/phone"});
    EXPECT_EQ(gone.epoch, 3u);
    // Once removed, B can no longer encrypt. The engine refuses it with an "MLS error: " text
    // rather than an "invalid input: " text.
    EXPECT_TRUE(starts_with(text_of(b->raw(kEncrypt, Args().text(kGroup).bytes(bytes_of("x")))), "MLS error: "));

    EXPECT_EQ(a.secret(kGroup), c.secret(kGroup));
    // A and C now share the epoch-3 secret, which differs from the last secret B held.
    EXPECT_NE(a.secret(kGroup), b_last);
    EXPECT_EQ(c.process(kGroup, a.encrypt(kGroup, "bye")).data, bytes_of("bye"));
}

TEST(GroupLife, CreateInspectDelete)
{
    Device d("solo/dev");
    EXPECT_FALSE(d.has_group(kGroup));
    d.create_group(kGroup);
    EXPECT_TRUE(d.has_group(kGroup));
    EXPECT_EQ(d.epoch(kGroup), 0u);
    EXPECT_EQ(d.members(kGroup), std::vector<std::string>{"solo/dev"});
    // A second create with the same id fails with a fixed text and leaves the existing group at
    // its epoch.
    EXPECT_EQ(text_of(d.raw(kCreateGroup, Args().text(kGroup))), "invalid input: group already exists");
    EXPECT_EQ(d.epoch(kGroup), 0u);

    const auto info = decode(d.group_info(kGroup));
    ASSERT_NE(info.get<mls::GroupInfo>(), nullptr);
    // The published GroupInfo carries the group's current epoch, 0 here.
    EXPECT_EQ(info.get<mls::GroupInfo>()->group_context.epoch, 0u);

    d.create_group("other");
    // A successful delete returns the single byte 0 and touches only the named group.
    EXPECT_EQ(d.raw(kDeleteGroup, Args().text(kGroup)), Bytes{0});
    EXPECT_FALSE(d.has_group(kGroup));
    EXPECT_TRUE(d.has_group("other"));
    // Creating a deleted id again starts over at epoch 0.
    d.create_group(kGroup);
    EXPECT_EQ(d.epoch(kGroup), 0u);

    // Group ids are bytes: another normalisation is another group.
    d.create_group("caf\xC3\xA9");
    // The two spellings differ as bytes, so the lookup finds no group under the second one.
    EXPECT_FALSE(d.has_group("cafe\xCC\x81"));
}

TEST(GroupLife, AbsentGroupAndEmptyLists)
{
    Device d("absent/dev");
    const std::string unknown = "this device isn't in that group";
    struct Case {
        int32_t id;
        Args args;
        std::string text;
    };
    // The last two cases use the absent group "nope" yet get empty-list texts. Empty lists are
    // therefore rejected before the group is looked up.
    const Case cases[] = {
        {kEpoch, Args().text("nope"), unknown},
        {kMembers, Args().text("nope"), unknown},
        {kGroupInfo, Args().text("nope"), unknown},
        {kDeleteGroup, Args().text("nope"), unknown},
        {kConfirmCommit, Args().text("nope"), unknown},
        {kDiscardCommit, Args().text("nope"), unknown},
        {kEncrypt, Args().text("nope").bytes({1}), unknown},
        {kExportSecret, Args().text("nope").text("l").bytes({}).u32(32), unknown},
        {kProcess, Args().text("nope").bytes({1}), unknown},
        {kAddMembers, Args().text("nope").bytes_list({{1, 2}}), unknown},
        {kRemoveMembers, Args().text("nope").text_list({"x"}), unknown},
        {kAddMembers, Args().text("nope").bytes_list({}), "invalid input: no key packages"},
        {kRemoveMembers, Args().text("nope").text_list({}), "invalid input: no members to remove"},
    };
    for (const auto& c : cases) {
        const Bytes r = d.raw(c.id, c.args);
        // Every failure here carries action 1. Streaming c.id names the failing operation in the
        // test output.
        EXPECT_EQ(failure_of(r).action, 1) << c.id;
        EXPECT_EQ(failure_of(r).text, c.text) << c.id;
    }
    EXPECT_FALSE(d.has_group("nope"));
    // Asking for zero key packages gives an empty list, not a failure.
    EXPECT_TRUE(d.key_packages(0).empty());
}

TEST(GroupLife, PendingCommitConfirmedOrDiscarded)
{
    Pair p;
    Device c("user-c/tab");
    const CommitOut out = p.a.add(kGroup, c.key_packages(1));
    // The add is built in epoch 1 and A stays there until it confirms.
    EXPECT_EQ(out.epoch, 1u);
    EXPECT_EQ(p.a.epoch(kGroup), 1u);
    // A second commit while one is pending is refused by the engine.
    Device d("user-d/tab");
    EXPECT_TRUE(
        starts_with(text_of(p.a.raw(kAddMembers, Args().text(kGroup).bytes_list(d.key_packages(1)))), "MLS error: "));
    // Discarding drops the pending add: the epoch stays 1 and only A and B remain members.
    p.a.discard(kGroup);
    EXPECT_EQ(p.a.epoch(kGroup), 1u);
    EXPECT_EQ(p.a.members(kGroup).size(), 2u);
    // Confirm and discard with nothing pending change nothing.
    p.a.discard(kGroup);
    p.a.confirm(kGroup);
    EXPECT_EQ(p.a.epoch(kGroup), 1u);

    // A fresh package from the same device is accepted after the discard. Confirming moves A to
    // epoch 2 and appends C at the end of the member list.
    const CommitOut again = p.a.add(kGroup, c.key_packages(1));
    p.a.confirm(kGroup);
    EXPECT_EQ(p.a.epoch(kGroup), 2u);
    EXPECT_EQ(p.a.members(kGroup).back(), "user-c/tab");
    // B learns of the new member only by processing the commit, which reports the added identity
    // and epoch 2.
    const Processed seen = p.b.process(kGroup, again.commit);
    EXPECT_EQ(seen.added, std::vector<std::string>{"user-c/tab"});
    EXPECT_EQ(seen.epoch, 2u);
}

TEST(GroupLife, MembershipChecks)
{
    Pair p;
    // A package of a present member is refused before anything is built.
    Device b_again("user-b/phone");
    // The identity in the package is compared with current members, and the whole add fails naming
    // the duplicate identity.
    EXPECT_EQ(text_of(p.a.raw(kAddMembers, Args().text(kGroup).bytes_list(b_again.key_packages(1)))),
              "invalid input: user-b/phone is already in the group");
    // One unknown identity fails the whole removal. The text names that identity and has no
    // "invalid input: " prefix. B is not removed either, as the later epoch check shows.
    EXPECT_EQ(text_of(p.a.raw(kRemoveMembers, Args().text(kGroup).text_list({"user-b/phone", "ghost/1"}))),
              "no member with identity ghost/1");
    // Nothing was left pending by the refusals.
    Device c("user-c/tab");
    // This add would be refused if either earlier call had left a commit pending, so its success
    // shows they left none.
    p.a.add(kGroup, c.key_packages(1));
    p.a.confirm(kGroup);

    // Package checks: trailing byte, MLSMessage wrapper, other ciphersuite.
    Bytes kp = c.key_packages(1)[0];
    Bytes trailing = kp;
    trailing.push_back(0);
    // One trailing byte after the package makes the bytes unparseable, and that is reported as an
    // engine error.
    EXPECT_TRUE(starts_with(text_of(p.a.raw(kAddMembers, Args().text(kGroup).bytes_list({trailing}))), "MLS error: "));
    mls::tls::Reader r{mls::ByteView(kp)};
    auto package = mls::KeyPackage::decode(r);
    mls::MLSMessage wrapped;
    wrapped.message = package;
    // A KeyPackage wrapped in an MLSMessage is not accepted: the add wants bare package bytes.
    EXPECT_TRUE(
        starts_with(text_of(p.a.raw(kAddMembers, Args().text(kGroup).bytes_list({encode(wrapped)}))), "MLS error: "));
    package.cipher_suite = 2;
    mls::tls::Writer w;
    package.encode(w);
    const Bytes other_suite(w.bytes().begin(), w.bytes().end());
    EXPECT_EQ(text_of(p.a.raw(kAddMembers, Args().text(kGroup).bytes_list({other_suite}))),
              "invalid input: key package uses a different ciphersuite");
    // None of the refused adds committed anything, so A is still at epoch 2.
    EXPECT_EQ(p.a.epoch(kGroup), 2u);
}

TEST(GroupLife, JoinChecks)
{
    Pair p;
    Device c("user-c/tab");
    const Bytes info = p.a.group_info(kGroup);
    // Each join form checks the message type. GroupInfo bytes given to join get a fixed text,
    // while unparseable bytes get an engine error.
    EXPECT_EQ(text_of(c.raw(kJoin, Args().bytes(info))), "invalid input: not a Welcome message");
    EXPECT_TRUE(starts_with(text_of(c.raw(kJoin, Args().bytes({1, 2, 3}))), "MLS error: "));

    const auto kps = c.key_packages(1);
    const CommitOut out = p.a.add(kGroup, kps);
    p.a.confirm(kGroup);
    // The Welcome given to join_external is refused as not a GroupInfo.
    EXPECT_EQ(text_of(c.raw(kJoinExternal, Args().bytes(*out.welcome))), "invalid input: not a GroupInfo message");
    // A Welcome for a group already held is refused and leaves it alone.
    c.create_group(kGroup);
    // C already holds a local group with this id, so the Welcome fails and that local group keeps
    // C as its only member.
    EXPECT_TRUE(starts_with(text_of(c.raw(kJoin, Args().bytes(*out.welcome))), "MLS error: "));
    EXPECT_EQ(c.members(kGroup), std::vector<std::string>{"user-c/tab"});

    // Another ciphersuite is refused before the local group is touched.
    auto message = decode(p.a.group_info(kGroup));
    // The GroupInfo is decoded, its suite changed, and it is re-encoded. The refusal comes before
    // C's local group is changed, which still reads epoch 0.
    std::get<mls::GroupInfo>(message.message).group_context.cipher_suite = 2;
    EXPECT_EQ(text_of(c.raw(kJoinExternal, Args().bytes(encode(message)))),
              "invalid input: group uses a different ciphersuite");
    EXPECT_EQ(c.epoch(kGroup), 0u);

    // With a valid GroupInfo the local group of that id is replaced.
    const CommitOut ext = c.join_external(p.a.group_info(kGroup));
    // A is at epoch 2 after adding C, so the external commit is built in 2 and C lands in 3.
    EXPECT_EQ(ext.epoch, 2u);
    EXPECT_EQ(c.epoch(kGroup), 3u);
    // confirm after an external join changes nothing, because the external commit leaves nothing
    // pending.
    c.confirm(kGroup);
    EXPECT_EQ(c.epoch(kGroup), 3u);
}

TEST(GroupLife, ExternalRejoinRemovesTheStaleLeaf)
{
    Pair p;
    // B lost its state: a new device with the same identity rejoins.
    Device b2("user-b/phone");
    // The new device has the same identity as the member already in the tree. Its external commit
    // lists that old leaf as removed while the member list stays at two.
    const CommitOut ext = b2.join_external(p.a.group_info(kGroup));
    EXPECT_EQ(b2.members(kGroup), (std::vector<std::string>{"user-a/desk", "user-b/phone"}));
    const Processed seen = p.a.process(kGroup, ext.commit);
    EXPECT_EQ(seen.removed, std::vector<std::string>{"user-b/phone"});
    EXPECT_TRUE(seen.added.empty());
    EXPECT_EQ(p.a.members(kGroup), (std::vector<std::string>{"user-a/desk", "user-b/phone"}));
    EXPECT_EQ(b2.process(kGroup, p.a.encrypt(kGroup, "welcome back")).data, bytes_of("welcome back"));
    // The old device is out.
    EXPECT_TRUE(p.b.process(kGroup, ext.commit).selfRemoved);
}

TEST(GroupLife, ProcessChecks)
{
    Pair p;
    Device other("user-x/x");
    other.create_group("elsewhere");
    // A message built for another group id is refused with a fixed text before any decryption.
    EXPECT_EQ(text_of(p.b.raw(kProcess, Args().text(kGroup).bytes(other.encrypt("elsewhere", "hi")))),
              "invalid input: message is for a different group");
    EXPECT_TRUE(
        starts_with(text_of(p.b.raw(kProcess, Args().text(kGroup).bytes(p.a.group_info(kGroup)))), "MLS error: "));
    const Bytes m = p.a.encrypt(kGroup, "once");
    EXPECT_EQ(p.b.process(kGroup, m).data, bytes_of("once"));
    // Processing the same ciphertext twice fails the second time, so each application message
    // opens only once.
    EXPECT_TRUE(starts_with(text_of(p.b.raw(kProcess, Args().text(kGroup).bytes(m))), "MLS error: "));
}

// A device keeps its groups decoded between calls: what it exports must be
// what it did, also after calls that failed part way through the engine.
TEST(GroupLife, ExportedStateFollowsEveryOperation)
{
    Pair p;
    Device c("user-c/tab");
    const Bytes first = p.a.encrypt(kGroup, "first");
    const Bytes second = p.a.encrypt(kGroup, "second");
    Bytes tampered = second;
    // Flipping the last byte corrupts "second" so it fails when B processes it.
    tampered[tampered.size() - 1] ^= 1;
    EXPECT_EQ(p.b.process(kGroup, first).data, bytes_of("first"));
    EXPECT_TRUE(starts_with(text_of(p.b.raw(kProcess, Args().text(kGroup).bytes(tampered))), "MLS error: "));
    // Replaying "first" fails as well, showing B's state kept the progress from the successful
    // call.
    EXPECT_TRUE(starts_with(text_of(p.b.raw(kProcess, Args().text(kGroup).bytes(first))), "MLS error: "));
    // A tries to add B's own package. This fails the identity check with an "invalid input: "
    // text.
    EXPECT_TRUE(starts_with(text_of(p.a.raw(kAddMembers, Args().text(kGroup).bytes_list(p.b.key_packages(1)))),
                            "invalid input: "));
    // The failed call used up nothing: the genuine message still opens
    // after a later one was processed and stored.
    const Bytes third = p.a.encrypt(kGroup, "third");
    EXPECT_EQ(p.b.process(kGroup, third).data, bytes_of("third"));

    // A copy made from the export carries on exactly where the device is.
    Device b2(new_handle(call(kImport, Args().bytes(p.b.export_state()))));
    EXPECT_EQ(b2.export_state(), p.b.export_state());
    // The copy has "third" used up as B has, so replaying it fails. "second" then opens on the
    // copy and on B separately, because each handle keeps its own state after the import.
    EXPECT_TRUE(starts_with(text_of(b2.raw(kProcess, Args().text(kGroup).bytes(third))), "MLS error: "));
    EXPECT_EQ(b2.process(kGroup, second).data, bytes_of("second"));
    EXPECT_EQ(p.b.process(kGroup, second).data, bytes_of("second"));

    const CommitOut out = p.a.add(kGroup, c.key_packages(1));
    p.a.confirm(kGroup);
    // The copy is taken after the confirm, so it is at epoch 2 like A and can send to C, who
    // joined through the Welcome.
    Device a2(new_handle(call(kImport, Args().bytes(p.a.export_state()))));
    EXPECT_EQ(a2.epoch(kGroup), p.a.epoch(kGroup));
    EXPECT_EQ(c.join(*out.welcome), kGroup);
    EXPECT_EQ(c.process(kGroup, a2.encrypt(kGroup, "from the copy")).data, bytes_of("from the copy"));
    // B is still at epoch 1 and can process the add commit after all the earlier operations.
    EXPECT_EQ(p.b.process(kGroup, out.commit).kind, "commit");
}

TEST(GroupLife, ExporterSecrets)
{
    Pair p;
    EXPECT_EQ(p.a.secret(kGroup), p.b.secret(kGroup));
    // A length of 0 gives an empty secret and 8160 gives that many bytes. Every length tried above
    // 8160 fails with an engine error.
    EXPECT_EQ(p.a.secret(kGroup, 0).size(), 0u);
    EXPECT_EQ(p.a.secret(kGroup, 8160).size(), 8160u);
    // Includes 65535, 65536 and the largest u32, so no wrap-around of the length lets a too-long
    // request through.
    for (uint32_t n : {8161u, 65535u, 65536u, 0xFFFFFFFFu}) {
        EXPECT_TRUE(
            starts_with(text_of(p.a.raw(kExportSecret, Args().text(kGroup).text("l").bytes({}).u32(n))), "MLS error: "))
            << n;
    }
    const Bytes before = p.a.secret(kGroup);
    Device c("user-c/tab");
    const CommitOut out = p.a.add(kGroup, c.key_packages(1));
    // A pending commit does not change the epoch used.
    EXPECT_EQ(p.a.secret(kGroup), before);
    p.a.confirm(kGroup);
    p.b.process(kGroup, out.commit);
    // Once A confirms and B processes the commit, both derive the same new secret, and it differs
    // from the one before.
    EXPECT_NE(p.a.secret(kGroup), before);
    EXPECT_EQ(p.a.secret(kGroup), p.b.secret(kGroup));
}

TEST(GroupLife, KeyPackagesAreDistinct)
{
    Device d("kp/dev");
    // Each call yields distinct packages. Each decodes with nothing left over, uses suite 1 and
    // spans the same fixed lifetime.
    const auto kps = d.key_packages(3);
    ASSERT_EQ(kps.size(), 3u);
    EXPECT_NE(kps[0], kps[1]);
    EXPECT_NE(kps[1], kps[2]);
    for (const auto& kp : kps) {
        mls::tls::Reader r{mls::ByteView(kp)};
        auto package = mls::KeyPackage::decode(r);
        EXPECT_TRUE(r.empty());
        EXPECT_EQ(package.cipher_suite, 1);
        EXPECT_EQ(package.leaf_node.lifetime.not_after - package.leaf_node.lifetime.not_before, 3600u + 7257600u);
    }
}

TEST(GroupLife, StateCarriesGroupsAndPendingCommits)
{
    Pair p;
    Device c("user-c/tab");
    const CommitOut out = p.a.add(kGroup, c.key_packages(1));
    // The export is taken while the add is still pending, so the copy holds the pending commit
    // too.
    Device a2(new_handle(call(kImport, Args().bytes(p.a.export_state()))));
    EXPECT_EQ(a2.export_state(), p.a.export_state());
    // Confirming on the copy merges that pending add and moves the copy to epoch 2.
    a2.confirm(kGroup);
    EXPECT_EQ(a2.epoch(kGroup), 2u);
    EXPECT_EQ(c.join(*out.welcome), kGroup);
    EXPECT_EQ(c.process(kGroup, a2.encrypt(kGroup, "from the copy")).data, bytes_of("from the copy"));
}

TEST(GroupLife, JoinedGroupIdMustBeUtf8)
{
    Device a("user-a/desk");
    Device b("user-b/phone");
    // HandleTable gives direct access to the device's core, so a group id that is not valid UTF-8
    // can be created past the bridge.
    auto core_a = velmarth::native::HandleTable::instance().lookup(a.handle());
    const mls::Bytes bad_id{'g', 0xFF};
    ASSERT_TRUE(core_a->core().create_group(bad_id).ok());
    auto made = core_a->core().add_members(bad_id, {mls::to_bytes(mls::ByteView(b.key_packages(1)[0]))});
    ASSERT_TRUE(made.ok());
    // B's join fails while turning the group id into text, and the failure text gives the byte
    // position.
    EXPECT_EQ(text_of(b.raw(kJoin, Args().bytes(Bytes(made.value().welcome->begin(), made.value().welcome->end())))),
              "invalid utf-8 sequence of 1 bytes from index 1");
    auto core_b = velmarth::native::HandleTable::instance().lookup(b.handle());
    // B's core still has the group, so the Welcome was stored before that conversion failed.
    EXPECT_TRUE(core_b->core().has_group(bad_id));
}

TEST(GroupLife, OlderWireFormatPolicyIsRewrittenOnLoad)
{
    Device d("cfg/dev");
    d.create_group(kGroup);
    d.create_group("padded");
    auto core = velmarth::native::HandleTable::instance().lookup(d.handle());
    auto& store = core->core().store();
    {
        auto g = mls::Group::load(store, mls::to_bytes(std::string_view(kGroup)));
        auto config = g->config();
        config.incoming = mls::GroupConfig::Incoming::private_only;
        g->set_config(config);
        auto h = mls::Group::load(store, mls::to_bytes(std::string_view("padded")));
        auto other = h->config();
        other.padding = 32;
        h->set_config(other);
    }
    // These bridge calls load both groups from the store.
    EXPECT_EQ(d.epoch(kGroup), 0u);
    EXPECT_EQ(d.epoch("padded"), 0u);
    auto g = mls::Group::load(store, mls::to_bytes(std::string_view(kGroup)));
    // After the bridge has read them, the group set to private_only incoming holds join_config
    // again. The group that only changed padding keeps its 32.
    EXPECT_EQ(g->config(), velmarth::crypto::join_config());
    auto h = mls::Group::load(store, mls::to_bytes(std::string_view("padded")));
    EXPECT_EQ(h->config().padding, 32u);
}

namespace {

// A standalone Add proposal by a would-be member for itself (sender type
// new_member_proposal), as a PublicMessage: the only proposal a device of
// this system can receive without the group's secrets.
Bytes self_add_proposal(const Device& proposer, const Device& member)
{
    // The member's GroupInfo provides the group id, epoch and the encoded context that both
    // signing and protecting use.
    const auto info_message = decode(member.group_info(kGroup));
    const auto& info = *info_message.get<mls::GroupInfo>();
    mls::tls::Writer ctx;
    info.group_context.encode(ctx);

    auto core = velmarth::native::HandleTable::instance().lookup(proposer.handle());
    const Bytes kp = proposer.key_packages(1)[0];
    mls::tls::Reader r{mls::ByteView(kp)};
    // The Add proposal carries a fresh package from the proposer.
    mls::Proposal proposal{mls::Box<mls::Add>(mls::Add{mls::KeyPackage::decode(r)})};

    mls::FramedContent content;
    content.group_id = info.group_context.group_id;
    content.epoch = info.group_context.epoch;
    // With the new_member_proposal sender type, the index 0 does not point at a leaf.
    content.sender = mls::Sender{mls::SenderType::new_member_proposal, 0};
    content.content.value = std::move(proposal);
    const auto signed_content = mls::sign_framed_content(mls::WireFormat::public_message, std::move(content),
                                                         core->core().signer().private_key, ctx.bytes());
    mls::MLSMessage message;
    // The message is framed as a PublicMessage with an empty first argument to protect_public,
    // then encoded for the bridge.
    message.message = mls::protect_public(signed_content, {}, ctx.bytes());
    return encode(message);
}

}  // namespace

TEST(GroupLife, ProposalsAreIgnored)
{
    Pair p;
    Device c("user-c/tab");
    const Processed ignored = p.a.process(kGroup, self_add_proposal(c, p.a));
    // A proposal processed on its own reports kind "ignored" with every other field empty. A's
    // epoch stays 1.
    EXPECT_EQ(ignored.kind, "ignored");
    EXPECT_EQ(ignored.sender, "");
    EXPECT_TRUE(ignored.data.empty());
    EXPECT_TRUE(ignored.added.empty());
    EXPECT_TRUE(ignored.removed.empty());
    EXPECT_FALSE(ignored.selfRemoved);
    EXPECT_EQ(ignored.epoch, 0u);
    EXPECT_EQ(p.a.epoch(kGroup), 1u);
    // Nothing of it was kept: the group goes on as before.
    EXPECT_EQ(p.b.process(kGroup, p.a.encrypt(kGroup, "on")).data, bytes_of("on"));
}

TEST(GroupLife, AnotherMembersCommitReplacesOurPendingOne)
{
    Pair p;
    Device c("user-c/tab");
    Device d("user-d/tab");
    const CommitOut ours = p.a.add(kGroup, c.key_packages(1));
    // A and B both build a commit in epoch 1, and only B confirms its own.
    const CommitOut theirs = p.b.add(kGroup, d.key_packages(1));
    p.b.confirm(kGroup);

    // A failing message keeps the pending commit.
    EXPECT_TRUE(starts_with(text_of(p.a.raw(kProcess, Args().text(kGroup).bytes(ours.commit))), "MLS error: "));
    // Processing B's commit moves A to epoch 2 and drops A's pending add.
    const Processed seen = p.a.process(kGroup, theirs.commit);
    EXPECT_EQ(seen.added, std::vector<std::string>{"user-d/tab"});
    EXPECT_EQ(p.a.epoch(kGroup), 2u);
    // Ours was dropped: confirming does nothing, a new commit is possible.
    p.a.confirm(kGroup);
    EXPECT_EQ(p.a.epoch(kGroup), 2u);
    EXPECT_EQ(p.a.members(kGroup), p.b.members(kGroup));
    // The new add shows nothing is pending. Discarding it leaves the group without a pending
    // commit.
    p.a.add(kGroup, c.key_packages(1));
    p.a.discard(kGroup);
}

namespace {

// A commits an add of `joiner` and then its removal, two epochs on; `others`
// follow both commits.
void two_epochs_on(const Device& a, const Device& joiner, const std::vector<const Device*>& others)
{
    for (int step = 0; step < 2; ++step) {
        // The removal names "user-c/tab" directly, so this only works when joiner has that
        // identity. The joiner never joins: each call adds a fresh package and removes it again.
        const CommitOut out = step == 0 ? a.add(kGroup, joiner.key_packages(1)) : a.remove(kGroup, {"user-c/tab"});
        a.confirm(kGroup);
        // Every other device must process both commits in order, or it falls behind A.
        for (const Device* d : others) EXPECT_EQ(d->process(kGroup, out.commit).kind, "commit");
    }
}

}  // namespace

// Application messages of the 5 past epochs still open; older ones do not.
TEST(GroupLife, PastEpochWindowIsFive)
{
    Pair p;
    Device c("user-c/tab");
    std::vector<Bytes> sent;  // sent[i] made by B in epoch 1 + 2i
    // Each round B sends one message, then A moves on two epochs, so the messages are from epochs
    // 1, 3, 5 and 7.
    for (int i = 0; i < 4; ++i) {
        sent.push_back(p.b.encrypt(kGroup, "in epoch " + std::to_string(1 + 2 * i)));
        two_epochs_on(p.a, c, {&p.b});
    }
    // Sent in epochs 1, 3, 5 and 7; A is now at epoch 9.
    ASSERT_EQ(p.a.epoch(kGroup), 9u);
    EXPECT_TRUE(starts_with(text_of(p.a.raw(kProcess, Args().text(kGroup).bytes(sent[0]))), "MLS error: "))
        << "8 epochs back";
    EXPECT_TRUE(starts_with(text_of(p.a.raw(kProcess, Args().text(kGroup).bytes(sent[1]))), "MLS error: "))
        << "6 epochs back";
    // Sent 4 and 2 epochs back, these still open, while 8 and 6 back fail.
    EXPECT_EQ(p.a.process(kGroup, sent[2]).data, bytes_of("in epoch 5"));
    EXPECT_EQ(p.a.process(kGroup, sent[3]).data, bytes_of("in epoch 7"));

    // Exactly five back: B sends in 9, A moves to 14.
    const Bytes five_back = p.b.encrypt(kGroup, "in epoch 9");
    two_epochs_on(p.a, c, {&p.b});
    two_epochs_on(p.a, c, {&p.b});
    // Two calls to two_epochs_on bring A to 13, and one more add brings it to 14, leaving C added.
    const CommitOut more = p.a.add(kGroup, c.key_packages(1));
    p.a.confirm(kGroup);
    ASSERT_EQ(p.a.epoch(kGroup), 14u);
    const Processed late = p.a.process(kGroup, five_back);
    EXPECT_EQ(late.kind, "application");
    EXPECT_EQ(late.sender, "user-b/phone");
    // Although it is five epochs old, the message is reported as an application from B with epoch
    // 0, as application messages always are here.
    EXPECT_EQ(late.epoch, 0u);
    // B followed every commit inside two_epochs_on, so this last commit brings it to 14 too.
    EXPECT_EQ(p.b.process(kGroup, more.commit).epoch, 14u);
}

// A device removed by a merged commit: no sending, no secrets, no confirm;
// discard, delete and re-creation still work.
TEST(GroupLife, InactiveGroupAfterRemoval)
{
    Pair p;
    const CommitOut out = p.a.remove(kGroup, {"user-b/phone"});
    p.a.confirm(kGroup);
    ASSERT_TRUE(p.b.process(kGroup, out.commit).selfRemoved);
    // A removed device still reports the epoch of the commit that removed it.
    EXPECT_EQ(p.b.epoch(kGroup), 2u);

    struct Case {
        const char* what;
        int32_t id;
        Args args;
    };
    // These calls need an active member, so each fails with an engine error on the removed device.
    const Case refused[] = {
        {"encrypt", kEncrypt, Args().text(kGroup).bytes(bytes_of("x"))},
        {"export_secret", kExportSecret, Args().text(kGroup).text("l").bytes({}).u32(32)},
        {"confirm_commit", kConfirmCommit, Args().text(kGroup)},
    };
    for (const auto& c : refused) {
        const Failure f = failure_of(p.b.raw(c.id, c.args));
        EXPECT_EQ(f.action, 1) << c.what;
        EXPECT_TRUE(starts_with(f.text, "MLS error: ")) << c.what << ": " << f.text;
    }
    // Discard, delete and re-create still work on the inactive group, and the re-created group
    // starts again at epoch 0.
    p.b.discard(kGroup);
    EXPECT_EQ(p.b.raw(kDeleteGroup, Args().text(kGroup)), Bytes{0});
    EXPECT_FALSE(p.b.has_group(kGroup));
    p.b.create_group(kGroup);
    EXPECT_EQ(p.b.epoch(kGroup), 0u);
}

// Two packages with one new identity pass the identity check; a removal by
// that identity then takes only the lower leaf.
TEST(GroupLife, SharedIdentityAddedTwiceRemovedOnce)
{
    Pair p;
    Device c1("user-c/tab");
    Device c2("user-c/tab");
    // Neither package's identity is in the group yet, so both pass the identity check even though
    // they share one identity.
    const CommitOut out = p.a.add(kGroup, {c1.key_packages(1)[0], c2.key_packages(1)[0]});
    p.a.confirm(kGroup);
    const Processed seen = p.b.process(kGroup, out.commit);
    EXPECT_EQ(seen.added, (std::vector<std::string>{"user-c/tab", "user-c/tab"}));
    ASSERT_TRUE(out.welcome);
    EXPECT_EQ(c1.join(*out.welcome), kGroup);
    // Both devices join from the same Welcome.
    EXPECT_EQ(c2.join(*out.welcome), kGroup);
    EXPECT_EQ(p.a.members(kGroup),
              (std::vector<std::string>{"user-a/desk", "user-b/phone", "user-c/tab", "user-c/tab"}));

    // Removal by an identity held twice takes one leaf. C1, whose package came first, is the one
    // removed, and C2 stays and can still receive messages.
    const CommitOut removal = p.a.remove(kGroup, {"user-c/tab"});
    EXPECT_FALSE(removal.welcome);
    p.a.confirm(kGroup);
    EXPECT_EQ(p.a.members(kGroup), (std::vector<std::string>{"user-a/desk", "user-b/phone", "user-c/tab"}));
    EXPECT_TRUE(c1.process(kGroup, removal.commit).selfRemoved);
    const Processed kept = c2.process(kGroup, removal.commit);
    EXPECT_FALSE(kept.selfRemoved);
    EXPECT_EQ(kept.removed, std::vector<std::string>{"user-c/tab"});
    EXPECT_EQ(c2.process(kGroup, p.a.encrypt(kGroup, "still in")).data, bytes_of("still in"));
}

TEST(GroupLife, CommitAddingTwoReportsThemInProposalOrder)
{
    Pair p;
    Device c("user-c/tab");
    Device d("user-d/tab");
    // Packages are passed with D first, and the commit reports them added in that order rather
    // than sorted.
    const CommitOut out = p.a.add(kGroup, {d.key_packages(1)[0], c.key_packages(1)[0]});
    p.a.confirm(kGroup);
    const Processed seen = p.b.process(kGroup, out.commit);
    EXPECT_EQ(seen.kind, "commit");
    EXPECT_EQ(seen.sender, "user-a/desk");
    EXPECT_TRUE(seen.data.empty());
    EXPECT_EQ(seen.added, (std::vector<std::string>{"user-d/tab", "user-c/tab"}));
    EXPECT_TRUE(seen.removed.empty());
    EXPECT_FALSE(seen.selfRemoved);
    EXPECT_EQ(seen.epoch, 2u);
    EXPECT_EQ(p.b.epoch(kGroup), 2u);
    EXPECT_EQ(p.b.members(kGroup), p.a.members(kGroup));
}

// What goes on the wire: key packages, group information, and the framing
// of application messages and commits.
TEST(WireForms, KeyPackageCredentialAndLifetime)
{
    Device d("user-k/\xC3\xA9t\xC3\xA9");
    // The key package lifetime is checked against the current time, with 5 seconds of tolerance.
    const auto now = static_cast<uint64_t>(std::time(nullptr));
    const Bytes kp = d.key_packages(1).at(0);
    mls::tls::Reader r{mls::ByteView(kp)};
    const auto package = mls::KeyPackage::decode(r);
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(package.version, mls::kMls10);
    EXPECT_EQ(package.cipher_suite, 1);
    EXPECT_TRUE(package.extensions.empty());
    const auto& leaf = package.leaf_node;
    EXPECT_EQ(leaf.credential.credential_type, 1);
    // The identity is stored as its UTF-8 bytes without change.
    EXPECT_EQ(leaf.credential.identity, mls::to_bytes(std::string_view("user-k/\xC3\xA9t\xC3\xA9")));
    EXPECT_EQ(leaf.leaf_node_source, mls::LeafNodeSource::key_package);
    EXPECT_TRUE(leaf.extensions.empty());
    EXPECT_EQ(leaf.capabilities.cipher_suites, std::vector<uint16_t>{1});
    EXPECT_EQ(leaf.capabilities.credentials, std::vector<uint16_t>{1});
    EXPECT_NEAR(double(leaf.lifetime.not_before), double(now - 3600), 5.0);
    EXPECT_NEAR(double(leaf.lifetime.not_after), double(now + 7257600), 5.0);
    EXPECT_EQ(leaf.signature_key.size(), 32u);
}

TEST(WireForms, GroupInfoCarriesTreeAndExternalKey)
{
    Pair p;
    const auto message = decode(p.a.group_info(kGroup));
    EXPECT_EQ(message.wire_format(), mls::WireFormat::group_info);
    const auto& info = *message.get<mls::GroupInfo>();
    EXPECT_EQ(info.group_context.epoch, 1u);
    EXPECT_EQ(info.group_context.cipher_suite, 1);
    EXPECT_EQ(info.group_context.group_id, mls::to_bytes(std::string_view(kGroup)));
    // The GroupInfo carries the ratchet tree and the external public key, which the external joins
    // in these tests read from it.
    EXPECT_TRUE(info.extensions.has(mls::extension_type::ratchet_tree));
    EXPECT_TRUE(info.extensions.has(mls::extension_type::external_pub));
}

TEST(WireForms, PrivateMessagesArePaddedWithoutAuthenticatedData)
{
    Pair p;
    // The sizes sit around 64 and beyond, to show the padding pads each plaintext size to a whole
    // number of 64-byte blocks.
    for (size_t size : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{500}}) {
        const auto message = decode(p.a.encrypt(kGroup, std::string(size, 'x')));
        const auto* pm = message.get<mls::PrivateMessage>();
        ASSERT_NE(pm, nullptr) << size;
        EXPECT_EQ(pm->content_type, mls::ContentType::application) << size;
        EXPECT_TRUE(pm->authenticated_data.empty()) << size;
        EXPECT_EQ(pm->epoch, 1u) << size;
        // Padded content plus the 16-byte AEAD tag.
        EXPECT_EQ((pm->ciphertext.size() - 16) % 64, 0u) << size;
    }
    Device c("user-c/tab");
    const CommitOut add = p.a.add(kGroup, c.key_packages(1));
    const auto commit = decode(add.commit);
    // Commits are sent as PrivateMessages padded the same way as application messages, while the
    // Welcome has its own wire format.
    ASSERT_NE(commit.get<mls::PrivateMessage>(), nullptr);
    EXPECT_EQ(commit.get<mls::PrivateMessage>()->content_type, mls::ContentType::commit);
    EXPECT_EQ((commit.get<mls::PrivateMessage>()->ciphertext.size() - 16) % 64, 0u);
    ASSERT_TRUE(add.welcome);
    EXPECT_EQ(decode(*add.welcome).wire_format(), mls::WireFormat::welcome);
    p.a.confirm(kGroup);

    Device e("user-e/tab");
    const CommitOut ext = e.join_external(p.a.group_info(kGroup));
    const auto external = decode(ext.commit);
    ASSERT_NE(external.get<mls::PublicMessage>(), nullptr);
    // An external commit cannot be encrypted for the group, so it is a PublicMessage with sender
    // type new_member_commit.
    EXPECT_EQ(external.get<mls::PublicMessage>()->content.sender.sender_type, mls::SenderType::new_member_commit);
}

// A group whose records no longer read is no group: has_group says so, and
// it can be created or joined anew; every other operation reports the
// read failure.
TEST(GroupLife, UnreadableGroupCountsAsAbsent)
{
    Pair p;
    Device d("user-d/tab");
    d.create_group(kGroup);
    d.create_group("kept");
    auto core = velmarth::native::HandleTable::instance().lookup(d.handle());
    // Writes a config record directly into the store, with the record version byte followed by a
    // body that does not decode, for kGroup only.
    const auto damage = [&] {
        mls::MemoryStore::Batch batch;
        batch.put(mls::state::group_key(mls::to_bytes(std::string_view(kGroup)), mls::state::GroupRecord::config),
                  mls::Bytes{mls::state::kRecordVersion, 0xFF});
        core->core().store().commit(std::move(batch));
    };

    damage();
    EXPECT_FALSE(d.has_group(kGroup));
    EXPECT_TRUE(d.has_group("kept"));
    // Reads of the damaged group fail with an engine error, and so does delete.
    EXPECT_TRUE(starts_with(text_of(d.raw(kEpoch, Args().text(kGroup))), "MLS error: "));
    EXPECT_TRUE(starts_with(text_of(d.raw(kDeleteGroup, Args().text(kGroup))), "MLS error: "));
    // Creating the group again overwrites the damaged records and gives a working single-member
    // group at epoch 0.
    d.create_group(kGroup);
    EXPECT_TRUE(d.has_group(kGroup));
    EXPECT_EQ(d.epoch(kGroup), 0u);
    EXPECT_EQ(d.members(kGroup), std::vector<std::string>{"user-d/tab"});

    damage();
    // A damaged group can also be replaced by an external join: A is at epoch 1, so the commit is
    // built in 1 and the device lands in 2.
    const CommitOut ext = d.join_external(p.a.group_info(kGroup));
    EXPECT_EQ(ext.epoch, 1u);
    EXPECT_EQ(d.epoch(kGroup), 2u);
    EXPECT_EQ(p.a.process(kGroup, ext.commit).epoch, 2u);
    EXPECT_EQ(d.process(kGroup, p.a.encrypt(kGroup, "back")).data, bytes_of("back"));
}
