/*
 * Converts Qt pictures to VP8 frames and back through libvpx. The encoder scales each picture to
 * its fixed even size, converts it to I420 in a buffer kept in State, and prefixes the codec's
 * output with a four-byte size header. The decoder skips that header, waits for a key frame after
 * construction or reset(), and converts the decoded I420 image back to RGB. ready_ on each side
 * records whether libvpx was set up, and without it encode and decode return empty results.
 */
#include "video_codec.h"

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>

namespace velmarth::media {
namespace {

// Upper bound on each side, both for the encoder's size and for frames the decoder will turn into
// a picture.
constexpr int kMaxSide = 4096;

std::uint8_t clampByte(int v) { return std::uint8_t(std::clamp(v, 0, 255)); }

}  // namespace

struct VideoEncoder::State {
    vpx_codec_ctx_t codec{};
    vpx_image_t image{};
    // These flags record which libvpx resources exist, so the destructor frees only those even
    // when the constructor stopped halfway.
    bool imageAllocated = false;
    bool codecOpen = false;
};

// Sizes are rounded down to even and clamped to 16..4096, so a width of 641 becomes 640.
VideoEncoder::VideoEncoder(int width, int height, int frameRate, int bitRate)
    : state_(std::make_unique<State>()), width_(std::clamp(width & ~1, 16, kMaxSide)),
      height_(std::clamp(height & ~1, 16, kMaxSide))
{
    vpx_codec_enc_cfg_t config;
    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &config, 0) != VPX_CODEC_OK) return;
    config.g_w = unsigned(width_);
    config.g_h = unsigned(height_);
    // Each frame advances pts_ by one, so one tick of this timebase is one frame.
    config.g_timebase = {1, std::max(frameRate, 1)};
    // The rate is given in bits per second but libvpx takes kilobits: 600000 gives 600, and
    // anything under 100000 gives 100.
    config.rc_target_bitrate = unsigned(std::max(bitRate / 1000, 100));
    config.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
    config.g_lag_in_frames = 0;  // real time: no look-ahead
    config.rc_end_usage = VPX_CBR;
    config.g_threads = 2;
    if (vpx_codec_enc_init(&state_->codec, vpx_codec_vp8_cx(), &config, 0) != VPX_CODEC_OK) return;
    state_->codecOpen = true;
    vpx_codec_control(&state_->codec, VP8E_SET_CPUUSED, 8);
    if (!vpx_img_alloc(&state_->image, VPX_IMG_FMT_I420, unsigned(width_), unsigned(height_), 16)) return;
    state_->imageAllocated = true;
    // Set only once every step has succeeded; any earlier return leaves the encoder unusable.
    ready_ = true;
}

VideoEncoder::~VideoEncoder()
{
    if (state_->imageAllocated) vpx_img_free(&state_->image);
    if (state_->codecOpen) vpx_codec_destroy(&state_->codec);
}

QByteArray VideoEncoder::encode(const QImage& picture, bool keyFrame)
{
    if (!ready_ || picture.isNull()) return {};
    const QImage rgb = picture.scaled(width_, height_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                           .convertToFormat(QImage::Format_RGB32);
    vpx_image_t& img = state_->image;
    for (int y = 0; y < height_; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        std::uint8_t* yRow = img.planes[VPX_PLANE_Y] + y * img.stride[VPX_PLANE_Y];
        for (int x = 0; x < width_; ++x) {
            const int r = qRed(line[x]), g = qGreen(line[x]), b = qBlue(line[x]);
            // Fixed-point conversion scaled by 256. White (255,255,255) gives Y 235, and U and V
            // 128.
            yRow[x] = clampByte(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
            // Chroma is taken from the top-left pixel of each 2x2 block rather than averaged. The
            // even size keeps every block whole.
            if ((y & 1) == 0 && (x & 1) == 0) {
                img.planes[VPX_PLANE_U][(y / 2) * img.stride[VPX_PLANE_U] + x / 2] =
                    clampByte(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
                img.planes[VPX_PLANE_V][(y / 2) * img.stride[VPX_PLANE_V] + x / 2] =
                    clampByte(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
            }
        }
    }
    if (vpx_codec_encode(&state_->codec, &img, pts_++, 1, keyFrame ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME)
        != VPX_CODEC_OK)
        return {};
    QByteArray payload;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&state_->codec, &iter)) {
        if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
        // The size header is written once, before the first frame packet, so a width of 320 is
        // written as 01 40. When libvpx yields no frame, the payload stays empty.
        if (payload.isEmpty()) {
            payload.append(char(width_ >> 8)).append(char(width_ & 0xff));
            payload.append(char(height_ >> 8)).append(char(height_ & 0xff));
        }
        payload.append(static_cast<const char*>(packet->data.frame.buf), qsizetype(packet->data.frame.sz));
    }
    return payload;
}

struct VideoDecoder::State {
    vpx_codec_ctx_t codec{};
};

VideoDecoder::VideoDecoder() : state_(std::make_unique<State>())
{
    ready_ = vpx_codec_dec_init(&state_->codec, vpx_codec_vp8_dx(), nullptr, 0) == VPX_CODEC_OK;
}

VideoDecoder::~VideoDecoder()
{
    if (ready_) vpx_codec_destroy(&state_->codec);
}

void VideoDecoder::reset()
{
    // Destroying and reinitialising drops the reference pictures, so a later delta cannot be drawn
    // on them.
    if (ready_) vpx_codec_destroy(&state_->codec);
    ready_ = vpx_codec_dec_init(&state_->codec, vpx_codec_vp8_dx(), nullptr, 0) == VPX_CODEC_OK;
    needKeyFrame_ = true;
}

bool VideoDecoder::isKeyFrame(const QByteArray& payload)
{
    // The VP8 frame tag's lowest bit is clear on key frames.
    return payload.size() > 4 && (std::uint8_t(payload[4]) & 1) == 0;
}

QImage VideoDecoder::decode(const QByteArray& payload)
{
    // Four bytes or fewer cannot hold the size header plus any VP8 data.
    if (!ready_ || payload.size() <= 4) return {};
    // A delta frame on top of pictures that were not all seen would show garbage.
    if (needKeyFrame_ && !isKeyFrame(payload)) return {};
    // The header is skipped. The picture's size comes from the decoded VP8 image, not from those
    // four bytes.
    if (vpx_codec_decode(&state_->codec, reinterpret_cast<const std::uint8_t*>(payload.constData()) + 4,
                         unsigned(payload.size() - 4), nullptr, 0)
        != VPX_CODEC_OK)
        return {};
    // Cleared only after a successful decode, so a key frame that fails keeps deltas blocked.
    needKeyFrame_ = false;
    vpx_codec_iter_t iter = nullptr;
    QImage picture;
    while (vpx_image_t* img = vpx_codec_get_frame(&state_->codec, &iter)) {
        // Frames in another format, or with a side of 0 or over kMaxSide, are skipped. If several
        // frames come out, the last usable one is returned.
        if (img->fmt != VPX_IMG_FMT_I420 || img->d_w == 0 || img->d_h == 0 || img->d_w > unsigned(kMaxSide)
            || img->d_h > unsigned(kMaxSide))
            continue;
        picture = QImage(int(img->d_w), int(img->d_h), QImage::Format_RGB32);
        for (int y = 0; y < picture.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
            const std::uint8_t* yRow = img->planes[VPX_PLANE_Y] + y * img->stride[VPX_PLANE_Y];
            const std::uint8_t* uRow = img->planes[VPX_PLANE_U] + (y / 2) * img->stride[VPX_PLANE_U];
            const std::uint8_t* vRow = img->planes[VPX_PLANE_V] + (y / 2) * img->stride[VPX_PLANE_V];
            for (int x = 0; x < picture.width(); ++x) {
                // The inverse conversion: Y 235 with U and V 128 gives c 219, and (298*219+128)>>8
                // is 255 on all three channels.
                const int c = yRow[x] - 16, d = uRow[x / 2] - 128, e = vRow[x / 2] - 128;
                line[x] =
                    qRgb(clampByte((298 * c + 409 * e + 128) >> 8), clampByte((298 * c - 100 * d - 208 * e + 128) >> 8),
                         clampByte((298 * c + 516 * d + 128) >> 8));
            }
        }
    }
    return picture;
}

}  // namespace velmarth::media
