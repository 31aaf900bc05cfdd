#include "media/audio_pipeline.h"

#include <opus/opus.h>

#include <algorithm>

namespace velmarth::media {
namespace {

constexpr std::size_t kMaxPackets = 50;
// Past this depth the buffer skips ahead, so a burst does not leave a lasting delay.
constexpr std::size_t kMaxDepth = 6;
// Frames concealed after the last packet before the track falls silent.
constexpr int kConcealLimit = 3;
constexpr int kMaxOpusBytes = 1275;

std::uint32_t readU32(const char* p)
{
    return (std::uint32_t(std::uint8_t(p[0])) << 24) | (std::uint32_t(std::uint8_t(p[1])) << 16)
           | (std::uint32_t(std::uint8_t(p[2])) << 8) | std::uint32_t(std::uint8_t(p[3]));
}

// Sequence order that survives the wrap at 2^32.
bool before(std::uint32_t a, std::uint32_t b) { return std::int32_t(a - b) < 0; }

}  // namespace

AudioEncoder::AudioEncoder()
{
    int error = 0;
    encoder_ = opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK) encoder_ = nullptr;
    if (encoder_) {
        opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(32000));
        opus_encoder_ctl(encoder_, OPUS_SET_INBAND_FEC(1));
        opus_encoder_ctl(encoder_, OPUS_SET_PACKET_LOSS_PERC(5));
    }
}

AudioEncoder::~AudioEncoder()
{
    if (encoder_) opus_encoder_destroy(encoder_);
}

QByteArray AudioEncoder::encode(std::span<const std::int16_t> frame)
{
    if (!encoder_ || frame.size() != std::size_t(kFrameSamples)) return {};
    QByteArray payload(4 + kMaxOpusBytes, Qt::Uninitialized);
    const std::uint32_t sequence = sequence_++;
    for (int i = 0; i < 4; ++i) payload[i] = char(sequence >> (24 - 8 * i));
    const int bytes = opus_encode(encoder_, frame.data(), kFrameSamples,
                                  reinterpret_cast<unsigned char*>(payload.data()) + 4, kMaxOpusBytes);
    if (bytes < 0) return {};
    payload.resize(4 + bytes);
    return payload;
}

AudioReceiver::AudioReceiver()
{
    int error = 0;
    decoder_ = opus_decoder_create(kSampleRate, 1, &error);
    if (error != OPUS_OK) decoder_ = nullptr;
    frame_.resize(kFrameSamples);
}

AudioReceiver::~AudioReceiver()
{
    if (decoder_) opus_decoder_destroy(decoder_);
}

void AudioReceiver::push(const QByteArray& payload)
{
    if (payload.size() <= 4 || payload.size() > 4 + kMaxOpusBytes) return;
    const std::uint32_t sequence = readU32(payload.constData());
    if (nextSequence_ && before(sequence, *nextSequence_)) {
        ++late_;
        return;
    }
    packets_[sequence] = payload.mid(4);
    // Keep the newest when the sender runs far ahead of playback.
    while (packets_.size() > kMaxPackets) packets_.erase(packets_.begin());
}

bool AudioReceiver::next(std::span<std::int16_t> out)
{
    if (!decoder_) return false;
    if (!playing_) {
        if (packets_.size() < kStartDepth) return false;
        playing_ = true;
        missing_ = 0;
        nextSequence_ = packets_.begin()->first;
    }
    while (packets_.size() > kMaxDepth) packets_.erase(packets_.begin());
    if (!packets_.empty() && before(*nextSequence_, packets_.begin()->first) && packets_.size() > kStartDepth
        && packets_.begin()->first - *nextSequence_ > std::uint32_t(kConcealLimit))
        nextSequence_ = packets_.begin()->first;  // a long gap: resume at what is there

    const auto it = packets_.find(*nextSequence_);
    int samples = 0;
    if (it != packets_.end()) {
        samples = opus_decode(decoder_, reinterpret_cast<const unsigned char*>(it->second.constData()),
                              opus_int32(it->second.size()), out.data(), kFrameSamples, 0);
        packets_.erase(it);
        missing_ = 0;
    } else {
        if (packets_.empty() && ++missing_ > kConcealLimit) {
            playing_ = false;  // the sender went quiet (muted or gone): rebuffer
            nextSequence_.reset();
            return false;
        }
        // Loss concealment: the decoder carries on from what it last heard.
        samples = opus_decode(decoder_, nullptr, 0, out.data(), kFrameSamples, 0);
        ++concealed_;
    }
    ++*nextSequence_;
    if (samples != kFrameSamples) return false;
    return true;
}

void AudioReceiver::mixInto(std::span<std::int32_t> mix)
{
    if (!next(frame_)) {
        level_ = 0;
        return;
    }
    double energy = 0;
    for (const std::int16_t s : frame_) energy += double(s) * s;
    level_ = energy / kFrameSamples;
    if (!enabled || volume <= 0) return;
    const double gain = std::clamp(volume, 0.0, 4.0);
    for (std::size_t i = 0; i < mix.size() && i < frame_.size(); ++i) mix[i] += std::int32_t(frame_[i] * gain);
}

AudioMixer::AudioMixer(std::unique_ptr<AudioOutput> output) : output_(std::move(output))
{
    mix_.resize(kFrameSamples);
    output_->start([this](std::span<std::int16_t> out) { pull(out); });
}

AudioMixer::~AudioMixer() { output_->stop(); }

void AudioMixer::add(std::shared_ptr<AudioReceiver> receiver) { receivers_.push_back(std::move(receiver)); }

void AudioMixer::remove(const std::shared_ptr<AudioReceiver>& receiver) { std::erase(receivers_, receiver); }

void AudioMixer::pull(std::span<std::int16_t> out)
{
    std::fill(mix_.begin(), mix_.end(), 0);
    for (const auto& receiver : receivers_) receiver->mixInto(mix_);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = std::int16_t(std::clamp<std::int32_t>(i < mix_.size() ? mix_[i] : 0, -32768, 32767));
    if (onMixed) onMixed(out);
}

}  // namespace velmarth::media
