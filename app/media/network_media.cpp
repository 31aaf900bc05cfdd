/*
 * Runs calls over a WebSocket relay: JSON text messages carry join, participant, track and mute
 * events, and binary messages carry media frames tagged with a participant number and a track
 * number. NetworkMediaClient makes key providers and rooms. A NetworkRoom connects, waits until
 * joining settles, keeps remote participants and their publications, subscribes each one to an
 * audio receiver in the mixer or to a video track that decodes on its own thread, and tells
 * listeners through emitEvent. NetworkLocalParticipant publishes the microphone and the screen
 * share; each of their frames is encoded, sealed when the room is encrypted and then sent.
 * Teardown can run from inside any of these callbacks, so owned objects are freed on the next
 * event-loop turn through releaseLater, and RoomHold keeps the room itself alive until its
 * callback returns.
 */
#include "network_media.h"

#include "media/relay_protocol.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QUrl>
#include <QWebSocket>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <mutex>
#include <type_traits>
#include <variant>

namespace velmarth::media {
namespace {

using Json = nlohmann::ordered_json;

// connect reports failure if the join hasn't settled within 15 seconds.
constexpr int kJoinTimeoutMs = 15000;
// Track numbers are the first byte of every binary frame this client sends.
constexpr int kMicrophoneTrack = 0;
constexpr int kScreenTrack = 1;
// Encoding stays within full HD; larger choices keep their shape.
constexpr int kMaxShareWidth = 1920;
constexpr int kMaxShareHeight = 1080;
// Ceiling for the share frame rate; the rate chosen from the picture size is then clamped between
// 5 and this.
constexpr int kMaxShareRate = 15;
// A speaker is someone whose last frame was louder than this mean square.
constexpr double kSpeakingLevel = 300.0 * 300.0;

// Any other text, including an empty one, maps to unknown.
TrackSource sourceOf(const std::string& text)
{
    if (text == "microphone") return TrackSource::microphone;
    if (text == "screen_share") return TrackSource::screenShareVideo;
    if (text == "screen_share_audio") return TrackSource::screenShareAudio;
    return TrackSource::unknown;
}

// A missing key or a non-string value gives a null string.
QString text(const Json& json, const char* key)
{
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Only integral JSON numbers count; floats, strings and missing keys give nullopt.
std::optional<std::int64_t> number(const Json& json, const char* key)
{
    const auto it = json.find(key);
    if (it == json.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

// Participant 7's track 1 becomes "TR_7_1".
QString remoteSid(quint32 pid, int track) { return QStringLiteral("TR_%1_%2").arg(pid).arg(track); }

// Frees `owned` on the next turn of the event loop. A room is torn down from
// inside its own callbacks (a socket signal, a microphone or share frame, an
// event a listener reacts to): what sent the callback must outlive it.
template <typename T>
void releaseLater(T owned)
{
    // Only types that test as bool (pointers and smart pointers) skip an empty value; a container
    // such as remotes_ is always queued.
    if constexpr (std::is_constructible_v<bool, const T&>) {
        if (!owned) return;
    }
    QObject* app = QCoreApplication::instance();
    // With no application object there is no event loop, and `owned` is destroyed here as the
    // function returns.
    if (!app) return;
    // The queued lambda owns the value through a shared_ptr; the value is destroyed when the
    // lambda is destroyed after running on the next turn.
    QMetaObject::invokeMethod(
        app, [held = std::make_shared<T>(std::move(owned))] {}, Qt::QueuedConnection);
}

// Keeps a room alive while one of its callbacks runs: a listener may let go
// of the last reference from inside it. The room then goes on the next turn.
class RoomHold {
public:
    // Empty when the room isn't owned by a shared_ptr, in which case the hold does nothing.
    explicit RoomHold(NetworkRoom& room) : room_(room.weak_from_this().lock()) {}
    ~RoomHold()
    {
        // A use count of 1 means the hold is the last owner: destroying the room here would free
        // it inside its own callback, so it is deferred.
        if (room_ && room_.use_count() == 1) releaseLater(std::move(room_));
    }
    RoomHold(const RoomHold&) = delete;
    RoomHold& operator=(const RoomHold&) = delete;

private:
    std::shared_ptr<NetworkRoom> room_;
};

}  // namespace

QCoro::Task<void> NetworkKeyProvider::setKey(QString identity, QString key, int slot)
{
    // Failure here means an out-of-range slot or a failed derivation.
    if (!ring_->setKey(identity, key, slot)) throw MediaException("The frame key could not be set");
    co_return;
}

QCoro::Task<void> NetworkKeyProvider::setKeyIndex(QString identity, int slot)
{
    if (!ring_->setKeyIndex(identity, slot)) throw MediaException("The frame key index could not be set");
    co_return;
}

QCoro::Task<void> NetworkAudioTrack::enable()
{
    // The flag is set at once; the task completes without suspending.
    receiver_->enabled = true;
    co_return;
}

QCoro::Task<void> NetworkAudioTrack::disable()
{
    receiver_->enabled = false;
    co_return;
}

QCoro::Task<void> NetworkAudioTrack::setVolume(double volume)
{
    receiver_->volume = volume;
    co_return;
}

QCoro::Task<void> NetworkRemotePublication::setVideoQuality(VideoQuality quality)
{
    // Only stored; nothing else in this file reads it.
    quality_ = quality;
    co_return;
}

std::vector<std::shared_ptr<RemoteTrackPublication>> NetworkRemoteParticipant::trackPublications() const
{
    return {publications_.begin(), publications_.end()};
}

// Linear search by track number; null when that track isn't published.
std::shared_ptr<NetworkRemotePublication> NetworkRemoteParticipant::publication(int track) const
{
    for (const auto& p : publications_)
        if (p->number() == track) return p;
    return nullptr;
}

NetworkLocalParticipant::NetworkLocalParticipant(NetworkRoom* room, QString identity, QString name)
    : room_(room), identity_(std::move(identity)), name_(std::move(name))
{}

NetworkLocalParticipant::~NetworkLocalParticipant() { stop(); }

std::vector<std::shared_ptr<TrackPublication>> NetworkLocalParticipant::trackPublications() const
{
    std::vector<std::shared_ptr<TrackPublication>> all;
    if (microphone_) all.push_back(microphone_);
    if (screen_) all.push_back(screen_);
    return all;
}

// Turning off keeps the publication, stops the input and announces a mute. Turning on reuses the
// publication when one exists and unmutes it; otherwise it creates and publishes it. The encoder
// and encryptor are made once and kept across mutes.
QCoro::Task<void> NetworkLocalParticipant::setMicrophoneEnabled(bool enabled)
{
    if (!room_ || !room_->joined_) throw MediaException("The call isn't connected");
    if (!enabled) {
        if (microphone_ && !microphone_->muted_) {
            stopMicrophone();
            microphone_->muted_ = true;
            room_->localLevel_ = 0;  // a muted microphone is not speaking
            room_->sendText(Json{{"type", "mute"}, {"track", kMicrophoneTrack}, {"muted", true}});
        }
        co_return;
    }
    if (microphone_ && !microphone_->muted_) co_return;
    auto input = room_->devices_->microphone();
    // The callback captures this; stopMicrophone stops the input before the participant is
    // destroyed.
    if (!input || !input->start([this](std::span<const std::int16_t> frame) { sendAudio(frame); }))
        throw MediaException("The microphone couldn't be opened");
    input_ = std::move(input);
    if (!encoder_) encoder_ = std::make_unique<AudioEncoder>();
    // An encryptor exists only in encrypted rooms; without it, frames go out as encoded.
    if (!encryptor_ && room_->encrypted()) encryptor_ = std::make_unique<FrameEncryptor>(room_->ring(), identity_);
    if (!microphone_) {
        microphone_ = std::make_shared<NetworkLocalPublication>(QStringLiteral("TR_local_%1").arg(kMicrophoneTrack),
                                                                TrackSource::microphone, TrackKind::audio);
        room_->sendText(
            Json{{"type", "publish"}, {"track", kMicrophoneTrack}, {"kind", "audio"}, {"source", "microphone"}});
    } else {
        microphone_->muted_ = false;
        room_->sendText(Json{{"type", "mute"}, {"track", kMicrophoneTrack}, {"muted", false}});
    }
}

void NetworkLocalParticipant::sendAudio(std::span<const std::int16_t> frame)
{
    if (!room_ || !microphone_ || microphone_->muted_) return;
    room_->localLevel_ = 0;
    // Mean square of the frame's samples: {300, -300} gives 90000, which equals kSpeakingLevel and
    // so does not count as speaking.
    for (const std::int16_t s : frame) room_->localLevel_ += double(s) * s;
    room_->localLevel_ /= double(frame.size());
    QByteArray payload = encoder_->encode(frame);
    if (payload.isEmpty()) return;
    if (encryptor_) {
        payload = encryptor_->seal(payload);
        // No key yet: nothing leaves this device in the clear.
        if (payload.isEmpty()) {
            ++framesUnsent_;
            return;
        }
    }
    // sendFrame drops the frame unless the room is joined.
    room_->sendFrame(kMicrophoneTrack, payload);
    ++framesSent_;
}

// One share's capture, encoding and sealing, on a thread of its own; each
// frame ready for the relay goes to `send` on the UI thread.
class NetworkLocalParticipant::ShareSender {
public:
    // Shared with the capture thread's timer, which alone uses it once the sender is built.
    struct Capture {
        std::shared_ptr<ScreenCapture> screens;
        std::optional<QString> source;
        std::unique_ptr<VideoEncoder> encoder;
        std::unique_ptr<FrameEncryptor> encryptor;
        int sinceKeyFrame = 0;
        int keyFrameEvery = 30;
    };

    ShareSender(std::unique_ptr<Capture> capture, int rate, std::function<void(const QByteArray&)> send)
        : ui_(std::make_unique<QObject>()), send_(std::move(send)), thread_(QStringLiteral("share capture"))
    {
        std::shared_ptr<Capture> state(std::move(capture));
        // About one key frame every two seconds: at 15 pictures a second, every 30th.
        state->keyFrameEvery = rate * 2;
        // Starting at the period makes the very first encoded picture a key frame.
        state->sinceKeyFrame = state->keyFrameEvery;
        QObject* ui = ui_.get();
        ShareSender* sender = this;
        QObject* context = thread_.context();
        // The timer is made on the capture thread and parented to its context, so it runs and is
        // stopped there.
        thread_.post([state, rate, ui, sender, context] {
            auto* timer = new QTimer(context);
            timer->setTimerType(Qt::PreciseTimer);
            QObject::connect(timer, &QTimer::timeout, context, [state, ui, sender] {
                QByteArray frame = next(*state);
                // `ui` outlives this thread, which is joined before it goes,
                // and takes the frames still queued to it along.
                if (!frame.isEmpty())
                    QMetaObject::invokeMethod(
                        ui,
                        [sender, frame = std::move(frame)] {
                            if (sender->live_) sender->send_(frame);
                        },
                        Qt::QueuedConnection);
            });
            // Interval in whole milliseconds: a rate of 15 gives 66 ms.
            timer->start(1000 / rate);
        });
    }

    // No frame goes out after this, though the sender itself may only go on
    // the next turn (it may be stopped from inside its own frame).
    void stop() { live_ = false; }

private:
    static QByteArray next(Capture& capture)
    {
        const QImage picture = capture.screens->grab(capture.source);
        if (picture.isNull()) return {};
        // Key frames now and then let a viewer that missed frames catch up.
        const bool key = ++capture.sinceKeyFrame >= capture.keyFrameEvery;
        QByteArray payload = capture.encoder->encode(picture, key);
        if (payload.isEmpty()) return {};
        // The count restarts only after a key frame was actually encoded; if encoding failed, the
        // next tick asks again.
        if (key) capture.sinceKeyFrame = 0;
        if (capture.encryptor) {
            payload = capture.encryptor->seal(payload);
            if (payload.isEmpty()) return {};
        }
        // The relay's size limit includes the client header, so the check adds it to the sealed
        // payload.
        if (std::size_t(payload.size()) + relay::kClientHeaderBytes > relay::kMaxFrameBytes) {
            capture.sinceKeyFrame = capture.keyFrameEvery;  // too large for the relay: start again from a key frame
            return {};
        }
        return payload;
    }

    // Declared first, so it goes last: frames still queued to it are dropped.
    std::unique_ptr<QObject> ui_;
    std::function<void(const QByteArray&)> send_;
    bool live_ = true;
    // Declared last, so destroyed first: the capture thread is joined before send_ and ui_ go.
    MediaThread thread_;
};

// Also called from the destructor and from teardown.
void NetworkLocalParticipant::stop()
{
    stopMicrophone();
    if (share_) share_->stop();
    // The sender may be stopping from inside its own delivered frame, so it is freed on the next
    // turn.
    releaseLater(std::move(share_));
}

void NetworkLocalParticipant::stopMicrophone()
{
    // This may run inside the microphone's own frame callback.
    if (input_) input_->stop();
    releaseLater(std::move(input_));
}

QCoro::Task<void> NetworkLocalParticipant::setScreenShareEnabled(bool enabled,
                                                                 std::optional<ScreenShareCaptureOptions> options)
{
    // Turning off works even when the room is not connected.
    if (!enabled) {
        stopShare();
        co_return;
    }
    if (!room_ || !room_->joined_) throw MediaException("The call isn't connected");
    const ScreenShareCaptureOptions chosen = options.value_or(ScreenShareCaptureOptions{});
    // A first grab checks that the source can be captured and gives the picture size used for
    // encoding.
    const QImage first = room_->screens_->grab(chosen.sourceId);
    if (first.isNull()) throw MediaException("That screen can't be captured here");
    // stopShare may tell listeners about an unpublished track, and a listener may end the call, so
    // the connection is checked again.
    stopShare();
    if (!room_ || !room_->joined_) throw MediaException("The call isn't connected");

    // The chosen size, never larger than the picture, within full HD, in the picture's shape.
    QSize size = first.size();
    if (chosen.params.width > 0 && chosen.params.height > 0)
        size = size.boundedTo(QSize(chosen.params.width, chosen.params.height));
    // A 2560x1440 picture with no size asked for becomes 1920x1080; a 1280x720 picture stays as it
    // is.
    size = size.scaled(size.boundedTo(QSize(kMaxShareWidth, kMaxShareHeight)), Qt::KeepAspectRatio);
    // Fewer pictures a second for larger ones, so the cost stays alike.
    const double pixels = double(size.width()) * size.height();
    // 1920x1080 gives 15 x 921600 / 2073600 = 6.67, so 6 a second; 1280x720 or smaller gives 15.
    int rate = std::clamp(int(kMaxShareRate * 1280.0 * 720.0 / std::max(pixels, 1.0)), 5, kMaxShareRate);
    if (chosen.maxFrameRate > 0) rate = std::min(rate, chosen.maxFrameRate);
    if (chosen.params.maxFramerate > 0) rate = std::min(rate, chosen.params.maxFramerate);
    // 1.5 Mbit/s unless a maximum is given, which is honoured only up to 2.5 Mbit/s.
    const int bitRate = chosen.params.maxBitrate > 0 ? std::min(chosen.params.maxBitrate, 2'500'000) : 1'500'000;

    auto capture = std::make_unique<ShareSender::Capture>();
    capture->encoder = std::make_unique<VideoEncoder>(size.width(), size.height(), rate, bitRate);
    // Failing here throws before anything is published.
    if (!capture->encoder->ready()) throw MediaException("Screen sharing couldn't start");
    if (room_->encrypted()) capture->encryptor = std::make_unique<FrameEncryptor>(room_->ring(), identity_);
    capture->screens = room_->screens_;
    capture->source = chosen.sourceId;
    screen_ = std::make_shared<NetworkLocalPublication>(QStringLiteral("TR_local_%1").arg(kScreenTrack),
                                                        TrackSource::screenShareVideo, TrackKind::video);
    room_->sendText(Json{{"type", "publish"}, {"track", kScreenTrack}, {"kind", "video"}, {"source", "screen_share"}});
    // The callback goes quiet once screen_ is cleared by stopShare, even for frames already
    // queued.
    share_ = std::make_unique<ShareSender>(std::move(capture), rate, [this](const QByteArray& frame) {
        if (!room_ || !screen_) return;
        room_->sendFrame(kScreenTrack, frame);
        ++videoFramesSent_;
    });
}

void NetworkLocalParticipant::stopShare()
{
    if (share_) share_->stop();
    releaseLater(std::move(share_));
    if (!screen_) return;
    // screen_ is cleared before any event, so a listener that reacts sees no share any more.
    auto publication = std::move(screen_);
    if (room_ && room_->joined_) {
        // A listener may drop the last reference to the room while handling the event.
        const RoomHold hold(*room_);
        room_->sendText(Json{{"type", "unpublish"}, {"track", kScreenTrack}});
        room_->emitEvent(LocalTrackUnpublished{publication});
    }
}

// Shared by the track and the jobs posted to its thread, so it outlives whichever finishes last.
struct NetworkVideoTrack::Decoding {
    std::shared_ptr<FrameDecryptor> decryptor;
    VideoDecoder decoder;
    std::mutex mutex;
    QSize fitInto;  // under the mutex: set by the views, read by the thread
};

NetworkVideoTrack::NetworkVideoTrack(QString sid, std::shared_ptr<FrameDecryptor> decryptor)
    : sid_(std::move(sid)), decoding_(std::make_shared<Decoding>())
{
    decoding_->decryptor = std::move(decryptor);
}

// Joins the decoding thread first, so no job still runs while the track's other members are
// destroyed.
NetworkVideoTrack::~NetworkVideoTrack() { thread_.reset(); }

void NetworkVideoTrack::viewsChanged(bool started)
{
    {
        const std::lock_guard lock(decoding_->mutex);
        // Each change of the views updates the fit size; only the first view to attach starts the
        // thread and resets the decoder.
        decoding_->fitInto = viewSize();
    }
    if (!started) return;
    if (!thread_) thread_ = std::make_unique<MediaThread>(QStringLiteral("share decoding"));
    // Frames were skipped while nobody watched: start again from a key frame.
    thread_->post([decoding = decoding_] { decoding->decoder.reset(); });
}

void NetworkVideoTrack::receive(const QByteArray& frame)
{
    ++received_;
    // Frames arriving while nobody watches are counted in received_ but neither decrypted nor
    // decoded.
    if (!watched() || !thread_) return;
    ++queued_;
    thread_->post([decoding = decoding_, frame, self = this] {
        std::optional<QByteArray> plain = frame;
        // The decryptor runs only on this thread for video, as FrameDecryptor needs one thread at
        // a time.
        if (decoding->decryptor) plain = decoding->decryptor->open(frame);
        if (!plain) return;  // dropped and counted, never shown
        QImage picture = decoding->decoder.decode(*plain);
        if (picture.isNull()) return;
        QSize fit;
        {
            const std::lock_guard lock(decoding->mutex);
            fit = decoding->fitInto;
        }
        // A 1920x1080 picture fitted into 640x640 is shown at 640x360; with no view size the
        // picture keeps its own size.
        const QSize shown = fit.isEmpty() ? picture.size() : picture.size().scaled(fit, Qt::KeepAspectRatio);
        if (shown != picture.size() && !shown.isEmpty())
            picture = picture.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // The track joins this thread before it goes, so `self` is there.
        QMetaObject::invokeMethod(
            self,
            [self, picture = std::move(picture)] {
                ++self->decoded_;
                self->deliverFrame(picture);
            },
            Qt::QueuedConnection);
    });
}

// Cancelling or destroying the handle only marks its slot inactive; emitEvent removes inactive
// slots before the next delivery.
class NetworkRoom::Listener : public RoomListener {
public:
    explicit Listener(std::shared_ptr<ListenerSlot> slot) : slot_(std::move(slot)) {}
    ~Listener() override { slot_->active = false; }
    QCoro::Task<void> cancel() override
    {
        slot_->active = false;
        co_return;
    }

private:
    std::shared_ptr<ListenerSlot> slot_;
};

NetworkRoom::NetworkRoom(RoomOptions options, std::shared_ptr<AudioDevices> devices,
                         std::shared_ptr<ScreenCapture> screens)
    : options_(std::move(options)), devices_(std::move(devices)), screens_(std::move(screens))
{
    // Speakers are rechecked five times a second while joined.
    speakerTimer_.setInterval(200);
    QObject::connect(&speakerTimer_, &QTimer::timeout, this, [this] { checkSpeakers(); });
}

NetworkRoom::~NetworkRoom()
{
    // Set first so that teardown emits no events from a dying room.
    closing_ = true;
    teardown();
}

std::unique_ptr<RoomListener> NetworkRoom::createListener(std::function<void(const RoomEvent&)> onEvent)
{
    auto slot = std::make_shared<ListenerSlot>(ListenerSlot{std::move(onEvent), true});
    listeners_.push_back(slot);
    return std::make_unique<Listener>(slot);
}

std::shared_ptr<FrameKeyRing> NetworkRoom::ring() const
{
    // Only this client's key provider has a ring; any other provider gives null, which connect
    // refuses for encrypted rooms.
    const auto provider = std::dynamic_pointer_cast<NetworkKeyProvider>(options_.keyProvider);
    return provider ? provider->ring() : nullptr;
}

QCoro::Task<void> NetworkRoom::connect(QString url, QString token)
{
    if (socket_) throw MediaException("The room is already connected");
    if (encrypted() && !ring()) throw MediaException("Encrypted rooms need this client's key provider");
    QUrl address(url);
    // http and https are accepted and mapped to ws and wss; a bare host gets the relay's path.
    if (address.scheme() == QLatin1String("http")) address.setScheme(QStringLiteral("ws"));
    if (address.scheme() == QLatin1String("https")) address.setScheme(QStringLiteral("wss"));
    if (address.path().isEmpty() || address.path() == QLatin1String("/"))
        address.setPath(QString::fromLatin1(relay::kPath.data(), qsizetype(relay::kPath.size())));
    if (!address.isValid() || (address.scheme() != QLatin1String("ws") && address.scheme() != QLatin1String("wss")))
        throw MediaException("The media server's address isn't usable");

    // Joining is settled by one of three things: a joined message, the close of the socket, or the
    // timeout; each sets settled_ and emits joinSettled.
    token_ = token;
    failure_.clear();
    settled_ = false;
    socket_ = std::make_unique<QWebSocket>();
    // Room for the largest relayed frame plus its header, with 64 KiB to spare.
    socket_->setMaxAllowedIncomingMessageSize(relay::kMaxFrameBytes + relay::kRelayHeaderBytes + 64 * 1024);
    QObject::connect(socket_.get(), &QWebSocket::connected, this, [this] {
        sendText(Json{{"type", "join"}, {"token", token_.toStdString()}});
    });
    QObject::connect(socket_.get(), &QWebSocket::textMessageReceived, this, &NetworkRoom::onText);
    QObject::connect(socket_.get(), &QWebSocket::binaryMessageReceived, this, &NetworkRoom::onBinary);
    QObject::connect(socket_.get(), &QWebSocket::disconnected, this, &NetworkRoom::onClosed);
    QTimer::singleShot(kJoinTimeoutMs, this, [this] {
        // Once settled by a reply or a close, the timeout does nothing.
        if (settled_) return;
        failure_ = QStringLiteral("The media server didn't answer");
        settled_ = true;
        emit joinSettled();
    });
    socket_->open(address);

    QPointer<NetworkRoom> self(this);
    // Holds a reference to the room across the wait.
    auto keepAlive = shared_from_this();
    while (!settled_) {
        auto settled = qCoro(this, &NetworkRoom::joinSettled);
        co_await std::move(settled);
    }
    if (!self) throw MediaException("The call was closed");
    if (!joined_) {
        const QString failure = failure_.isEmpty() ? QStringLiteral("The media server refused the call") : failure_;
        // Torn down with closing_ set so no event goes out; socket_ is released, so a later
        // connect is not refused as already connected.
        closing_ = true;
        teardown();
        closing_ = false;
        throw MediaException(failure.toStdString());
    }
}

void NetworkRoom::sendText(const Json& message)
{
    // Messages sent without a socket are silently dropped.
    if (socket_) socket_->sendTextMessage(QString::fromStdString(message.dump()));
}

void NetworkRoom::sendFrame(int track, const QByteArray& frame)
{
    if (!socket_ || !joined_) return;
    QByteArray message;
    message.reserve(frame.size() + 1);
    // The relay sees one track byte followed by the sealed or encoded frame.
    message.append(char(track));
    message.append(frame);
    socket_->sendBinaryMessage(message);
}

std::shared_ptr<NetworkRemoteParticipant> NetworkRoom::addRemote(const Json& entry)
{
    const auto pid = number(entry, "pid");
    // Participant numbers must be positive; a number already present is ignored and gives null.
    if (!pid || *pid <= 0) return nullptr;
    for (const auto& r : remotes_)
        if (r->pid() == quint32(*pid)) return nullptr;
    auto remote =
        std::make_shared<NetworkRemoteParticipant>(quint32(*pid), text(entry, "identity"), text(entry, "name"));
    remotes_.push_back(remote);
    return remote;
}

std::shared_ptr<NetworkRemotePublication> NetworkRoom::addPublication(NetworkRemoteParticipant& participant,
                                                                      const Json& entry)
{
    const auto track = number(entry, "track");
    // Tracks must fit in one byte (0..255), matching the track byte of binary frames; a duplicate
    // track number is ignored.
    if (!track || *track < 0 || *track > 255 || participant.publication(int(*track))) return nullptr;
    const auto kind = text(entry, "kind") == QLatin1String("video") ? TrackKind::video : TrackKind::audio;
    const auto muted = entry.find("muted");
    auto publication = std::make_shared<NetworkRemotePublication>(
        remoteSid(participant.pid(), int(*track)), int(*track), kind, sourceOf(text(entry, "source").toStdString()),
        muted != entry.end() && muted->is_boolean() && muted->get<bool>());
    participant.publications_.push_back(publication);
    return publication;
}

void NetworkRoom::subscribe(const std::shared_ptr<NetworkRemoteParticipant>& participant,
                            const std::shared_ptr<NetworkRemotePublication>& publication)
{
    // Subscribing twice does nothing.
    if (publication->subscribed_) return;
    // One decryptor per publication, bound to the sender's identity, so its replay windows are
    // that track's.
    if (encrypted()) publication->decryptor_ = std::make_shared<FrameDecryptor>(ring(), participant->identity());
    if (publication->kind() == TrackKind::audio) {
        auto receiver = std::make_shared<AudioReceiver>();
        if (mixer_) mixer_->add(receiver);
        publication->subscribed_ = std::make_shared<NetworkAudioTrack>(publication->sid(), receiver);
    } else {
        // Video frames are opened on the track's own thread.
        publication->subscribed_ = std::make_shared<NetworkVideoTrack>(publication->sid(), publication->decryptor_);
    }
    emitEvent(TrackSubscribed{participant, publication, publication->subscribed_});
}

void NetworkRoom::unsubscribe(const std::shared_ptr<NetworkRemoteParticipant>& participant,
                              const std::shared_ptr<NetworkRemotePublication>& publication)
{
    auto track = std::move(publication->subscribed_);
    if (!track) return;
    // Drop counts are folded into dropped_ before the decryptor goes, so framesDropped keeps them.
    if (publication->decryptor_) dropped_ += publication->decryptor_->dropped();
    publication->decryptor_.reset();
    if (auto audio = std::dynamic_pointer_cast<NetworkAudioTrack>(track); audio && mixer_)
        mixer_->remove(audio->receiver());
    emitEvent(TrackUnsubscribed{participant, publication, track});
}

void NetworkRoom::onText(const QString& message)
{
    const RoomHold hold(*this);
    Json json;
    try {
        json = Json::parse(message.toStdString());
    } catch (const Json::exception&) {
        return;  // not ours to guess at
    }
    if (!json.is_object()) return;
    const std::string type = text(json, "type").toStdString();

    // A second joined message is ignored.
    if (type == "joined" && !joined_) {
        joined_ = true;
        // The joined message's identity becomes the local identity used for the key ring when
        // sealing.
        local_ = std::make_shared<NetworkLocalParticipant>(this, text(json, "identity"), QString());
        mixer_ = std::make_unique<AudioMixer>(devices_->speaker());
        // The mixer's output is handed on to onPlayed, when one is set.
        mixer_->onMixed = [this](std::span<const std::int16_t> frame) {
            if (onPlayed) onPlayed(frame);
        };
        const auto participants = json.find("participants");
        std::vector<std::shared_ptr<NetworkRemoteParticipant>> present;
        if (participants != json.end() && participants->is_array()) {
            for (const auto& entry : *participants) {
                if (!entry.is_object()) continue;
                auto remote = addRemote(entry);
                if (!remote) continue;
                const auto tracks = entry.find("tracks");
                if (tracks != entry.end() && tracks->is_array())
                    for (const auto& t : *tracks)
                        if (t.is_object()) addPublication(*remote, t);
                present.push_back(remote);
            }
        }
        speakerTimer_.start();
        // Tracks already in the room are subscribed once the caller has the room.
        post([present](NetworkRoom& room) {
            for (const auto& remote : present)
                for (const auto& publication : remote->publications_) {
                    if (!room.joined_) return;  // torn down by a listener meanwhile
                    room.subscribe(remote, publication);
                }
        });
        settled_ = true;
        emit joinSettled();
        return;
    }
    if (type == "error") {
        // Kept as the reason given when the join fails or the call later closes.
        failure_ = text(json, "message");
        return;  // the relay closes next
    }
    if (!joined_) return;

    const auto pid = number(json, "pid");
    std::shared_ptr<NetworkRemoteParticipant> remote;
    // Participants are matched by number; events naming an unknown number fall through the
    // branches below.
    for (const auto& r : remotes_)
        if (pid && r->pid() == quint32(*pid)) remote = r;

    // A listener may tear the room down at any event below: what follows
    // must then do nothing more.
    if (type == "participant_joined") {
        if (auto added = addRemote(json)) emitEvent(ParticipantConnected{added});
    } else if (type == "participant_left" && remote) {
        // Iterates a copy, since listeners called by each unsubscribe may change the room.
        for (const auto& publication : std::vector(remote->publications_)) unsubscribe(remote, publication);
        std::erase(remotes_, remote);
        emitEvent(ParticipantDisconnected{remote});
    } else if (type == "track_published" && remote) {
        if (auto publication = addPublication(*remote, json)) {
            emitEvent(TrackPublished{remote, publication});
            // joined_ is read again because a listener of TrackPublished may have torn the room
            // down.
            if (joined_) subscribe(remote, publication);
        }
    } else if (type == "track_unpublished" && remote) {
        const auto track = number(json, "track");
        if (auto publication = track ? remote->publication(int(*track)) : nullptr) {
            unsubscribe(remote, publication);
            std::erase(remote->publications_, publication);
            emitEvent(TrackUnpublished{remote, publication});
        }
    } else if (type == "track_muted" && remote) {
        const auto track = number(json, "track");
        const auto muted = json.find("muted");
        auto publication = track ? remote->publication(int(*track)) : nullptr;
        // An event goes out only when the muted state actually changes.
        if (publication && muted != json.end() && muted->is_boolean() && publication->muted_ != muted->get<bool>()) {
            publication->muted_ = muted->get<bool>();
            if (publication->muted_)
                emitEvent(TrackMuted{remote, publication});
            else
                emitEvent(TrackUnmuted{remote, publication});
        }
    }
}

void NetworkRoom::onBinary(const QByteArray& data)
{
    const RoomHold hold(*this);
    // The first four bytes are the sender's number, big-endian, and byte 4 is its track; a message
    // no longer than the relay header carries no payload and is ignored.
    if (!joined_ || std::size_t(data.size()) <= relay::kRelayHeaderBytes) return;
    quint32 pid = 0;
    for (int i = 0; i < 4; ++i) pid = (pid << 8) | std::uint8_t(data[i]);
    const int track = std::uint8_t(data[4]);
    for (const auto& remote : remotes_) {
        if (remote->pid() != pid) continue;
        const auto publication = remote->publication(track);
        if (!publication || !publication->subscribed_) return;
        QByteArray payload = data.mid(int(relay::kRelayHeaderBytes));
        // Video goes to the track still sealed, to be opened and decoded on the track's thread;
        // audio is opened here, on the UI thread.
        if (auto video = std::dynamic_pointer_cast<NetworkVideoTrack>(publication->subscribed_)) {
            video->receive(payload);
            return;
        }
        if (publication->decryptor_) {
            auto plain = publication->decryptor_->open(payload);
            if (!plain) return;  // dropped and counted, never played
            payload = std::move(*plain);
        }
        if (auto audio = std::dynamic_pointer_cast<NetworkAudioTrack>(publication->subscribed_))
            audio->receiver()->push(payload);
        return;
    }
}

void NetworkRoom::checkSpeakers()
{
    const RoomHold hold(*this);
    std::vector<QString> now;
    std::vector<std::shared_ptr<Participant>> participants;
    // The microphone's level is reset to 0 on mute, so a muted local participant never counts as
    // speaking.
    if (local_ && localLevel_ > kSpeakingLevel) {
        now.push_back(local_->identity());
        participants.push_back(local_);
    }
    for (const auto& remote : remotes_) {
        for (const auto& publication : remote->publications_) {
            auto audio = std::dynamic_pointer_cast<NetworkAudioTrack>(publication->subscribed_);
            if (audio && audio->receiver()->level() > kSpeakingLevel) {
                now.push_back(remote->identity());
                participants.push_back(remote);
                // One loud audio track is enough to list the participant once.
                break;
            }
        }
    }
    // Compared by identity and order, so an event goes out only when the list changes.
    if (now == speakers_) return;
    speakers_ = now;
    emitEvent(ActiveSpeakersChanged{participants});
}

void NetworkRoom::onClosed()
{
    const bool wasJoined = joined_;
    // A close before settling ends the join wait with a failure instead of a disconnect event.
    if (!settled_) {
        if (failure_.isEmpty()) failure_ = QStringLiteral("The media server closed the connection");
        settled_ = true;
        emit joinSettled();
        return;
    }
    // A close the user asked for, or one before joining, is not reported.
    if (closing_ || !wasJoined) return;
    const QString reason = failure_.isEmpty() ? QStringLiteral("server") : failure_;
    // Told on the next turn, not inside the socket's own close signal: the
    // listener tears the call down, and the socket must be done by then.
    post([reason](NetworkRoom& room) {
        room.teardown();
        // At most one RoomDisconnected goes out over the room's life.
        if (room.closing_ || room.disconnectedOnce_) return;
        room.disconnectedOnce_ = true;
        room.emitEvent(RoomDisconnected{reason});
    });
}

void NetworkRoom::teardown()
{
    // Any of what goes here may be inside its own callback right now (the
    // socket in its close signal, the microphone in a frame, the mixer in a
    // pull, a track in a delivery): each goes on the next turn.
    speakerTimer_.stop();
    if (local_) local_->stop();
    if (socket_) {
        // Disconnecting the signals first keeps close() from calling onClosed again.
        socket_->disconnect(this);
        socket_->close();
        socket_.release()->deleteLater();
    }
    // A mix that is still running finds no callback and reaches nobody.
    if (mixer_) mixer_->onMixed = nullptr;
    releaseLater(std::move(mixer_));
    for (const auto& remote : remotes_)
        for (const auto& publication : remote->publications_)
            if (publication->decryptor_) dropped_ += publication->decryptor_->dropped();
    releaseLater(std::exchange(remotes_, {}));
    // A pending subscribe job checks this flag and stops.
    joined_ = false;
}

QCoro::Task<void> NetworkRoom::disconnect()
{
    closing_ = true;
    teardown();
    co_return;
}

QCoro::Task<void> NetworkRoom::dispose()
{
    closing_ = true;
    teardown();
    // Unlike disconnect, this also turns off every listener.
    for (auto& slot : listeners_) slot->active = false;
    co_return;
}

int NetworkRoom::framesDropped() const
{
    // Drops of torn-down or unsubscribed tracks, plus those of live decryptors, which serve video
    // tracks too.
    int total = dropped_;
    for (const auto& remote : remotes_)
        for (const auto& publication : remote->publications_)
            if (publication->decryptor_) total += publication->decryptor_->dropped();
    return total;
}

std::vector<std::shared_ptr<RemoteParticipant>> NetworkRoom::remoteParticipants() const
{
    return {remotes_.begin(), remotes_.end()};
}

std::shared_ptr<NetworkRemoteParticipant> NetworkRoom::remote(const QString& identity) const
{
    for (const auto& r : remotes_)
        if (r->identity() == identity) return r;
    return nullptr;
}

void NetworkRoom::emitEvent(const RoomEvent& event)
{
    // A room its user hung up says nothing more.
    if (closing_) return;
    // Cancelled listeners are removed, and the remaining ones are called from a copy, since a
    // callback may add listeners. Each is checked again because an earlier callback may cancel a
    // later one.
    std::erase_if(listeners_, [](const auto& slot) { return !slot->active; });
    for (const auto& slot : std::vector(listeners_))
        if (slot->active) slot->onEvent(event);
}

void NetworkRoom::post(std::function<void(NetworkRoom&)> fn)
{
    QMetaObject::invokeMethod(
        this,
        [self = QPointer<NetworkRoom>(this), fn = std::move(fn)] {
            // The job is skipped if the room is already gone when the turn comes.
            if (!self) return;
            const RoomHold hold(*self);
            fn(*self);
        },
        Qt::QueuedConnection);
}

NetworkMediaClient::NetworkMediaClient(std::shared_ptr<AudioDevices> devices, std::shared_ptr<ScreenCapture> screens)
    : devices_(std::move(devices)), screens_(std::move(screens))
{}

QCoro::Task<std::shared_ptr<KeyProvider>> NetworkMediaClient::createKeyProvider(KeyProviderOptions options)
{
    co_return std::make_shared<NetworkKeyProvider>(std::move(options));
}

std::shared_ptr<Room> NetworkMediaClient::createRoom(RoomOptions options)
{
    auto room = std::make_shared<NetworkRoom>(std::move(options), devices_, screens_);
    // Rooms that no longer exist are pruned whenever a new one is made.
    std::erase_if(rooms_, [](const auto& weak) { return weak.expired(); });
    rooms_.push_back(room);
    return room;
}

std::vector<std::shared_ptr<NetworkRoom>> NetworkMediaClient::rooms() const
{
    std::vector<std::shared_ptr<NetworkRoom>> all;
    for (const auto& weak : rooms_)
        if (auto room = weak.lock()) all.push_back(room);
    return all;
}

std::shared_ptr<NetworkRoom> NetworkMediaClient::lastRoom() const
{
    const auto all = rooms();
    // The newest room still alive, or null.
    return all.empty() ? nullptr : all.back();
}

QCoro::Task<std::vector<CaptureSource>> NetworkMediaClient::captureSources(QSize thumbnailSize)
{
    // Grabbing and encoding every thumbnail takes a while: the caller's
    // dialog stays live meanwhile.
    using Outcome = std::variant<std::vector<CaptureSource>, std::exception_ptr>;
    // Exceptions from the source listing are carried back in the variant and rethrown on the
    // caller's side after the await.
    QFuture<Outcome> future = QtConcurrent::run([screens = screens_, thumbnailSize]() -> Outcome {
        try {
            return screens->sources(thumbnailSize);
        } catch (...) {
            return std::current_exception();
        }
    });
    Outcome outcome = co_await future;
    if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*failure);
    co_return std::get<std::vector<CaptureSource>>(std::move(outcome));
}

}  // namespace velmarth::media
