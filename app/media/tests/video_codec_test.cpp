/*
 * Round-trip tests for the VP8 encoder and decoder. Pictures split into two flat colours are
 * encoded, decoded and compared by colour at sample points, and bad or out-of-order input must
 * decode to a null image.
 */
#include "video_codec.h"

#include <QPainter>
#include <gtest/gtest.h>

namespace velmarth::media {
namespace {

QImage picture(QColor left, QColor right)
{
    QImage image(640, 360, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, 320, 360, left);
    painter.fillRect(320, 0, 320, 360, right);
    return image;
}

// Sum of absolute channel differences; the tests accept less than 40 in total.
int distance(QRgb a, QColor b)
{
    return std::abs(qRed(a) - b.red()) + std::abs(qGreen(a) - b.green()) + std::abs(qBlue(a) - b.blue());
}

TEST(VideoCodec, APictureSurvivesTheRoundTripAtTheEncodersSize)
{
    VideoEncoder encoder(320, 180, 15, 600'000);
    ASSERT_TRUE(encoder.ready());
    VideoDecoder decoder;
    const QImage sent = picture(QColor(200, 30, 30), QColor(30, 30, 200));
    QImage got;
    // Three frames are sent, the first a key frame, and the last decoded image is checked. The
    // 640x360 picture comes back scaled to the encoder's 320x180, so x 60 lies in the red half and
    // x 260 in the blue one.
    for (int i = 0; i < 3; ++i) got = decoder.decode(encoder.encode(sent, i == 0));
    ASSERT_FALSE(got.isNull());
    EXPECT_EQ(got.size(), QSize(320, 180));
    EXPECT_LT(distance(got.pixel(60, 90), QColor(200, 30, 30)), 40);
    EXPECT_LT(distance(got.pixel(260, 90), QColor(30, 30, 200)), 40);
}

TEST(VideoCodec, GarbageAndFramesBeforeAKeyFrameDecodeToNothing)
{
    VideoEncoder encoder(320, 180, 15, 600'000);
    const QImage sent = picture(Qt::white, Qt::black);
    encoder.encode(sent, true);
    const QByteArray delta = encoder.encode(sent, false);
    VideoDecoder decoder;
    // The byte 'x' has its lowest bit clear, so this passes the key frame check and must be
    // refused by the VP8 decoder itself.
    EXPECT_TRUE(decoder.decode(QByteArray(200, 'x')).isNull());
    EXPECT_TRUE(decoder.decode(QByteArray()).isNull());
    // A fresh decoder waits for a key frame, so even a valid delta is dropped.
    EXPECT_TRUE(decoder.decode(delta).isNull());
}

TEST(VideoCodec, AfterAResetOnlyAKeyFrameBringsThePictureBack)
{
    // A viewer that stopped watching skipped frames: the deltas after them
    // would be drawn on a stale picture.
    VideoEncoder encoder(320, 180, 15, 600'000);
    const QImage sent = picture(QColor(200, 30, 30), QColor(30, 30, 200));
    VideoDecoder decoder;
    const QByteArray key = encoder.encode(sent, true);
    EXPECT_TRUE(VideoDecoder::isKeyFrame(key));
    ASSERT_FALSE(decoder.decode(key).isNull());
    const QByteArray delta = encoder.encode(sent, false);
    EXPECT_FALSE(VideoDecoder::isKeyFrame(delta));
    ASSERT_FALSE(decoder.decode(delta).isNull());

    decoder.reset();
    EXPECT_TRUE(decoder.decode(encoder.encode(sent, false)).isNull());
    const QImage again = decoder.decode(encoder.encode(sent, true));
    ASSERT_FALSE(again.isNull());
    EXPECT_LT(distance(again.pixel(60, 90), QColor(200, 30, 30)), 40);
}

}  // namespace
}  // namespace velmarth::media
