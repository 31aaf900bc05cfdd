#pragma once

// Call audio between the sound card and the wire: Opus coding, a small
// jitter buffer per received track, and the mix that goes to the speaker.
// Payload of an audio frame before encryption: [sequence: u32][Opus packet].

#include "media/audio_devices.h"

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
class AudioReceiver {
public:
    // Frames held before playback starts; each adds 20 ms of delay.
    static constexpr std::size_t kStartDepth = 2;

    AudioReceiver();
    ~AudioReceiver();
    AudioReceiver(const AudioReceiver&) = delete;
    AudioReceiver& operator=(const AudioReceiver&) = delete;

    void push(const QByteArray& payload);
    // Adds this track's next frame, at its volume, into the mix.
    void mixInto(std::span<std::int32_t> mix);

    bool enabled = true;
    double volume = 1.0;
    // Mean square of the last frame played, for speaker detection.
    double level() const { return level_; }
    std::size_t buffered() const { return packets_.size(); }
    int concealed() const { return concealed_; }
    int late() const { return late_; }

private:
    bool next(std::span<std::int16_t> out);

    OpusDecoder* decoder_ = nullptr;
    std::map<std::uint32_t, QByteArray> packets_;
    std::optional<std::uint32_t> nextSequence_;
    bool playing_ = false;
    int missing_ = 0;
    int concealed_ = 0;
    int late_ = 0;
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
