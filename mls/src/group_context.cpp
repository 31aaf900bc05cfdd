/*
 * Writes a group context with the TLS writer and reads it back. Both directions use one field
 * order: version, cipher suite, group ID, epoch, tree hash, confirmed transcript hash, then
 * extensions.
 */
#include "mls/group_context.h"

namespace mls {

void GroupContext::encode(tls::Writer& w) const
{
    w.u16(version);
    w.u16(cipher_suite);
    w.opaque(group_id);
    w.u64(epoch);
    w.opaque(tree_hash);
    w.opaque(confirmed_transcript_hash);
    extensions.encode(w);
}

GroupContext GroupContext::decode(tls::Reader& r)
{
    GroupContext gc;
    gc.version = r.u16();
    gc.cipher_suite = r.u16();
    gc.group_id = r.opaque();
    gc.epoch = r.u64();
    gc.tree_hash = r.opaque();
    gc.confirmed_transcript_hash = r.opaque();
    gc.extensions = ExtensionList::decode(r);
    return gc;
}

}  // namespace mls
