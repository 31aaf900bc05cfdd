/*
 * Derives frame keys per identity and slot, seals outgoing media frames with AES-256-GCM and opens
 * incoming ones with replay protection. FrameKeyRing is shared by encryptors and decryptors. Under
 * one mutex it holds the derived keys by ring and slot, each ring's current key index and a
 * failure count per slot; a ring is the identity, or one common ring for every identity when keys
 * are shared. FrameEncryptor reads the key index and key on each seal and writes the slot and
 * nonce into the header it authenticates. FrameDecryptor reads the slot from that header and
 * authenticates the frame before it records the counter in a window per slot and prefix. Its
 * failures and successes feed back into the ring, so a slot can be given up.
 */
#include "frame_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace velmarth::media {
namespace {

constexpr std::size_t kHeaderBytes = 1 + 12;
constexpr std::size_t kTagBytes = 16;
// A counter up to 63 below the highest accepted one can still be accepted, once; anything further
// back is refused.
constexpr int kReplayWindow = 64;
// Cap on replay windows per decryptor; reaching it evicts one window before another is made.
constexpr std::size_t kMaxWindows = 64;

// Used when the options carry no ratchet salt, so that every client with the same options derives
// the same keys.
const QByteArray kDefaultSalt = QByteArrayLiteral("velmarth frame salt");

std::optional<FrameKeyRing::Key> derive(const QString& identity, const QString& text, const QByteArray& salt)
{
    // The key text's character codes are the material; every client of a
    // room hands over the same text, so the keys agree.
    QByteArray material;
    // Two bytes per UTF-16 code unit, high byte first: "A" (0x0041) gives 0x00 0x41.
    material.reserve(text.size() * 2);
    for (QChar c : text) {
        material.append(char(c.unicode() >> 8));
        material.append(char(c.unicode() & 0xff));
    }
    // Binding the identity keeps one participant's frames from passing as another's.
    const QByteArray info = QByteArrayLiteral("velmarth frame key ") + identity.toUtf8();
    FrameKeyRing::Key key{};
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    // In-out length: OpenSSL writes back how many bytes it derived, and anything other than the
    // full 32 counts as failure.
    std::size_t length = key.size();
    const bool ok =
        ctx && EVP_PKEY_derive_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) > 0
        && EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(salt.constData()),
                                       int(salt.size()))
               > 0
        && EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(material.constData()),
                                      int(material.size()))
               > 0
        && EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.constData()),
                                       int(info.size()))
               > 0
        && EVP_PKEY_derive(ctx.get(), key.data(), &length) > 0 && length == key.size();
    // The input material is wiped on success and on failure alike.
    OPENSSL_cleanse(material.data(), std::size_t(material.size()));
    if (!ok) {
        OPENSSL_cleanse(key.data(), key.size());
        return std::nullopt;
    }
    return key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

void putU32(char* to, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) to[i] = char(v >> (24 - 8 * i));
}
void putU64(char* to, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i) to[i] = char(v >> (56 - 8 * i));
}
std::uint32_t getU32(const char* from)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | std::uint8_t(from[i]);
    return v;
}
std::uint64_t getU64(const char* from)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | std::uint8_t(from[i]);
    return v;
}

}  // namespace

FrameKeyRing::FrameKeyRing(KeyProviderOptions options) : options_(std::move(options))
{
    // Out-of-range sizes fall back to 16. The upper bound of 256 keeps every valid slot (0..255)
    // within the single header byte that seal writes.
    if (options_.keyRingSize <= 0 || options_.keyRingSize > 256) options_.keyRingSize = 16;
}

FrameKeyRing::~FrameKeyRing()
{
    for (auto& [identity, entries] : slots_)
        for (auto& [slot, entry] : entries) OPENSSL_cleanse(entry.key.data(), entry.key.size());
}

QString FrameKeyRing::ringOf(const QString& identity) const { return options_.sharedKey ? QString() : identity; }

bool FrameKeyRing::setKey(const QString& identity, const QString& keyText, int slot)
{
    const std::lock_guard lock(mutex_);
    // A slot outside the ring is refused before any derivation work is done.
    if (slot < 0 || slot >= options_.keyRingSize) return false;
    const QString ring = ringOf(identity);
    // With shared keys, ringOf maps every identity to the same ring, so that ring name (not the
    // caller's identity) goes into the HKDF info.
    auto key = derive(ring, keyText, options_.ratchetSalt.value_or(kDefaultSalt));
    if (!key) return false;
    Slot& entry = slots_[ring][slot];
    // The old key is wiped before it is overwritten. Resetting failures means a new key revives a
    // slot that givenUp had written off.
    OPENSSL_cleanse(entry.key.data(), entry.key.size());
    entry.key = *key;
    entry.failures = 0;
    // The derived key now lives only in the slot; the temporary copy is wiped.
    OPENSSL_cleanse(key->data(), key->size());
    return true;
}

bool FrameKeyRing::setKeyIndex(const QString& identity, int slot)
{
    const std::lock_guard lock(mutex_);
    if (slot < 0 || slot >= options_.keyRingSize) return false;
    // The index is not checked against the keys present; seal returns an empty frame until a key
    // exists in that slot.
    keyIndex_[ringOf(identity)] = slot;
    return true;
}

// Returns a copy of the key; seal and open wipe their copies after use.
std::optional<FrameKeyRing::Key> FrameKeyRing::key(const QString& identity, int slot) const
{
    const std::lock_guard lock(mutex_);
    const auto ring = slots_.find(ringOf(identity));
    if (ring == slots_.end()) return std::nullopt;
    const auto entry = ring->second.find(slot);
    if (entry == ring->second.end()) return std::nullopt;
    return entry->second.key;
}

std::optional<int> FrameKeyRing::keyIndex(const QString& identity) const
{
    const std::lock_guard lock(mutex_);
    const auto it = keyIndex_.find(ringOf(identity));
    if (it == keyIndex_.end()) return std::nullopt;
    return it->second;
}

void FrameKeyRing::noteFailure(const QString& identity, int slot)
{
    const std::lock_guard lock(mutex_);
    const auto ring = slots_.find(ringOf(identity));
    if (ring == slots_.end()) return;
    const auto entry = ring->second.find(slot);
    if (entry != ring->second.end()) ++entry->second.failures;
}

void FrameKeyRing::noteSuccess(const QString& identity, int slot)
{
    const std::lock_guard lock(mutex_);
    const auto ring = slots_.find(ringOf(identity));
    if (ring == slots_.end()) return;
    const auto entry = ring->second.find(slot);
    if (entry != ring->second.end()) entry->second.failures = 0;
}

bool FrameKeyRing::givenUp(const QString& identity, int slot) const
{
    const std::lock_guard lock(mutex_);
    // A negative tolerance turns giving up off entirely.
    if (options_.failureTolerance < 0) return false;
    const auto ring = slots_.find(ringOf(identity));
    if (ring == slots_.end()) return false;
    const auto entry = ring->second.find(slot);
    // Strictly greater: with a tolerance of 2, the third consecutive failure gives the slot up.
    return entry != ring->second.end() && entry->second.failures > options_.failureTolerance;
}

FrameEncryptor::FrameEncryptor(std::shared_ptr<FrameKeyRing> ring, QString identity)
    : ring_(std::move(ring)), identity_(std::move(identity))
{
    // A random 4-byte prefix per encryptor, with counter_ starting at 0, keeps nonces apart
    // between senders sharing a key.
    RAND_bytes(reinterpret_cast<unsigned char*>(&prefix_), sizeof prefix_);
}

QByteArray FrameEncryptor::seal(const QByteArray& plain)
{
    const auto slot = ring_->keyIndex(identity_);
    if (!slot) return {};
    auto key = ring_->key(identity_, *slot);
    if (!key) return {};
    // Header, body, tag: a 100-byte payload makes a 129-byte frame.
    QByteArray frame(int(kHeaderBytes + std::size_t(plain.size()) + kTagBytes), Qt::Uninitialized);
    frame[0] = char(*slot);
    putU32(frame.data() + 1, prefix_);
    // The counter advances even when sealing then fails, so a nonce is never reused.
    putU64(frame.data() + 5, counter_++);
    auto* out = reinterpret_cast<unsigned char*>(frame.data());
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int length = 0;
    // The nonce is the 12 bytes after the slot byte. The whole 13-byte header is passed as
    // additional authenticated data, so a changed slot, prefix or counter fails authentication.
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) > 0
        && EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), out + 1) > 0
        && EVP_EncryptUpdate(ctx.get(), nullptr, &length, out, int(kHeaderBytes)) > 0
        && EVP_EncryptUpdate(ctx.get(), out + kHeaderBytes, &length,
                             reinterpret_cast<const unsigned char*>(plain.constData()), int(plain.size()))
               > 0
        && EVP_EncryptFinal_ex(ctx.get(), out + kHeaderBytes + length, &length) > 0
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagBytes), out + kHeaderBytes + plain.size()) > 0;
    // The local key copy is wiped whether or not sealing succeeded.
    OPENSSL_cleanse(key->data(), key->size());
    if (!ok) return {};
    return frame;
}

FrameDecryptor::FrameDecryptor(std::shared_ptr<FrameKeyRing> ring, QString identity)
    : ring_(std::move(ring)), identity_(std::move(identity))
{}

int FrameDecryptor::dropped() const
{
    // The counters are atomic, so other threads can read these totals while open runs.
    int total = 0;
    for (const auto& count : drops_) total += count.load();
    return total;
}

int FrameDecryptor::dropped(FrameDrop reason) const { return drops_[std::size_t(reason)].load(); }

// Windows are keyed by slot and prefix, so each sender instance under each key has its own counter
// history. At the cap, the entry first in map order (lowest slot, then prefix) is evicted, and
// that sender starts from a fresh window.
bool FrameDecryptor::accept(int slot, std::uint32_t prefix, std::uint64_t counter)
{
    auto it = windows_.find({slot, prefix});
    if (it == windows_.end()) {
        if (windows_.size() >= kMaxWindows) windows_.erase(windows_.begin());
        it = windows_.emplace(std::pair{slot, prefix}, Window{}).first;
    }
    Window& w = it->second;
    // The first counter seen on a window is accepted as is and becomes highest.
    if (!w.any) {
        w = Window{counter, 1, true};
        return true;
    }
    if (counter > w.highest) {
        const std::uint64_t shift = counter - w.highest;
        // With highest 100, counter 103 gives shift 3: old bits move up 3 and bit 0 marks 103.
        // Counter 200 gives shift 100, at least 64, so only bit 0 remains, which also avoids an
        // undefined 64-bit shift.
        w.seen = shift >= kReplayWindow ? 1 : (w.seen << shift) | 1;
        w.highest = counter;
        return true;
    }
    // With highest 103, counter 101 gives back 2 and bit 4. The first arrival sets it; a second
    // arrival finds it set and is refused.
    const std::uint64_t back = w.highest - counter;
    if (back >= kReplayWindow) return false;
    const std::uint64_t bit = std::uint64_t(1) << back;
    if (w.seen & bit) return false;
    w.seen |= bit;
    return true;
}

std::optional<QByteArray> FrameDecryptor::open(const QByteArray& frame)
{
    // The shortest acceptable frame is 29 bytes (13 header + 16 tag), which carries an empty body.
    if (std::size_t(frame.size()) < kHeaderBytes + kTagBytes) {
        drop(FrameDrop::truncated);
        return std::nullopt;
    }
    // The slot byte reads as 0..255; a slot with no key set fails the lookup below and counts as
    // noKey.
    const int slot = std::uint8_t(frame[0]);
    if (ring_->givenUp(identity_, slot)) {
        drop(FrameDrop::givenUp);
        return std::nullopt;
    }
    auto key = ring_->key(identity_, slot);
    if (!key) {
        drop(FrameDrop::noKey);
        return std::nullopt;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(frame.constData());
    const int bodyBytes = int(std::size_t(frame.size()) - kHeaderBytes - kTagBytes);
    QByteArray plain(bodyBytes, Qt::Uninitialized);
    // The tag is the last 16 bytes; the body sits between header and tag.
    QByteArray tag = frame.right(int(kTagBytes));
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int length = 0;
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) > 0
        && EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), in + 1) > 0
        && EVP_DecryptUpdate(ctx.get(), nullptr, &length, in, int(kHeaderBytes)) > 0
        && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length, in + kHeaderBytes,
                             bodyBytes)
               > 0
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagBytes), tag.data()) > 0
        && EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + length, &length) > 0;
    // The key copy is wiped before either outcome is reported.
    OPENSSL_cleanse(key->data(), key->size());
    if (!ok) {
        // A failed authentication counts toward the slot's tolerance, as seen in givenUp.
        ring_->noteFailure(identity_, slot);
        drop(FrameDrop::failed);
        return std::nullopt;
    }
    // Only an authentic frame moves the replay window.
    if (!accept(slot, getU32(frame.constData() + 1), getU64(frame.constData() + 5))) {
        drop(FrameDrop::replayed);
        return std::nullopt;
    }
    // A success clears the slot's run of consecutive failures.
    ring_->noteSuccess(identity_, slot);
    return plain;
}

}  // namespace velmarth::media
