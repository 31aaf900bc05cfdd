/*
 * Checks the frame encryption pair. A FrameEncryptor seals each frame with the key its
 * FrameKeyRing holds at the participant's current key index, puts that index in the first byte and
 * a fresh nonce in the next 12 bytes. A FrameDecryptor opens a frame with the key its own ring
 * holds in the slot that byte names. The decryptor counts each refused frame under a FrameDrop
 * reason, refuses frames it has already opened or that are too old, and can give up a slot after
 * repeated failures until a new key arrives. Each participant has a ring of 16 slots, unless
 * sharedKey lets one key serve the room.
 */
#include "frame_crypto.h"

#include <gtest/gtest.h>

namespace velmarth::media {
namespace {

// Every Pair seals and opens frames as kAlice; kBob only serves as a second identity under which
// the same key text is stored.
const QString kAlice = QStringLiteral("u1/d1");
const QString kBob = QStringLiteral("u2/d2");
// Base64 key texts passed to setKey as they are; kKeyB is a second, different key used to make
// opening fail or to rekey.
const QString kKeyA = QStringLiteral("a2V5IG9mIGVwb2NoIDMgLSAzMiBieXRlcyBsb25nISE=");
const QString kKeyB = QStringLiteral("b3RoZXIga2V5IG9mIGVwb2NoIDQgLSAzMiBieXRlcyE=");

// Both rings get the same key in the given slot, but only the sender ring points its key index
// there, since the receiver takes the index from each frame's first byte.
struct Pair {
    std::shared_ptr<FrameKeyRing> sender = std::make_shared<FrameKeyRing>(KeyProviderOptions{});
    std::shared_ptr<FrameKeyRing> receiver = std::make_shared<FrameKeyRing>(KeyProviderOptions{});
    // Members are built in declaration order, so sender and receiver already exist when the
    // encryptor and decryptor take them.
    FrameEncryptor encryptor{sender, kAlice};
    FrameDecryptor decryptor{receiver, kAlice};

    Pair(int slot = 3)
    {
        sender->setKey(kAlice, kKeyA, slot);
        sender->setKeyIndex(kAlice, slot);
        receiver->setKey(kAlice, kKeyA, slot);
    }
};

TEST(FrameCrypto, OpensWhatTheSenderSealedAndHidesThePlaintext)
{
    Pair p;
    const QByteArray plain = QByteArrayLiteral("MARKER-of-the-audio-MARKER");
    const QByteArray sealed = p.encryptor.seal(plain);
    EXPECT_EQ(std::uint8_t(sealed[0]), 3);  // the key index travels in the frame
    EXPECT_FALSE(sealed.contains("MARKER"));
    EXPECT_EQ(p.decryptor.open(sealed), plain);
    // Every frame gets a fresh nonce.
    EXPECT_NE(p.encryptor.seal(plain).mid(1, 12), p.encryptor.seal(plain).mid(1, 12));
    EXPECT_EQ(p.decryptor.dropped(), 0);
}

TEST(FrameCrypto, NothingIsSealedWithoutAKeyForTheKeyIndex)
{
    auto ring = std::make_shared<FrameKeyRing>(KeyProviderOptions{});
    FrameEncryptor encryptor(ring, kAlice);
    // An empty ring has no key for any index, so seal returns an empty array instead of a frame.
    EXPECT_TRUE(encryptor.seal("x").isEmpty());
    ring->setKey(kAlice, kKeyA, 2);
    // The key sits in slot 2 while the index points at the still empty slot 5, so sealing still
    // yields nothing.
    ring->setKeyIndex(kAlice, 5);
    EXPECT_TRUE(encryptor.seal("x").isEmpty());
    EXPECT_FALSE(ring->setKey(kAlice, kKeyA, 16));  // outside the ring of 16
    // Accepted slots run from 0 to 15; both 16 and -1 are refused with false.
    EXPECT_FALSE(ring->setKeyIndex(kAlice, -1));
}

TEST(FrameCrypto, BadFramesAreDroppedAndCounted)
{
    struct Case {
        const char* name;
        // The mangler gets the case's fresh Pair, so it can also change the receiver's keys or
        // decryptor state before the bad frame is opened.
        std::function<QByteArray(Pair&, const QByteArray& sealed)> mangle;
        FrameDrop reason;
    };
    const std::vector<Case> cases = {
        {"truncated", [](Pair&, const QByteArray& s) { return s.left(20); }, FrameDrop::truncated},
        {"cut tag", [](Pair&, const QByteArray& s) { return s.left(s.size() - 1); }, FrameDrop::failed},
        {"flipped byte",
         [](Pair&, const QByteArray& s) {
             QByteArray m = s;
             m[15] = char(m[15] ^ 1);
             return m;
         },
         FrameDrop::failed},
        {"wrong index",
         [](Pair&, const QByteArray& s) {
             QByteArray m = s;
             m[0] = 4;
             return m;
         },
         FrameDrop::noKey},
        {"index of another key",
         [](Pair& p, const QByteArray& s) {
             // Slot 4 now holds a key, so a frame relabelled with index 4 finds one and fails
             // authentication instead of being dropped as noKey.
             p.receiver->setKey(kAlice, kKeyB, 4);
             QByteArray m = s;
             m[0] = 4;
             return m;
         },
         FrameDrop::failed},
        {"wrong key",
         [](Pair& p, const QByteArray& s) {
             p.receiver->setKey(kAlice, kKeyB, 3);
             return s;
         },
         FrameDrop::failed},
        {"replayed",
         [](Pair& p, const QByteArray& s) {
             // This first open of the untouched frame succeeds and is not counted; only the second
             // open of the same frame is dropped as replayed.
             p.decryptor.open(s);
             return s;
         },
         FrameDrop::replayed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Pair per case keeps one case's drop counters and replay state out of the next.
        Pair p;
        const QByteArray sealed = p.encryptor.seal("some audio");
        const QByteArray bad = c.mangle(p, sealed);
        EXPECT_EQ(p.decryptor.open(bad), std::nullopt);
        EXPECT_EQ(p.decryptor.dropped(c.reason), 1);
        // dropped() with no reason totals every reason, so it equals the single drop the case
        // caused.
        EXPECT_EQ(p.decryptor.dropped(), 1);
    }
}

TEST(FrameCrypto, AnotherParticipantsKeyDoesNotOpenTheFrame)
{
    // Same key text, different identity: per-participant keys differ.
    Pair p;
    // Bob's entry holds the very same key text Alice's frames use, yet the decryptor opening as
    // kBob refuses Alice's frame.
    p.receiver->setKey(kBob, kKeyA, 3);
    FrameDecryptor asBob(p.receiver, kBob);
    EXPECT_EQ(asBob.open(p.encryptor.seal("x")), std::nullopt);

    KeyProviderOptions shared;
    shared.sharedKey = true;
    auto sharedSender = std::make_shared<FrameKeyRing>(shared);
    auto sharedReceiver = std::make_shared<FrameKeyRing>(shared);
    sharedSender->setKey(kAlice, kKeyA, 0);
    sharedSender->setKeyIndex(kAlice, 0);
    // With sharedKey set, the key stored under kBob opens a frame sealed as kAlice.
    sharedReceiver->setKey(kBob, kKeyA, 0);  // one key for the room
    FrameEncryptor encryptor(sharedSender, kAlice);
    FrameDecryptor decryptor(sharedReceiver, kAlice);
    EXPECT_EQ(decryptor.open(encryptor.seal("x")), QByteArray("x"));
}

TEST(FrameCrypto, ReplayWindowAcceptsLateFramesOnce)
{
    Pair p;
    std::vector<QByteArray> frames;
    // Frames sealed in order 0 to 69, then handed to the decryptor out of order.
    for (int i = 0; i < 70; ++i) frames.push_back(p.encryptor.seal(QByteArray::number(i)));
    EXPECT_TRUE(p.decryptor.open(frames[5]));
    EXPECT_TRUE(p.decryptor.open(frames[2]));   // late, inside the window
    EXPECT_FALSE(p.decryptor.open(frames[2]));  // but only once
    EXPECT_TRUE(p.decryptor.open(frames[69]));
    // With 69 the newest seen, frame 3 lies 66 behind and is refused, while frame 10, 59 behind,
    // still opens.
    EXPECT_FALSE(p.decryptor.open(frames[3]));  // too old to tell
    EXPECT_TRUE(p.decryptor.open(frames[10]));
    // A forged frame with a far counter does not move the window.
    QByteArray forged = frames[68];
    // Flipping the last byte makes authentication fail, and that failure does not mark 68 as seen,
    // so the genuine frame 68 still opens next.
    forged[forged.size() - 1] = char(forged[forged.size() - 1] ^ 1);
    EXPECT_FALSE(p.decryptor.open(forged));
    EXPECT_TRUE(p.decryptor.open(frames[68]));
}

TEST(FrameCrypto, RekeyInTheSameSlotKeepsFramesFlowing)
{
    Pair p;
    EXPECT_TRUE(p.decryptor.open(p.encryptor.seal("before")));
    // Epochs 3 and 19 share slot 3.
    p.sender->setKey(kAlice, kKeyB, 3);
    // The sender uses the new key in slot 3 at once; the receiver still holds the old one there,
    // so this frame fails until its slot 3 is replaced too.
    const QByteArray after = p.encryptor.seal("after");
    EXPECT_FALSE(p.decryptor.open(after));
    p.receiver->setKey(kAlice, kKeyB, 3);
    EXPECT_EQ(p.decryptor.open(p.encryptor.seal("after")), QByteArray("after"));
}

TEST(FrameCrypto, FailureToleranceGivesUpASlotUntilANewKey)
{
    KeyProviderOptions options;
    // With a tolerance of 2 the receiver counts three failed opens and then gives the slot up.
    options.failureTolerance = 2;
    auto sender = std::make_shared<FrameKeyRing>(KeyProviderOptions{});
    auto receiver = std::make_shared<FrameKeyRing>(options);
    sender->setKey(kAlice, kKeyA, 1);
    sender->setKeyIndex(kAlice, 1);
    receiver->setKey(kAlice, kKeyB, 1);
    FrameEncryptor encryptor(sender, kAlice);
    FrameDecryptor decryptor(receiver, kAlice);
    // Each frame is sealed with kKeyA and opened against the receiver's kKeyB, so all three fail
    // authentication.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(decryptor.open(encryptor.seal("x")));
    EXPECT_FALSE(decryptor.open(encryptor.seal("x")));
    EXPECT_EQ(decryptor.dropped(FrameDrop::failed), 3);
    // The fourth frame is dropped as givenUp rather than failed.
    EXPECT_EQ(decryptor.dropped(FrameDrop::givenUp), 1);
    receiver->setKey(kAlice, kKeyA, 1);
    // Setting a key in the slot again lifts the give-up, and the matching key opens frames.
    EXPECT_TRUE(decryptor.open(encryptor.seal("x")));
}

}  // namespace
}  // namespace velmarth::media
