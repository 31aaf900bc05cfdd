// libFuzzer target: MLSMessage decoding must never crash, read out of bounds
// or allocate beyond its input. Whatever decodes must re-encode identically,
// and the inner plaintext structs must hold to the same rules.
#include "mls/codec.h"
#include "mls/messages.h"
#include "mls/tree_nodes.h"

#include <cstdlib>

namespace {

template <class F>
void guarded(F&& f)
{
    try {
        f();
    } catch (const mls::DecodeError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const mls::ByteView input(data, size);
    guarded([&] {
        const auto message = mls::decode<mls::MLSMessage>(input);
        const mls::Bytes again = mls::encode(message);
        if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) std::abort();
    });
    // The first byte picks one of the structs that arrive decrypted or nested.
    if (size == 0) return 0;
    const mls::ByteView rest = input.subspan(1);
    switch (data[0] % 4) {
    case 0:
        guarded([&] { mls::decode<mls::RatchetTreeNodes>(rest); });
        break;
    case 1:
        guarded([&] { mls::decode<mls::GroupSecrets>(rest); });
        break;
    case 2:
        guarded([&] {
            mls::tls::decode_all<mls::PrivateMessageContent>(rest, [](mls::tls::Reader& r) {
                return mls::PrivateMessageContent::decode(r, mls::ContentType::commit);
            });
        });
        break;
    case 3:
        guarded([&] { mls::decode<mls::AuthenticatedContent>(rest); });
        break;
    }
    return 0;
}
