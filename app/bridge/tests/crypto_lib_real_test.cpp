// The binding against the real library, found through the folder variable.
#include "crypto_lib_loader.h"
#include "crypto_lib.h"
#include "run_task.h"

#include <gtest/gtest.h>

#include <functional>

using namespace velmarth;
using velmarth::testing::runTask;

namespace {

// The group id used by every test; each test creates it fresh on its own devices.
const QString kGroup = QStringLiteral("server-7f3a");

// Each test loads the library in SetUp. After the first load, ensureCryptoLib returns at once, so
// the whole program shares one binding.
class RealLibrary : public ::testing::Test {
protected:
    void SetUp() override { velmarth::testing::ensureCryptoLib(); }
};

// A alone in kGroup, then B added by key package and joined by welcome.
struct Pair {
    CryptoDevice a = CryptoDevice::create(QStringLiteral("user-a/desk"));
    CryptoDevice b = CryptoDevice::create(QStringLiteral("user-b/phone"));
    // Order matters here. The group must exist before addMembers, and A confirms its pending
    // commit (moving to epoch 1) before B joins by the welcome, so both devices start each test in
    // epoch 1.
    Pair()
    {
        a.createGroup(kGroup);
        const CommitOut out = a.addMembers(kGroup, b.newKeyPackages(1));
        a.confirmCommit(kGroup);
        b.join(*out.welcome);
    }
};

}  // namespace

// SetUp has already initialised, so this second init throws while the first binding keeps serving
// calls.
TEST_F(RealLibrary, SecondInitFailsAndTheFirstStays)
{
    EXPECT_THROW(runTask(CryptoLib::init()), std::logic_error);
    EXPECT_TRUE(CryptoLib::initialised());
    EXPECT_EQ(CryptoLib::api().newVaultKey().size(), 32);
}

TEST_F(RealLibrary, GroupLifeBetweenTwoDevices)
{
    CryptoDevice a = CryptoDevice::create(QStringLiteral("user-a/desk"));
    CryptoDevice b = CryptoDevice::create(QStringLiteral("user-b/phone"));
    EXPECT_EQ(a.sizeHint(), 576);
    EXPECT_NE(a.handle(), b.handle());

    a.createGroup(kGroup);
    EXPECT_TRUE(a.hasGroup(kGroup));
    EXPECT_FALSE(b.hasGroup(kGroup));
    EXPECT_EQ(a.epoch(kGroup), 0);

    const std::vector<QByteArray> packages = b.newKeyPackages(2);
    ASSERT_EQ(packages.size(), 2u);
    // The commit reports epoch 0, the epoch it was made in. A's own epoch only moves to 1 once
    // confirmCommit is called.
    const CommitOut add = a.addMembers(kGroup, {packages[0]});
    ASSERT_TRUE(add.welcome);
    EXPECT_EQ(add.epoch, 0);
    a.confirmCommit(kGroup);
    EXPECT_EQ(a.epoch(kGroup), 1);

    EXPECT_EQ(b.join(*add.welcome), kGroup);
    EXPECT_EQ(b.members(kGroup), (QStringList{"user-a/desk", "user-b/phone"}));

    const Processed toB = b.process(kGroup, a.encrypt(kGroup, "hello B"));
    EXPECT_EQ(toB.kind, "application");
    EXPECT_EQ(toB.sender, "user-a/desk");
    EXPECT_EQ(toB.data, "hello B");
    EXPECT_EQ(toB.epoch, 0);

    // Both members derive the same 32 bytes from the same label and context, and a different label
    // gives different bytes.
    const QByteArray context("\x01\x02", 2);
    const QByteArray secret = a.exportSecret(kGroup, QStringLiteral("velmarth-chat voice"), context, 32);
    EXPECT_EQ(secret.size(), 32);
    EXPECT_EQ(b.exportSecret(kGroup, QStringLiteral("velmarth-chat voice"), context, 32), secret);
    EXPECT_NE(b.exportSecret(kGroup, QStringLiteral("velmarth-chat presence"), context, 32), secret);
}

TEST_F(RealLibrary, CommitsAndRemovalReachTheOtherDevice)
{
    Pair p;
    CryptoDevice c = CryptoDevice::create(QStringLiteral("user-c/laptop"));
    // B only learns of C by processing A's commit, which reports A as the sender and C as added.
    const CommitOut add = p.a.addMembers(kGroup, c.newKeyPackages(1));
    p.a.confirmCommit(kGroup);
    const Processed seen = p.b.process(kGroup, add.commit);
    EXPECT_EQ(seen.kind, "commit");
    EXPECT_EQ(seen.sender, "user-a/desk");
    EXPECT_EQ(seen.added, QStringList{"user-c/laptop"});
    EXPECT_EQ(seen.epoch, 2);

    // When B is removed, processing that commit tells B it was removed itself, through selfRemoved
    // and the removed list.
    const CommitOut removal = p.a.removeMembers(kGroup, {QStringLiteral("user-b/phone")});
    p.a.confirmCommit(kGroup);
    const Processed gone = p.b.process(kGroup, removal.commit);
    EXPECT_TRUE(gone.selfRemoved);
    EXPECT_EQ(gone.removed, QStringList{"user-b/phone"});

    // An external join by group information merges at once.
    CryptoDevice d = CryptoDevice::create(QStringLiteral("user-d/tablet"));
    // joinExternal needs no welcome and no confirmCommit: D holds the group at once. A must
    // process D's commit before the two member lists agree.
    const CommitOut external = d.joinExternal(p.a.groupInfo(kGroup));
    EXPECT_FALSE(external.welcome);
    EXPECT_TRUE(d.hasGroup(kGroup));
    const Processed joined = p.a.process(kGroup, external.commit);
    EXPECT_EQ(joined.kind, "commit");
    EXPECT_EQ(joined.sender, "user-d/tablet");
    EXPECT_EQ(p.a.members(kGroup), d.members(kGroup));
}

TEST_F(RealLibrary, DiscardedCommitLeavesTheEpoch)
{
    Pair p;
    CryptoDevice c = CryptoDevice::create(QStringLiteral("user-c/laptop"));
    // The commit made here is dropped rather than confirmed, so A stays at the epoch 1 set up by
    // Pair. deleteGroup then removes the group entirely.
    p.a.addMembers(kGroup, c.newKeyPackages(1));
    p.a.discardCommit(kGroup);
    EXPECT_EQ(p.a.epoch(kGroup), 1);
    p.a.deleteGroup(kGroup);
    EXPECT_FALSE(p.a.hasGroup(kGroup));
}

TEST_F(RealLibrary, ExportImportRoundTrip)
{
    Pair p;
    const QByteArray state = p.a.exportState();
    // The imported copy gets its own handle but the same group state. It exports to identical
    // bytes and can still encrypt messages that B accepts.
    CryptoDevice copy = CryptoDevice::importState(state);
    EXPECT_NE(copy.handle(), p.a.handle());
    EXPECT_TRUE(copy.hasGroup(kGroup));
    EXPECT_EQ(copy.epoch(kGroup), 1);
    EXPECT_EQ(copy.exportState(), state);
    const Processed got = p.b.process(kGroup, copy.encrypt(kGroup, "from the copy"));
    EXPECT_EQ(got.data, "from the copy");

    // Only the first 5 bytes of the state are given, and the library's exact error text comes back
    // unchanged.
    try {
        CryptoDevice::importState(state.left(5));
        ADD_FAILURE() << "a truncated state was imported";
    } catch (const CryptoLibException& e) {
        EXPECT_EQ(e.text(), "invalid input: state is truncated");
    }
}

TEST_F(RealLibrary, SealAndOpen)
{
    CryptoLibApi& api = CryptoLib::api();
    const QByteArray key = api.newVaultKey();
    ASSERT_EQ(key.size(), 32);
    EXPECT_NE(api.newVaultKey(), key);

    // Sealing must change the bytes, and open must restore them only under the same key; a fresh
    // key gets the library's vault error.
    const QByteArray plain = "{\"version\":1}";
    const QByteArray sealed = api.seal(key, plain);
    EXPECT_NE(sealed, plain);
    EXPECT_EQ(api.open(key, sealed), plain);

    try {
        api.open(api.newVaultKey(), sealed);
        ADD_FAILURE() << "opened under the wrong key";
    } catch (const CryptoLibException& e) {
        EXPECT_EQ(e.text(), "vault can't be opened (wrong key or damaged)");
    }
}

TEST_F(RealLibrary, LibraryErrorsKeepTheirExactText)
{
    CryptoDevice a = CryptoDevice::create(QStringLiteral("user-a/desk"));
    // Each case pairs a call with the library's exact error text. The cases share device a and run
    // in order: the third leaves kGroup created, and the fourth relies on that to reach the member
    // lookup.
    const struct {
        const char* what;
        std::function<void()> call;
        QString text;
    } cases[] = {
        {"epoch of an unknown group", [&] { a.epoch(QStringLiteral("nope")); }, "this device isn't in that group"},
        {"empty identity", [] { CryptoDevice::create({}); }, "invalid input: identity is empty"},
        {"group made twice",
         [&] {
             a.createGroup(kGroup);
             a.createGroup(kGroup);
         },
         "invalid input: group already exists"},
        {"removing a stranger", [&] { a.removeMembers(kGroup, {QStringLiteral("nobody")}); },
         "no member with identity nobody"},
        {"short vault key", [] { CryptoLib::api().seal("short", "x"); }, "vault key must be 32 bytes"},
    };
    // Each failure must carry the text unchanged and show it wrapped as
    // CryptoLibException(<text>).
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.call();
            ADD_FAILURE() << "no failure";
        } catch (const CryptoLibException& e) {
            EXPECT_EQ(e.text(), c.text);
            EXPECT_EQ(e.toString(), "CryptoLibException(" + c.text + ")");
        }
    }
}

TEST_F(RealLibrary, MovedDeviceKeepsOneReference)
{
    CryptoDevice a = CryptoDevice::create(QStringLiteral("user-a/desk"));
    // Moving leaves the source with handle 0. Assigning into other then releases other's own
    // handle and keeps the moved one, so the group made earlier is still there.
    CryptoDevice moved = std::move(a);
    EXPECT_EQ(a.handle(), 0u);
    moved.createGroup(kGroup);
    CryptoDevice other = CryptoDevice::create(QStringLiteral("user-b/phone"));
    other = std::move(moved);  // releases the other's handle, keeps this one alive
    EXPECT_TRUE(other.hasGroup(kGroup));
}
