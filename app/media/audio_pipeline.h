#pragma once

// Call audio between the sound card and the wire: Opus coding, a small
// jitter buffer per received track, and the mix that goes to the speaker.
// Payload of an audio frame before encryption: [sequence: u32][Opus packet].

#include "audio_devices.h"

#include <QByteArray>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct OpusEncoder;
struct OpusDecoder;

namespace velmarth::media {

class AudioEncoder {
public:
    AudioEncoder();
    ~AudioEncoder();
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;
    // One 20 ms frame to a payload; empty when the codec refused it.
    QByteArray encode(std::span<const std::int16_t> frame);

private:
    OpusEncoder* encoder_ = nullptr;
    std::uint32_t sequence_ = 0;
};

// One remote audio track's playback: payloads in, 20 ms frames out.
//
// The buffer aims at a depth that covers how unevenly packets have arrived
// lately (it follows the arrivals up and, as they calm down, back down).
// Audio held above that depth, as after a stall, is played a little faster
// until the depth is back, so a hiccup never leaves a lasting delay and the
// sound that was held is heard rather than dropped. While nothing arrives the
// buffer waits where it is: what comes after the gap still plays.
class AudioReceiver {
public:
    // Frames of depth the buffer aims at before it has seen any arrivals.
    static constexpr int kStartTarget = 1;
    // Audio held at most; a longer stall loses its oldest frames.
    static constexpr std::size_t kMaxPackets = 250;

    AudioReceiver();
    ~AudioReceiver();
    AudioReceiver(const AudioReceiver&) = delete;
    AudioReceiver& operator=(const AudioReceiver&) = delete;

    void push(const QByteArray& payload);
    // Adds this track's next frame, at its volume, into the mix.
    void mixInto(std::span<std::int32_t> mix);
    // The track's next frame as it plays; false (and `out` untouched) while it
    // has nothing to play.  Each call is 20 ms of playback.
    bool pull(std::span<std::int16_t> out);

    bool enabled = true;
    double volume = 1.0;
    // Mean square of the last frame played, for speaker detection.
    double level() const { return level_; }
    // Audio waiting to be played, in frames.
    double delayFrames() const;
    // The depth the buffer aims at, in frames.
    int targetFrames() const { return target_; }
    // Packets decoded and played, frames made up for missing ones, packets
    // that came after their time had passed, and packets lost to the cap.
    int played() const { return played_; }
    int concealed() const { return concealed_; }
    int late() const { return late_; }
    int overflowed() const { return overflowed_; }

private:
    bool decodeNext();
    void noteArrival(std::uint32_t sequence);
    void compress(std::vector<std::int16_t>& frame, double level) const;
    void restart();

    OpusDecoder* decoder_ = nullptr;
    std::map<std::uint32_t, QByteArray> packets_;
    std::optional<std::uint32_t> nextSequence_;
    std::optional<std::uint32_t> waitedFor_;
    // Decoded samples not played yet.
    std::vector<std::int16_t> pcm_;
    bool playing_ = false;
    bool draining_ = false;
    int underrun_ = 0;
    // Playback clock: one tick per frame pulled.
    std::uint64_t tick_ = 0;
    std::optional<std::pair<std::uint64_t, std::uint32_t>> lastArrival_;
    // How much later than its predecessor each packet came, in frames, with
    // older arrivals counting less and less.
    std::vector<double> lateness_;
    int target_ = kStartTarget;
    int played_ = 0;
    int concealed_ = 0;
    int late_ = 0;
    int overflowed_ = 0;
    double level_ = 0;
    std::vector<std::int16_t> frame_;
};

// Mixes every live receiver into the speaker.
class AudioMixer {
public:
    explicit AudioMixer(std::unique_ptr<AudioOutput> output);
    ~AudioMixer();
    void add(std::shared_ptr<AudioReceiver> receiver);
    void remove(const std::shared_ptr<AudioReceiver>& receiver);
    // Called after each frame was mixed (the frame as played).
    std::function<void(std::span<const std::int16_t>)> onMixed;

private:
    void pull(std::span<std::int16_t> out);
    std::unique_ptr<AudioOutput> output_;
    std::vector<std::shared_ptr<AudioReceiver>> receivers_;
    std::vector<std::int32_t> mix_;
};

}  // namespace velmarth::media
