#pragma once

// The sound card behind a seam: the call's pipeline reads 20 ms frames of
// 48 kHz mono from a source and writes mixed frames to a sink.  The real
// devices sit on Qt Multimedia; tests use a tone and a recording sink.

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

class QAudioSink;
class QAudioSource;
class QIODevice;

namespace velmarth::media {

inline constexpr int kSampleRate = 48000;
inline constexpr int kFrameSamples = 960;  // 20 ms

class AudioInput {
public:
    using FrameHandler = std::function<void(std::span<const std::int16_t> frame)>;
    virtual ~AudioInput() = default;
    // Frames of kFrameSamples arrive on the UI thread until stop.  False when
    // the device cannot be opened.
    virtual bool start(FrameHandler onFrame) = 0;
    virtual void stop() = 0;
};

class AudioOutput {
public:
    using Pull = std::function<void(std::span<std::int16_t> frame)>;
    virtual ~AudioOutput() = default;
    // The output asks for a frame of kFrameSamples each time it has room.
    virtual void start(Pull pull) = 0;
    virtual void stop() = 0;
};

class AudioDevices {
public:
    virtual ~AudioDevices() = default;
    virtual std::unique_ptr<AudioInput> microphone() = 0;
    virtual std::unique_ptr<AudioOutput> speaker() = 0;
};

// The default input and output devices of the system.
class SystemAudioDevices : public AudioDevices {
public:
    std::unique_ptr<AudioInput> microphone() override;
    std::unique_ptr<AudioOutput> speaker() override;
};

// A steady sine at the given frequency, a frame every 20 ms.
class ToneInput : public QObject, public AudioInput {
public:
    explicit ToneInput(double frequency, double amplitude = 8000);
    bool start(FrameHandler onFrame) override;
    void stop() override;
    // Called with each frame's capture time before it is handed on.
    std::function<void(std::int64_t nanoseconds)> onCaptured;
    // Holds back the next `frames` frames and then hands them on at once, as
    // a sender whose machine stalled does.
    void stall(int frames) { stall_ = frames; }

private:
    void tick();
    double frequency_;
    double amplitude_;
    double phase_ = 0;
    QTimer timer_;
    FrameHandler onFrame_;
    std::vector<std::int16_t> frame_;
    int stall_ = 0;
    std::vector<std::vector<std::int16_t>> held_;
};

// Pulls a frame every 20 ms and keeps everything it was given.
class RecordingOutput : public QObject, public AudioOutput {
public:
    RecordingOutput();
    void start(Pull pull) override;
    void stop() override;
    const std::vector<std::int16_t>& samples() const { return *samples_; }
    std::shared_ptr<std::vector<std::int16_t>> shared() const { return samples_; }
    // Called after each frame was pulled.
    std::function<void(std::span<const std::int16_t>)> onPlayed;

private:
    QTimer timer_;
    Pull pull_;
    std::shared_ptr<std::vector<std::int16_t>> samples_ = std::make_shared<std::vector<std::int16_t>>();
};

// Test devices: every microphone is a tone, every speaker records into the
// shared buffer; opening the microphone fails when asked to.
class TestAudioDevices : public AudioDevices {
public:
    explicit TestAudioDevices(double toneFrequency) : frequency_(toneFrequency) {}
    std::unique_ptr<AudioInput> microphone() override;
    std::unique_ptr<AudioOutput> speaker() override;

    bool failMicrophone = false;
    // Stalls the microphone opened last (see ToneInput::stall).
    void stallMicrophone(int frames);
    // What the speakers of this client played, in order.
    std::shared_ptr<std::vector<std::int16_t>> played = std::make_shared<std::vector<std::int16_t>>();
    void setToneFrequency(double f) { frequency_ = f; }

private:
    double frequency_;
    QPointer<ToneInput> microphone_;
};

// Strength of one frequency in a stretch of samples (Goertzel), relative to
// the stretch's energy: near 1 for a pure tone at that frequency.
double toneStrength(std::span<const std::int16_t> samples, double frequency);

}  // namespace velmarth::media
