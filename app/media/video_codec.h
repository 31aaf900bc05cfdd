#pragma once

// Screen-share pictures to VP8 and back.  Payload of a video frame before
// encryption: [width: u16][height: u16][VP8 frame].

#include <QByteArray>
#include <QImage>

#include <memory>

namespace velmarth::media {

class VideoEncoder {
public:
    VideoEncoder(int width, int height, int frameRate, int bitRate);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;
    bool ready() const { return ready_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // The picture, scaled into the encoder's size; empty when the codec made
    // nothing of it.
    QByteArray encode(const QImage& picture, bool keyFrame);

private:
    struct State;
    std::unique_ptr<State> state_;
    int width_;
    int height_;
    long long pts_ = 0;
    bool ready_ = false;
};

class VideoDecoder {
public:
    VideoDecoder();
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;
    // Null when the payload could not be decoded (e.g. no key frame yet).
    QImage decode(const QByteArray& payload);
    // Forgets the pictures seen so far, as after frames that were skipped:
    // decoding resumes with the next key frame.
    void reset();
    static bool isKeyFrame(const QByteArray& payload);

private:
    struct State;
    std::unique_ptr<State> state_;
    bool ready_ = false;
    bool needKeyFrame_ = true;
};

}  // namespace velmarth::media
