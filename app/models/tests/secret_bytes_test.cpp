// Wiping secrets: the buffer an array alone owns is zeroed whole; a buffer
// shared with another live array, or not owned at all, is left alone.
#include "secret_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

using namespace velmarth;

namespace {

const QByteArray kSecret("0123456789abcdefghijklmnopqrstuv");  // 32 bytes

// An array owning its own copy of the secret.
QByteArray ownCopy() { return QByteArray(kSecret.constData(), kSecret.size()); }

bool allZero(const char* p, qsizetype n)
{
    return std::all_of(p, p + n, [](char c) { return c == 0; });
}

}  // namespace

TEST(SecretBytes, OverwriteZeroesTheWholeOwnedBuffer)
{
    // Each shape leaves secret bytes outside the array's current contents.
    struct Case {
        const char* name;
        std::function<void(QByteArray&)> shape;
        qsizetype offset;  // where the contents start, counted from the first byte
    };
    const Case cases[] = {
        {"as written", [](QByteArray&) {}, 0},
        {"truncated: the tail past the end", [](QByteArray& b) { b.truncate(5); }, 0},
        {"front removed: the room before the start", [](QByteArray& b) { b.remove(0, 8); }, 8},
        {"emptied by resize", [](QByteArray& b) { b.resize(0); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray b = ownCopy();
        const char* first = b.constData();
        c.shape(b);
        ASSERT_EQ(b.constData(), first + c.offset) << "the shape moved the buffer";
        const qsizetype size = b.size();
        EXPECT_TRUE(overwrite(b));
        EXPECT_EQ(b.size(), size);
        EXPECT_TRUE(allZero(first, kSecret.size()));
    }
}

TEST(SecretBytes, ABufferSharedWithAnotherArrayIsOnlyLetGo)
{
    QByteArray mine = ownCopy();
    QByteArray theirs = mine;
    EXPECT_FALSE(overwrite(mine));
    EXPECT_EQ(mine, kSecret);
    EXPECT_EQ(theirs, kSecret);
    // No detach happened: there is still one buffer, not a zeroed copy.
    EXPECT_EQ(mine.constData(), theirs.constData());

    wipe(mine);
    EXPECT_TRUE(mine.isEmpty());
    EXPECT_EQ(theirs, kSecret);
    // The other holder now owns the buffer alone and wipes it itself.
    const char* buffer = theirs.constData();
    EXPECT_TRUE(overwrite(theirs));
    EXPECT_TRUE(allZero(buffer, kSecret.size()));
}

TEST(SecretBytes, ACopyDetachedBeforeTheWipeKeepsItsBytes)
{
    QByteArray mine = ownCopy();
    QByteArray copy = mine;
    copy.detach();
    ASSERT_NE(copy.constData(), mine.constData());
    const char* buffer = mine.constData();
    EXPECT_TRUE(overwrite(mine));
    EXPECT_TRUE(allZero(buffer, kSecret.size()));
    EXPECT_EQ(copy, kSecret);
}

TEST(SecretBytes, RawDataIsNeverWritten)
{
    char outside[] = "not the array's to wipe";
    QByteArray raw = QByteArray::fromRawData(outside, qsizetype(sizeof outside - 1));
    EXPECT_FALSE(overwrite(raw));
    wipe(raw);
    EXPECT_TRUE(raw.isEmpty());
    EXPECT_STREQ(outside, "not the array's to wipe");

    QByteArray empty;
    EXPECT_FALSE(overwrite(empty));
    wipe(empty);
    EXPECT_TRUE(empty.isEmpty());
}

TEST(SecretBytes, TextsAreWipedTheSameWay)
{
    QString text = QString::fromLatin1(kSecret);
    const QChar* first = text.constData();
    text.truncate(4);
    QString shared = text;
    EXPECT_FALSE(overwrite(text));
    EXPECT_EQ(shared, QStringLiteral("0123"));
    wipe(shared);
    EXPECT_EQ(text, QStringLiteral("0123"));
    EXPECT_TRUE(overwrite(text));
    EXPECT_TRUE(std::all_of(first, first + kSecret.size(), [](QChar c) { return c.unicode() == 0; }));

    // Longer than the small-string room, then cut: the tail is zeroed too.
    std::string standard = kSecret.toStdString() + kSecret.toStdString();
    const char* bytes = standard.data();
    standard.resize(3);
    EXPECT_TRUE(overwrite(standard));
    EXPECT_EQ(standard.data(), bytes);
    EXPECT_TRUE(allZero(bytes, 2 * kSecret.size()));
    wipe(standard);
    EXPECT_TRUE(standard.empty());
}

TEST(SecretBytes, WipedEmptiesItsHolderWhenTheScopeEndsAlsoOnAFailure)
{
    QByteArray key = ownCopy();
    QByteArray kept = key;
    try {
        Wiped wiped(key);
        throw std::runtime_error("a failure after the key was read");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(key.isEmpty());
    EXPECT_EQ(kept, kSecret);
}
