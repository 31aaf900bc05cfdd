/*
 * Supplies the audio ends of a call. Qt device wrappers serve the microphone and speaker in normal
 * use, while a generated tone and a recording sink serve tests. All of them exchange mono 16-bit
 * frames of kFrameSamples at kSampleRate. Inputs push each complete frame to a handler, and
 * outputs pull a frame whenever the device or a timer has room. toneStrength measures how strongly
 * one frequency is present in a run of samples.
 */
#include "audio_devices.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>

#include <chrono>
#include <cmath>
#include <numbers>
#include <utility>

namespace velmarth::media {
namespace {

QAudioFormat callFormat()
{
    QAudioFormat format;
    format.setSampleRate(kSampleRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    return format;
}

// Two bytes per Int16 sample in one channel.
constexpr int kFrameBytes = kFrameSamples * 2;

class QtInput : public QObject, public AudioInput {
public:
    bool start(FrameHandler onFrame) override
    {
        const QAudioDevice device = QMediaDevices::defaultAudioInput();
        // Returns false when there is no input device or it cannot capture the call format; no
        // conversion is attempted.
        if (device.isNull() || !device.isFormatSupported(callFormat())) return false;
        source_ = std::make_unique<QAudioSource>(device, callFormat());
        onFrame_ = std::move(onFrame);
        io_ = source_->start();
        // A failed start drops the source, so a later start begins fresh.
        if (!io_ || source_->error() != QAudio::NoError) {
            source_.reset();
            return false;
        }
        QObject::connect(io_, &QIODevice::readyRead, this, [this] {
            // Reads arrive in arbitrary sizes. They build up until at least one whole frame is
            // held, and any remainder waits for the next read.
            pending_.append(io_->readAll());
            while (pending_.size() >= kFrameBytes) {
                const auto* samples = reinterpret_cast<const std::int16_t*>(pending_.constData());
                onFrame_(std::span(samples, kFrameSamples));
                if (!io_) return;  // stopped by the frame's receiver
                // The frame is removed only after the handler returns, because the span points
                // into pending_.
                pending_.remove(0, kFrameBytes);
            }
        });
        return true;
    }
    void stop() override
    {
        // Disconnecting first keeps further readyRead signals from reaching the lambda, which uses
        // io_.
        if (io_) QObject::disconnect(io_, nullptr, this, nullptr);
        io_ = nullptr;
        pending_.clear();
        if (!source_) return;
        // This may run inside the device's own readyRead, and stopping the
        // source frees that device: both happen on the next turn.
        QAudioSource* source = source_.release();
        QMetaObject::invokeMethod(
            source,
            [source] {
                source->stop();
                delete source;
            },
            Qt::QueuedConnection);
    }
    ~QtInput() override { stop(); }

private:
    std::unique_ptr<QAudioSource> source_;
    QIODevice* io_ = nullptr;
    FrameHandler onFrame_;
    QByteArray pending_;
};

class QtOutput : public QObject, public AudioOutput {
public:
    void start(Pull pull) override
    {
        const QAudioDevice device = QMediaDevices::defaultAudioOutput();
        // Without an output device nothing starts, so pull is never called.
        if (device.isNull()) return;  // nothing to play on: the call stays silent
        sink_ = std::make_unique<QAudioSink>(device, callFormat());
        // A short device buffer keeps the delay low; the jitter buffer absorbs the rest.
        sink_->setBufferSize(kFrameBytes * 4);
        io_ = sink_->start();
        if (!io_) {
            sink_.reset();
            return;
        }
        pull_ = std::move(pull);
        frame_.resize(kFrameSamples);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            // Each tick tops the sink up with as many whole frames as it has room for.
            while (sink_ && sink_->bytesFree() >= kFrameBytes) {
                pull_(frame_);
                io_->write(reinterpret_cast<const char*>(frame_.data()), kFrameBytes);
            }
        });
        timer_.start(5);
    }
    void stop() override
    {
        timer_.stop();
        if (sink_) sink_->stop();
        sink_.reset();
        io_ = nullptr;
    }
    ~QtOutput() override { stop(); }

private:
    std::unique_ptr<QAudioSink> sink_;
    QIODevice* io_ = nullptr;
    QTimer timer_;
    Pull pull_;
    std::vector<std::int16_t> frame_;
};

}  // namespace

std::unique_ptr<AudioInput> SystemAudioDevices::microphone() { return std::make_unique<QtInput>(); }
std::unique_ptr<AudioOutput> SystemAudioDevices::speaker() { return std::make_unique<QtOutput>(); }

ToneInput::ToneInput(double frequency, double amplitude) : frequency_(frequency), amplitude_(amplitude)
{
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
    frame_.resize(kFrameSamples);
}

bool ToneInput::start(FrameHandler onFrame)
{
    onFrame_ = std::move(onFrame);
    // One frame is produced per 20 ms tick.
    timer_.start(20);
    return true;
}

void ToneInput::stop() { timer_.stop(); }

void ToneInput::tick()
{
    // The phase advance per sample. For example, a frequency of a quarter of the sample rate
    // advances the phase by π/2 each sample.
    const double step = 2 * std::numbers::pi * frequency_ / kSampleRate;
    for (auto& s : frame_) {
        s = std::int16_t(std::lround(amplitude_ * std::sin(phase_)));
        // Wrapping the phase keeps it within one period, so sin stays accurate over long runs.
        phase_ = std::fmod(phase_ + step, 2 * std::numbers::pi);
    }
    // Reports the steady clock's raw tick count when the frame is made, before any stall holds the
    // frame back.
    if (onCaptured) onCaptured(std::chrono::steady_clock::now().time_since_epoch().count());
    // While a stall is set, frames are kept instead of delivered. The tick that brings the count
    // to zero delivers all of them at once, its own included. For example, stall(3) holds two
    // ticks and releases three frames on the third.
    if (stall_ > 0) {
        held_.push_back(frame_);
        if (--stall_ > 0) return;
        for (const auto& frame : std::exchange(held_, {}))
            if (onFrame_) onFrame_(frame);
        return;
    }
    if (onFrame_) onFrame_(frame_);
}

RecordingOutput::RecordingOutput()
{
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        // Each tick starts from a zeroed frame, so silence is recorded when no pull is set.
        std::vector<std::int16_t> frame(kFrameSamples, 0);
        if (pull_) pull_(frame);
        samples_->insert(samples_->end(), frame.begin(), frame.end());
        if (onPlayed) onPlayed(frame);
    });
}

void RecordingOutput::start(Pull pull)
{
    pull_ = std::move(pull);
    timer_.start(20);
}

void RecordingOutput::stop() { timer_.stop(); }

std::unique_ptr<AudioInput> TestAudioDevices::microphone()
{
    if (failMicrophone) {
        struct Broken : AudioInput {
            // Stands in for a microphone whose start always reports failure.
            bool start(FrameHandler) override { return false; }
            void stop() override {}
        };
        return std::make_unique<Broken>();
    }
    auto tone = std::make_unique<ToneInput>(frequency_);
    // Remembers the tone input so stallMicrophone can reach it.
    microphone_ = tone.get();
    return tone;
}

void TestAudioDevices::stallMicrophone(int frames)
{
    if (microphone_) microphone_->stall(frames);
}

std::unique_ptr<AudioOutput> TestAudioDevices::speaker()
{
    auto output = std::make_unique<RecordingOutput>();
    // Appends every frame the output plays to played.
    output->onPlayed = [sink = played](std::span<const std::int16_t> frame) {
        sink->insert(sink->end(), frame.begin(), frame.end());
    };
    return output;
}

// Runs a Goertzel recurrence at the given frequency and divides its power by what a pure sine of
// the same energy would give. The result is about 1 for a pure sine at that frequency and smaller
// for other content.
double toneStrength(std::span<const std::int16_t> samples, double frequency)
{
    if (samples.empty()) return 0;
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / kSampleRate);
    double s1 = 0, s2 = 0, energy = 0;
    for (const std::int16_t x : samples) {
        const double s = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
        energy += double(x) * x;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    // All-zero input returns 0 instead of dividing by zero.
    if (energy <= 0) return 0;
    // A pure sine of N samples gives power = energy * N / 2.
    return power / (energy * double(samples.size()) / 2);
}

}  // namespace velmarth::media
