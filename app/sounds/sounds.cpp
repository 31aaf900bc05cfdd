#include "sounds/sounds.h"

#include <QDebug>
#include <QSoundEffect>
#include <QTimer>
#include <QUrl>

#include <exception>

namespace velmarth {

namespace {

void note(const QString &text) { qDebug().noquote() << QStringLiteral("sound: ") + text; }

int gLive = 0;

}  // namespace

void AssetSounds::_play(const QString &asset) {
    try {
        // An effect per sound, so a join and a leave right after it both play.
        auto *effect = new QSoundEffect();
        ++gLive;
        QObject::connect(effect, &QObject::destroyed, [] { --gLive; });
        effect->setVolume(static_cast<float>(kVolume));
        QObject::connect(effect, &QSoundEffect::statusChanged, effect, [effect] {
            if (effect->status() == QSoundEffect::Error) {
                note(QStringLiteral("couldn't load ") + effect->source().toString());
                effect->deleteLater();
            } else if (effect->status() == QSoundEffect::Ready) {
                // Without an audio device playing never reports its end.
                QTimer::singleShot(AssetSounds::lifetimeAfterLoad, effect, &QObject::deleteLater);
                if (!effect->isPlaying()) effect->deleteLater();
            }
        });
        // Disposed once it has played.
        QObject::connect(effect, &QSoundEffect::playingChanged, effect, [effect] {
            if (!effect->isPlaying() && effect->status() == QSoundEffect::Ready) effect->deleteLater();
        });
        effect->setSource(QUrl(QStringLiteral("qrc:/") + asset));
        effect->play();
    } catch (const std::exception &e) {
        note(QString::fromUtf8(e.what()));
    } catch (...) {
        note(QStringLiteral("unknown failure"));
    }
}

int AssetSounds::livePlayers() { return gLive; }

}  // namespace velmarth
