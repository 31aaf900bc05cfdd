// Decoders of stored engine state: the secret tree and the epoch secrets.
// Half the inputs are decoded as they are; the other half drive a real tree,
// whose encoding is then corrupted where the input says, so the decoder sees
// nearly valid state too. A decoded tree must stay safe to use.
#include "mls/key_schedule.h"
#include "mls/secret_tree.h"

#include <cstddef>
#include <cstdint>

namespace {

void exercise(mls::SecretTree& tree, uint32_t generation)
{
    const uint32_t leaves = tree.leaf_count();
    for (uint32_t leaf : {0u, leaves / 2, leaves - 1}) {
        for (auto type : {mls::RatchetType::handshake, mls::RatchetType::application}) {
            try {
                tree.key_for(mls::LeafIndex(leaf), type, generation);
                tree.next_key(mls::LeafIndex(leaf), type);
            } catch (const mls::Error&) {
            }
        }
    }
    tree.encode();
}

mls::Bytes driven_encoding(const uint8_t* data, size_t size)
{
    const uint32_t leaves = uint32_t{1} << (data[0] % 6);
    mls::SecretTree tree(mls::Bytes(32, 0x11), leaves);
    size_t i = 1;
    // Pairs of (leaf, generation) first, until a zero byte.
    for (; i + 1 < size && data[i] != 0; i += 2) {
        try {
            tree.key_for(mls::LeafIndex(data[i] % leaves), mls::RatchetType::application, data[i + 1] % 48u);
        } catch (const mls::Error&) {
        }
    }
    mls::Bytes encoded = tree.encode();
    // Then (position, xor mask) pairs.
    for (++i; i + 1 < size; i += 2) encoded[data[i] * 7u % encoded.size()] ^= data[i + 1];
    return encoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const bool driven = data[0] & 1;
    const mls::Bytes input = driven ? driven_encoding(data + 1, size - 1) : mls::Bytes(data + 1, data + size);
    try {
        mls::EpochSecrets::decode(input);
    } catch (const mls::Error&) {
    }
    try {
        mls::SecretTree tree = mls::SecretTree::decode(input);
        exercise(tree, static_cast<uint32_t>(size % 40));
    } catch (const mls::Error&) {
    }
    return 0;
}
