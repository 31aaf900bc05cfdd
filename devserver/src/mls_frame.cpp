#include "mls_frame.h"

#include "mls/tls.h"

namespace velmarth::devserver {

std::optional<MlsFrame> readMlsFrame(const std::string& message)
{
    constexpr uint16_t kMls10 = 1;
    try {
        mls::ByteView bytes(reinterpret_cast<const uint8_t*>(message.data()), message.size());
        mls::tls::Reader r(bytes);
        MlsFrame f;
        f.version = r.u16();
        f.wireFormat = r.u16();
        if (f.version != kMls10) return std::nullopt;
        // Both framings begin with group_id<V> and the epoch: FramedContent
        // inside a PublicMessage (§6.2), and PrivateMessage itself (§6.3).
        if (f.wireFormat != static_cast<uint16_t>(WireFormat::PublicMessage)
            && f.wireFormat != static_cast<uint16_t>(WireFormat::PrivateMessage))
            return std::nullopt;
        mls::Bytes group = r.opaque();
        f.groupId.assign(group.begin(), group.end());
        f.epoch = r.u64();
        return f;
    } catch (const mls::Error&) {
        return std::nullopt;
    }
}

}  // namespace velmarth::devserver
