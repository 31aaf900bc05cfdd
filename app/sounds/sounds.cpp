#include "sounds.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>
#include <QSoundEffect>
#include <QTimer>

#include <exception>

namespace velmarth {

namespace {

void note(const QString& text) { qDebug().noquote() << QStringLiteral("sound: ") + text; }

int gLive = 0;

// Deleted from the event loop, never inside one of the player's own calls;
// safe to ask twice.
void dispose(SoundPlayer* player)
{
    QPointer<SoundPlayer> guard(player);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [guard] { delete guard.data(); }, Qt::QueuedConnection);
}

// The platform's player: one QSoundEffect.
class EffectPlayer final : public SoundPlayer {
public:
    EffectPlayer() : effect_(new QSoundEffect(this))
    {
        QObject::connect(effect_, &QSoundEffect::statusChanged, this, [this] { changed(); });
        QObject::connect(effect_, &QSoundEffect::playingChanged, this, [this] { changed(); });
    }

    void setVolume(double volume) override { effect_->setVolume(static_cast<float>(volume)); }
    void setSource(const QUrl& source) override { effect_->setSource(source); }
    void play() override { effect_->play(); }
    Status status() const override
    {
        switch (effect_->status()) {
        case QSoundEffect::Ready:
            return Status::ready;
        case QSoundEffect::Error:
            return Status::error;
        default:
            return Status::loading;
        }
    }
    bool isPlaying() const override { return effect_->isPlaying(); }

private:
    void changed()
    {
        if (onChange) onChange();
    }

    QSoundEffect* effect_;
};

}  // namespace

void AssetSounds::_play(const QString& asset, const SoundPlayerFactory& players)
{
    try {
        // A player per sound, so a join and a leave right after it both play.
        std::unique_ptr<SoundPlayer> made = players ? players() : std::make_unique<EffectPlayer>();
        SoundPlayer* player = made.release();
        ++gLive;
        QObject::connect(player, &QObject::destroyed, [] { --gLive; });
        const QUrl source(QStringLiteral("qrc:/") + asset);
        bool timed = false;
        bool started = false;
        bool done = false;
        // Disposed once it has played, or when it cannot.  A player that is
        // ready before play() (a sample already loaded) has not played yet.
        player->onChange = [player, source, timed, started, done]() mutable {
            if (done) return;
            if (player->status() == SoundPlayer::Status::error) {
                note(QStringLiteral("couldn't load ") + source.toString());
                done = true;
                dispose(player);
                return;
            }
            if (player->status() != SoundPlayer::Status::ready) return;
            if (!timed) {
                timed = true;
                // Without an audio device playing never reports its end.
                QTimer::singleShot(AssetSounds::lifetimeAfterLoad, player, [player] { dispose(player); });
            }
            if (player->isPlaying()) {
                started = true;
            } else if (started) {
                done = true;
                dispose(player);
            }
        };
        player->setVolume(kVolume);
        player->setSource(source);
        player->play();
    } catch (const std::exception& e) {
        note(QString::fromUtf8(e.what()));
    } catch (...) {
        note(QStringLiteral("unknown failure"));
    }
}

int AssetSounds::livePlayers() { return gLive; }

}  // namespace velmarth
