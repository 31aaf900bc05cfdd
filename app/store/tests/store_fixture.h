#pragma once
// A store wired to in-memory platform pieces and a manual clock.

#include "clock.h"
#include "preferences.h"
#include "secure_store.h"
#include "game_detection.h"
#include "in_process_media.h"
#include "sounds.h"
#include "chat_store.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>

#include <memory>

namespace velmarth::testing {

// No program runs: detection finds nothing and costs nothing.
struct NoPrograms final : ProgramLister {
    QCoro::Task<QSet<QString>> programNames() override { co_return QSet<QString>{}; }
};

// A plain PNG of the given size, as a user might pick it.
inline QByteArray testPng(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "png").write(image);
    return bytes;
}

struct StoreParts {
    std::shared_ptr<MemorySecureStore> secureStore = std::make_shared<MemorySecureStore>();
    std::shared_ptr<MemoryPreferences> preferences = std::make_shared<MemoryPreferences>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<RecordingSounds> sounds = std::make_shared<RecordingSounds>();
    std::shared_ptr<ProgramLister> programs = std::make_shared<NoPrograms>();
    std::shared_ptr<media::MediaClient> media =
        std::make_shared<media::InProcessMediaClient>(media::InProcessMediaHub::create());

    // Nothing listens on port 1 of the loopback address: requests fail fast.
    std::unique_ptr<ChatStore> makeStore(QString webAppUrl = QStringLiteral("http://127.0.0.1:1"),
                                         E2eeFactory factory = {})
    {
        return std::make_unique<ChatStore>(std::move(factory), StorePlatform{.webAppUrl = webAppUrl,
                                                                             .mustUpdate = {},
                                                                             .secureStore = secureStore,
                                                                             .preferences = preferences,
                                                                             .clock = clock,
                                                                             .media = media,
                                                                             .sounds = sounds,
                                                                             .programs = programs});
    }
};

}  // namespace velmarth::testing
