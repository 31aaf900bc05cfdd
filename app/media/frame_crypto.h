#pragma once

// End-to-end frame encryption for call media.  Each frame is sealed with
// AES-256-GCM under a key derived (HKDF-SHA256) from the key text a
// participant holds in one slot of its ring; the relay only ever sees
//   [slot: u8][nonce: 12 bytes][ciphertext][tag: 16 bytes]
// The nonce is a random per-sender prefix (4 bytes) and a frame counter
// (8 bytes), so it never repeats under one key.

#include "media_client.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace velmarth::media {

class FrameKeyRing {
public:
    static constexpr std::size_t kKeyBytes = 32;
    using Key = std::array<std::uint8_t, kKeyBytes>;

    explicit FrameKeyRing(KeyProviderOptions options);
    ~FrameKeyRing();
    FrameKeyRing(const FrameKeyRing&) = delete;
    FrameKeyRing& operator=(const FrameKeyRing&) = delete;

    const KeyProviderOptions& options() const { return options_; }
    // False when the slot lies outside the ring.
    bool setKey(const QString& identity, const QString& keyText, int slot);
    bool setKeyIndex(const QString& identity, int slot);

    std::optional<Key> key(const QString& identity, int slot) const;
    std::optional<int> keyIndex(const QString& identity) const;

    // Consecutive failures of a slot; past the failure tolerance the slot is
    // given up until a new key arrives for it.
    void noteFailure(const QString& identity, int slot);
    void noteSuccess(const QString& identity, int slot);
    bool givenUp(const QString& identity, int slot) const;

private:
    struct Slot {
        Key key{};
        int failures = 0;
    };
    QString ringOf(const QString& identity) const;

    KeyProviderOptions options_;
    // Keys are set on the UI thread and used by the video workers too.
    mutable std::mutex mutex_;
    std::map<QString, std::map<int, Slot>> slots_;
    std::map<QString, int> keyIndex_;
};

enum class FrameDrop { truncated, noKey, givenUp, replayed, failed };

// Seals one sender's frames of one track.
class FrameEncryptor {
public:
    FrameEncryptor(std::shared_ptr<FrameKeyRing> ring, QString identity);
    // Empty when the sender holds no key for its key index.
    QByteArray seal(const QByteArray& plain);

private:
    std::shared_ptr<FrameKeyRing> ring_;
    QString identity_;
    std::uint32_t prefix_;
    std::uint64_t counter_ = 0;
};

// Opens one sender's frames of one track; keeps a replay window per key.
// Used from one thread at a time; its counts may be read from any.
class FrameDecryptor {
public:
    FrameDecryptor(std::shared_ptr<FrameKeyRing> ring, QString identity);
    std::optional<QByteArray> open(const QByteArray& frame);

    // Frames dropped so far, by reason.
    int dropped() const;
    int dropped(FrameDrop reason) const;

private:
    bool accept(int slot, std::uint32_t prefix, std::uint64_t counter);
    void drop(FrameDrop reason) { ++drops_[std::size_t(reason)]; }

    struct Window {
        std::uint64_t highest = 0;
        std::uint64_t seen = 0;  // bit i: highest - i was seen
        bool any = false;
    };
    std::shared_ptr<FrameKeyRing> ring_;
    QString identity_;
    std::map<std::pair<int, std::uint32_t>, Window> windows_;
    std::array<std::atomic<int>, std::size_t(FrameDrop::failed) + 1> drops_{};
};

}  // namespace velmarth::media
