// Everything the client reads from the service or from another member: the
// records of every reply and event, the stored message form, and the
// decrypted payloads of the group log and of presence. The first byte picks
// the reader; the rest is its input. Readers may refuse the input with
// FormatError, and must do nothing else.

#include "payloads.h"
#include "image_standing.h"
#include "json.h"
#include "models.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace velmarth;

template <typename Record>
void readRecord(const Json& json)
{
    try {
        const Record record = Record::fromJson(json);
        (void)record;
    } catch (const FormatError&) {
    }
}

void readAsRecord(uint8_t which, std::string_view text)
{
    Json json;
    try {
        json = parseJson(text);
    } catch (const FormatError&) {
        return;
    }
    switch (which % 16) {
    case 0:
        readRecord<User>(json);
        break;
    case 1:
        readRecord<ServerSummary>(json);
        break;
    case 2:
        readRecord<Channel>(json);
        break;
    case 3:
        readRecord<Category>(json);
        break;
    case 4:
        readRecord<ServerDetail>(json);
        break;
    case 5:
        readRecord<Member>(json);
        break;
    case 6:
        readRecord<VoiceParticipant>(json);
        break;
    case 7:
        readRecord<Song>(json);
        break;
    case 8:
        readRecord<MusicState>(json);
        break;
    case 9:
        readRecord<Suggestion>(json);
        break;
    case 10:
        readRecord<Report>(json);
        break;
    case 11:
        readRecord<InviteInfo>(json);
        break;
    case 12:
        readRecord<InvitePreview>(json);
        break;
    case 13:
        readRecord<MessageImage>(json);
        break;
    case 14: {
        // The stored form must read back what it wrote.
        try {
            const Message message = Message::fromJson(json);
            const Message again = Message::fromJson(message.toJson());
            if (again.toJson() != message.toJson()) __builtin_trap();
        } catch (const FormatError&) {
        }
        break;
    }
    case 15:
        readRecord<ImageStanding>(json);
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t which = data[0];
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    if (which < 0xE0) {
        readAsRecord(which, std::string_view(rest, length));
    } else if (which < 0xF0) {
        const LogPayload payload = readLogPayload(QByteArray(rest, static_cast<qsizetype>(length)),
                                                  QStringLiteral("channel00000000000000000a"));
        (void)payload;
    } else {
        const auto presence = readPresencePayload(QByteArray(rest, static_cast<qsizetype>(length)));
        if (presence && (presence->game.trimmed().isEmpty() || presence->game.size() > 64)) __builtin_trap();
    }
    return 0;
}
