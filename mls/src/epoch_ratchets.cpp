#include "epoch_ratchets.h"

#include "mls/crypto.h"
#include "tree_index.h"

namespace mls::detail {
namespace tm = tree_index;

namespace {

AeadKey key_at(ByteView secret, uint32_t generation)
{
    return AeadKey{crypto::derive_tree_secret(secret, "key", generation, crypto::kAeadKeyLen),
                   crypto::derive_tree_secret(secret, "nonce", generation, crypto::kAeadNonceLen)};
}

} // namespace

EpochRatchets::EpochRatchets(ByteView encryption_secret, uint32_t leaf_count, Limits limits)
    : leaf_count_(leaf_count), limits_(limits)
{
    frontier_[tm::root(leaf_count)] = to_bytes(encryption_secret);
}

Bytes EpochRatchets::leaf_secret(uint32_t leaf)
{
    const uint32_t target = 2 * leaf;
    // Nearest ancestor (or the leaf itself) whose secret is still held.
    std::vector<uint32_t> chain{target};
    for (uint32_t a : tm::direct_path(target, leaf_count_)) chain.push_back(a);
    size_t i = 0;
    while (i < chain.size() && !frontier_.count(chain[i])) ++i;
    if (i == chain.size()) throw Error("sender's ratchet secret is no longer available");
    for (; i > 0; --i) {
        const uint32_t node = chain[i];
        Bytes secret = std::move(frontier_[node]);
        frontier_.erase(node);
        frontier_[tm::left(node)] = crypto::expand_with_label(secret, "tree", to_bytes("left"), crypto::kHashLen);
        frontier_[tm::right(node)] = crypto::expand_with_label(secret, "tree", to_bytes("right"), crypto::kHashLen);
    }
    Bytes out = std::move(frontier_[target]);
    frontier_.erase(target);
    return out;
}

EpochRatchets::Ratchet& EpochRatchets::ratchet(uint32_t leaf, bool handshake)
{
    if (leaf >= leaf_count_) throw Error("sender is outside the tree");
    auto& map = handshake ? handshake_ : application_;
    auto it = map.find(leaf);
    if (it != map.end()) return it->second;
    // Both ratchets of a leaf start together from its secret.
    const Bytes secret = leaf_secret(leaf);
    handshake_[leaf].secret = crypto::expand_with_label(secret, "handshake", {}, crypto::kHashLen);
    application_[leaf].secret = crypto::expand_with_label(secret, "application", {}, crypto::kHashLen);
    return map[leaf];
}

std::pair<uint32_t, AeadKey> EpochRatchets::next(uint32_t leaf, bool handshake)
{
    Ratchet& r = ratchet(leaf, handshake);
    const uint32_t g = r.next_generation;
    if (g == UINT32_MAX) throw Error("sender ratchet is exhausted");
    AeadKey key = key_at(r.secret, g);
    r.secret = crypto::derive_tree_secret(r.secret, "secret", g, crypto::kHashLen);
    r.next_generation = g + 1;
    return {g, std::move(key)};
}

AeadKey EpochRatchets::take(uint32_t leaf, bool handshake, uint32_t generation)
{
    Ratchet& r = ratchet(leaf, handshake);
    if (generation < r.next_generation) {
        auto it = r.skipped.find(generation);
        if (it == r.skipped.end()) throw Error("message key was already used or has expired");
        AeadKey key = std::move(it->second);
        r.skipped.erase(it);
        return key;
    }
    if (generation == UINT32_MAX) throw Error("sender ratchet is exhausted");
    if (generation - r.next_generation > limits_.max_forward_distance)
        throw Error("message is too far ahead of the sender's ratchet");
    while (r.next_generation < generation) {
        const uint32_t g = r.next_generation;
        r.skipped[g] = key_at(r.secret, g);
        r.secret = crypto::derive_tree_secret(r.secret, "secret", g, crypto::kHashLen);
        r.next_generation = g + 1;
    }
    AeadKey key = key_at(r.secret, generation);
    r.secret = crypto::derive_tree_secret(r.secret, "secret", generation, crypto::kHashLen);
    r.next_generation = generation + 1;
    // Only the most recent earlier generations stay open.
    while (!r.skipped.empty() && r.skipped.begin()->first + limits_.out_of_order_tolerance < r.next_generation)
        r.skipped.erase(r.skipped.begin());
    return key;
}

void EpochRatchets::encode(tls::Writer& w) const
{
    w.u32(leaf_count_);
    w.u32(limits_.out_of_order_tolerance);
    w.u32(limits_.max_forward_distance);
    w.vector([&](tls::Writer& body) {
        for (const auto& [node, secret] : frontier_) {
            body.u32(node);
            body.opaque(secret);
        }
    });
    for (const auto* map : {&handshake_, &application_}) {
        w.vector([&](tls::Writer& body) {
            // No structured binding here: clang 14 cannot capture one in the lambda below.
            for (const auto& entry : *map) {
                const auto& r = entry.second;
                body.u32(entry.first);
                body.u32(r.next_generation);
                body.opaque(r.secret);
                body.vector([&](tls::Writer& skipped) {
                    for (const auto& [g, key] : r.skipped) {
                        skipped.u32(g);
                        skipped.opaque(key.key);
                        skipped.opaque(key.nonce);
                    }
                });
            }
        });
    }
}

EpochRatchets EpochRatchets::decode(tls::Reader& r)
{
    EpochRatchets out;
    out.leaf_count_ = r.u32();
    out.limits_.out_of_order_tolerance = r.u32();
    out.limits_.max_forward_distance = r.u32();
    r.each([&](tls::Reader& body) {
        const uint32_t node = body.u32();
        out.frontier_[node] = body.opaque();
    });
    for (auto* map : {&out.handshake_, &out.application_}) {
        r.each([&](tls::Reader& body) {
            const uint32_t leaf = body.u32();
            Ratchet rt;
            rt.next_generation = body.u32();
            rt.secret = body.opaque();
            body.each([&](tls::Reader& skipped) {
                const uint32_t g = skipped.u32();
                AeadKey key;
                key.key = skipped.opaque();
                key.nonce = skipped.opaque();
                rt.skipped[g] = std::move(key);
            });
            (*map)[leaf] = std::move(rt);
        });
    }
    return out;
}

} // namespace mls::detail
