/*
 * Reads only as much of TLS-encoded MLS bytes as the service needs: the framing header of a
 * message, or the basic-credential identity of a leaf that joins a group. It uses the mls
 * library's reader and decoder for this. A decoding error raised as mls::Error becomes an empty
 * answer rather than an exception. The unnamed helpers wrap a string's bytes as a view and take
 * the identity out of a basic credential.
 */
#include "mls_frame.h"

#include "mls/codec.h"
#include "mls/messages.h"
#include "mls/tls.h"

namespace velmarth::devserver {

namespace {

mls::ByteView view(const std::string& bytes)
{
    // The view points into the caller's string, so that string must outlive the reader or decoder
    // that uses it.
    return mls::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::string> basicIdentity(const mls::Credential& credential)
{
    // Any credential that is not basic answers none; the identity bytes are copied into the string
    // as they are.
    if (!credential.is_basic()) return std::nullopt;
    return std::string(credential.identity.begin(), credential.identity.end());
}

}  // namespace

std::optional<MlsFrame> readMlsFrame(const std::string& message)
{
    constexpr uint16_t kMls10 = 1;
    try {
        mls::tls::Reader r(view(message));
        MlsFrame f;
        f.version = r.u16();
        f.wireFormat = r.u16();
        // Both u16 fields are read before either is checked, so a message too short for them fails
        // as an mls::Error, not here.
        if (f.version != kMls10) return std::nullopt;
        // Both framings begin with group_id<V> and the epoch: FramedContent
        // inside a PublicMessage (§6.2), and PrivateMessage itself (§6.3).
        if (f.wireFormat != static_cast<uint16_t>(WireFormat::PublicMessage)
            && f.wireFormat != static_cast<uint16_t>(WireFormat::PrivateMessage))
            return std::nullopt;
        mls::Bytes group = r.opaque();
        f.groupId.assign(group.begin(), group.end());
        // Reading stops after the epoch, so the bytes after it are not looked at.
        f.epoch = r.u64();
        return f;
    } catch (const mls::Error&) {
        return std::nullopt;
    }
}

std::optional<std::string> externalJoinerIdentity(const std::string& message)
{
    try {
        const auto decoded = mls::decode<mls::MLSMessage>(view(message));
        const auto* pub = decoded.get<mls::PublicMessage>();
        // Only a commit whose sender is a new member qualifies; commits from members and all other
        // content answer none.
        if (!pub || pub->content.sender.sender_type != mls::SenderType::new_member_commit) return std::nullopt;
        const mls::Commit* commit = pub->content.content.commit();
        if (!commit || !commit->path) return std::nullopt;
        return basicIdentity(commit->path->leaf_node.credential);
    } catch (const mls::Error&) {
        return std::nullopt;
    }
}

std::optional<std::string> keyPackageIdentity(const std::string& keyPackage)
{
    try {
        return basicIdentity(mls::decode<mls::KeyPackage>(view(keyPackage)).leaf_node.credential);
    } catch (const mls::Error&) {
        return std::nullopt;
    }
}

}  // namespace velmarth::devserver
