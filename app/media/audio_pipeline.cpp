#include "audio_pipeline.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>

namespace velmarth::media {
namespace {

// Frames made up in a row when nothing arrives, before the track falls silent.
constexpr int kConcealLimit = 3;
// A gap of more missing frames than this is skipped rather than made up.
constexpr std::uint32_t kLongGap = 3;
// After this long with nothing to play the track starts again from a fresh buffer.
constexpr int kRebufferAfter = 50;
constexpr int kMaxTarget = 25;
// Share of arrivals the target depth must cover, and the weight each new
// arrival takes from the older ones (about four seconds of memory).
constexpr double kCovered = 0.95;
constexpr double kForget = 0.995;
constexpr int kLatenessBins = 64;
// Frames quieter than this mean square may be shortened a lot; louder ones
// lose one pitch period at a time.
constexpr double kQuietLevel = 150.0 * 150.0;
constexpr int kMinLag = kFrameSamples / 8;  // 2.5 ms
constexpr int kComparedSamples = kFrameSamples / 4;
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
    lateness_.assign(kLatenessBins, 0.0);
}

AudioReceiver::~AudioReceiver()
{
    if (decoder_) opus_decoder_destroy(decoder_);
}

double AudioReceiver::delayFrames() const { return double(packets_.size()) + double(pcm_.size()) / kFrameSamples; }

void AudioReceiver::restart()
{
    packets_.clear();
    pcm_.clear();
    nextSequence_.reset();
    waitedFor_.reset();
    lastArrival_.reset();
    playing_ = false;
    draining_ = false;
    underrun_ = 0;
}

void AudioReceiver::noteArrival(std::uint32_t sequence)
{
    if (lastArrival_ && !before(lastArrival_->second, sequence)) return;  // reordered: says nothing new
    if (lastArrival_) {
        // Against its predecessor: a stall shows once, in the first packet after it.
        const auto ticks = std::int64_t(tick_ - lastArrival_->first);
        const auto frames = std::int64_t(sequence - lastArrival_->second);
        const int lateness = int(std::clamp<std::int64_t>(ticks - frames, 0, kLatenessBins - 1));
        double total = 0;
        for (double& weight : lateness_) total += (weight *= kForget);
        lateness_[std::size_t(lateness)] += 1 - kForget;
        total += 1 - kForget;
        double covered = 0;
        int quantile = 0;
        while (quantile < kLatenessBins - 1 && (covered += lateness_[std::size_t(quantile)]) < kCovered * total)
            ++quantile;
        target_ = std::clamp(quantile + 1, 1, kMaxTarget);
    }
    lastArrival_ = {tick_, sequence};
}

void AudioReceiver::push(const QByteArray& payload)
{
    if (payload.size() <= 4 || payload.size() > 4 + kMaxOpusBytes) return;
    const std::uint32_t sequence = readU32(payload.constData());
    if (nextSequence_) {
        // Far off either way: the sender started over.
        if (before(sequence, *nextSequence_)) {
            if (*nextSequence_ - sequence <= kMaxPackets) {
                ++late_;
                return;
            }
            restart();
        } else if (sequence - *nextSequence_ > 4 * kMaxPackets) {
            restart();
        }
    }
    noteArrival(sequence);
    packets_[sequence] = payload.mid(4);
    // Past a stall this long the oldest sound goes; the rest still plays.
    while (packets_.size() > kMaxPackets) {
        packets_.erase(packets_.begin());
        ++overflowed_;
    }
}

void AudioReceiver::compress(std::vector<std::int16_t>& frame, double level) const
{
    const int n = int(frame.size());
    double energy = 0;
    for (const std::int16_t s : frame) energy += double(s) * s;
    int lag = 0;
    int fade = 0;
    if (energy / n < kQuietLevel) {
        lag = n * 3 / 4;
        fade = n - lag;
    } else {
        // Cut where the sound repeats itself (a pitch period or several), so the
        // seam is hard to hear; far behind, longer cuts are allowed.
        const int maxLag = level > target_ + 10 ? n * 3 / 4 : n / 2;
        double best = 0;
        std::vector<double> score(std::size_t(maxLag + 1), 0.0);
        for (int p = kMinLag; p <= maxLag && p + kComparedSamples <= n; ++p) {
            double ab = 0, aa = 0, bb = 0;
            for (int i = 0; i < kComparedSamples; ++i) {
                const double x = frame[std::size_t(i)], y = frame[std::size_t(p + i)];
                ab += x * y;
                aa += x * x;
                bb += y * y;
            }
            score[std::size_t(p)] = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
            best = std::max(best, score[std::size_t(p)]);
        }
        if (best < 0.7) return;  // nothing repeats: leave this frame whole
        for (int p = maxLag; p >= kMinLag; --p)
            if (score[std::size_t(p)] >= 0.99 * best) {
                lag = p;
                break;
            }
        fade = std::min(lag, n - lag);
    }
    if (lag <= 0) return;
    std::vector<std::int16_t> out;
    out.reserve(std::size_t(n - lag));
    for (int i = 0; i < fade; ++i) {
        const double w = double(i) / fade;
        out.push_back(std::int16_t(std::lround(frame[std::size_t(i)] * (1 - w) + frame[std::size_t(lag + i)] * w)));
    }
    out.insert(out.end(), frame.begin() + lag + fade, frame.end());
    frame = std::move(out);
}

bool AudioReceiver::decodeNext()
{
    if (!nextSequence_ || packets_.empty()) return false;
    auto it = packets_.find(*nextSequence_);
    if (it == packets_.end()) {
        const std::uint32_t gap = packets_.begin()->first - *nextSequence_;
        if (gap > kLongGap) {
            nextSequence_ = packets_.begin()->first;  // a long loss: go on with what is here
            it = packets_.begin();
        } else if (waitedFor_ != *nextSequence_ && double(packets_.size()) <= target_) {
            waitedFor_ = *nextSequence_;  // give a reordered packet one frame to come
            return false;
        }
    }
    std::vector<std::int16_t> decoded(kFrameSamples);
    int samples = 0;
    if (it != packets_.end()) {
        samples = opus_decode(decoder_, reinterpret_cast<const unsigned char*>(it->second.constData()),
                              opus_int32(it->second.size()), decoded.data(), kFrameSamples, 0);
        packets_.erase(it);
        ++played_;
    } else {
        // Lost: the decoder carries on from what it last heard.
        samples = opus_decode(decoder_, nullptr, 0, decoded.data(), kFrameSamples, 0);
        ++concealed_;
    }
    ++*nextSequence_;
    underrun_ = 0;
    if (samples != kFrameSamples) return true;  // a broken packet counts as played, unheard
    // Held above the target (after a stall): play through it a little faster.
    const double level = delayFrames();
    if (level > target_ + 1) draining_ = true;
    if (level <= target_) draining_ = false;
    if (draining_) compress(decoded, level);
    pcm_.insert(pcm_.end(), decoded.begin(), decoded.end());
    return true;
}

bool AudioReceiver::pull(std::span<std::int16_t> out)
{
    ++tick_;
    if (!decoder_) return false;
    if (!playing_) {
        if (packets_.empty() || packets_.size() <= std::size_t(target_)) return false;
        playing_ = true;
        draining_ = false;
        underrun_ = 0;
        pcm_.clear();
        nextSequence_ = packets_.begin()->first;
    }
    while (pcm_.size() < std::size_t(kFrameSamples) && decodeNext()) {
    }
    if (pcm_.size() < std::size_t(kFrameSamples)) {
        // Nothing to play: wait where we are, so what comes next still plays.
        if (++underrun_ > kRebufferAfter) {
            playing_ = false;  // the sender went quiet (muted or gone)
            pcm_.clear();
            return false;
        }
        if (underrun_ <= kConcealLimit) {
            std::vector<std::int16_t> made(kFrameSamples);
            if (opus_decode(decoder_, nullptr, 0, made.data(), kFrameSamples, 0) == kFrameSamples) {
                pcm_.insert(pcm_.end(), made.begin(), made.end());
                ++concealed_;
            }
        }
        if (pcm_.empty()) return false;
        pcm_.resize(std::max(pcm_.size(), std::size_t(kFrameSamples)), 0);
    }
    const std::size_t n = std::min(out.size(), std::size_t(kFrameSamples));
    std::copy_n(pcm_.begin(), n, out.begin());
    pcm_.erase(pcm_.begin(), pcm_.begin() + kFrameSamples);
    return true;
}

void AudioReceiver::mixInto(std::span<std::int32_t> mix)
{
    if (!pull(frame_)) {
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
