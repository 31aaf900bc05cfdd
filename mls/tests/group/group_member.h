#pragma once
// What the group tests share: a member with a state store and signing keys
// of its own, and the MLSMessage framing of a body.
#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/group.h"
#include "mls/group_state_store.h"
#include "mls/messages.h"

#include <stdexcept>
#include <string_view>

namespace mls::test_support {

inline constexpr uint64_t kNow = 1'800'000'000;

struct Client {
    MemoryStore store;
    crypto::SignatureKeyPair keys = crypto::SignatureKeyPair::generate();
    CredentialWithKey who;
    explicit Client(std::string_view name)
    {
        who.credential = Credential::basic(to_bytes(name));
        who.signature_key = keys.public_key;
    }
    KeyPackage key_package() { return generate_key_package(store, who, keys.private_key, kNow).key_package; }
    Group group(ByteView id)
    {
        auto g = Group::load(store, id);
        if (!g) throw std::runtime_error("no group");
        return std::move(*g);
    }
};

template <class T>
Bytes as_message(T body)
{
    MLSMessage m;
    m.message = std::move(body);
    return encode(m);
}

}  // namespace mls::test_support
