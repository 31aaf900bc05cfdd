/*
 * Tests image preparation end to end. Sample images are encoded with Qt, passed through, and both
 * the JPEG header segments and the decoded pixels are inspected. expectClean is the shared check:
 * it walks the segment markers up to the start of scan and requires a baseline frame with no APP1
 * to APP15 or comment segments. It then decodes the result to compare its size, text and colour
 * space. Coverage includes orientation, shrinking, several formats, a decode past Qt's default
 * limit, transparency, refusal and the worker path.
 */
#include "prepare_image.h"

#include "json.h"
#include "run_task.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QtEndian>

#include <gtest/gtest.h>

#include <vector>

namespace velmarth {
namespace {

// A write failure marks the test as failed without stopping it, and whatever bytes were written
// are returned.
QByteArray encode(const QImage& image, const char* format, int quality = 95)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    EXPECT_TRUE(writer.write(image)) << writer.errorString().toStdString();
    return bytes;
}

QImage solid(int w, int h, QColor color)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// A TIFF-in-APP1 block with one tag: Orientation (0x0112) = value.
QByteArray exifOrientation(quint16 value)
{
    QByteArray tiff("MM\0*\0\0\0\x08", 8);              // big-endian, first IFD at 8
    tiff += QByteArray("\0\x01", 2);                    // one entry
    tiff += QByteArray("\x01\x12\0\x03\0\0\0\x01", 8);  // tag, SHORT, count 1
    tiff += char(value >> 8);
    tiff += char(value & 0xff);
    tiff += QByteArray("\0\0", 2);
    tiff += QByteArray("\0\0\0\0", 4);  // no next IFD
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment("\xFF\xE1", 2);
    // The length field counts the payload plus its own two bytes, written high byte first.
    segment += char((payload.size() + 2) >> 8);
    segment += char((payload.size() + 2) & 0xff);
    return segment + payload;
}

// Markers of the header segments up to the start of scan.
std::vector<int> jpegMarkers(const QByteArray& jpeg)
{
    std::vector<int> markers;
    // Input under four bytes, or without the leading marker pair, gives an empty list, which
    // expectClean rejects.
    if (jpeg.size() < 4 || uchar(jpeg[0]) != 0xFF || uchar(jpeg[1]) != 0xD8) return markers;
    int i = 2;
    while (i + 4 <= jpeg.size()) {
        // The walk stops at the first byte that is not a marker prefix, so malformed data ends it
        // early.
        if (uchar(jpeg[i]) != 0xFF) break;
        const int marker = uchar(jpeg[i + 1]);
        markers.push_back(marker);
        // The walk ends at the start of scan, because the coded data after it carries no length
        // field to skip by.
        if (marker == 0xDA) break;
        // Each length is big-endian and includes its own two bytes; adding 2 for the marker lands
        // on the next one. For example, length 0x0010 at i = 2 moves i to 20.
        i += 2 + (uchar(jpeg[i + 2]) << 8 | uchar(jpeg[i + 3]));
    }
    return markers;
}

QImage decode(const QByteArray& bytes) { return QImage::fromData(bytes); }

void expectClean(const PreparedImage& prepared)
{
    const std::vector<int> markers = jpegMarkers(prepared.jpeg);
    ASSERT_FALSE(markers.empty());
    EXPECT_EQ(markers.back(), 0xDA) << "no start of scan";
    bool baseline = false;
    for (int m : markers) {
        if (m == 0xC0) baseline = true;
        EXPECT_NE(m, 0xC2) << "progressive";
        // APP0 is still allowed, since only 0xE1 to 0xEF are flagged.
        EXPECT_FALSE(m >= 0xE1 && m <= 0xEF) << "APP" << (m - 0xE0) << " segment (EXIF, ICC, XMP...)";
        EXPECT_NE(m, 0xFE) << "comment segment";
    }
    EXPECT_TRUE(baseline);
    const QImage image = decode(prepared.jpeg);
    EXPECT_EQ(image.width(), prepared.width);
    EXPECT_EQ(image.height(), prepared.height);
    EXPECT_TRUE(image.text().isEmpty());
    // A colour space, if the decoder reports one, must be sRGB.
    EXPECT_FALSE(image.colorSpace().isValid() && image.colorSpace() != QColorSpace(QColorSpace::SRgb));
}

bool near(QColor a, QColor b)
{
    // A tolerance of 23 per channel absorbs JPEG compression error around flat colours.
    return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24
           && std::abs(a.blue() - b.blue()) < 24;
}

TEST(PrepareImage, AppliesTheOrientationTagAndDropsAllMetadata)
{
    // Stored 80 × 40, left red and right blue; tag 6 means "rotate 90° clockwise".
    QImage stored(80, 40, QImage::Format_RGB32);
    stored.fill(Qt::blue);
    // The temporary painter ends at the semicolon, so the red half is painted before encoding.
    QPainter(&stored).fillRect(0, 0, 40, 40, Qt::red);
    stored.setText(QStringLiteral("Description"), QStringLiteral("taken at home"));
    stored.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    QByteArray source = encode(stored, "jpeg");
    ASSERT_NE(jpegMarkers(source), std::vector<int>{});
    // Inserted right after the first two bytes, the EXIF block becomes the first segment, as the
    // next check confirms.
    source.insert(2, exifOrientation(6));
    const std::vector<int> sourceMarkers = jpegMarkers(source);
    ASSERT_EQ(sourceMarkers[0], 0xE1);
    // These checks prove the source really holds the ICC and comment segments that must be
    // dropped.
    ASSERT_NE(std::find(sourceMarkers.begin(), sourceMarkers.end(), 0xE2), sourceMarkers.end()) << "ICC in the source";
    ASSERT_NE(std::find(sourceMarkers.begin(), sourceMarkers.end(), 0xFE), sourceMarkers.end())
        << "comment in the source";

    const PreparedImage prepared = prepareImageNow(source);
    // Orientation 6 swaps the sides, so 80 × 40 comes out 40 × 80 with the red half on top.
    EXPECT_EQ(prepared.width, 40);
    EXPECT_EQ(prepared.height, 80);
    expectClean(prepared);
    const QImage upright = decode(prepared.jpeg);
    EXPECT_TRUE(near(upright.pixelColor(20, 10), Qt::red)) << upright.pixelColor(20, 10).name().toStdString();
    EXPECT_TRUE(near(upright.pixelColor(20, 70), Qt::blue)) << upright.pixelColor(20, 70).name().toStdString();
}

TEST(PrepareImage, ShrinksByTheLongerSideOnlyAbove1600)
{
    struct Case {
        int w, h;
        const char* format;
        int expectedW, expectedH;
    };
    const Case cases[] = {
        {4000, 3000, "jpeg", 1600, 1200}, {1000, 3000, "png", 533, 1600},  {1600, 1600, "png", 1600, 1600},
        {1601, 10, "png", 1600, 10},      {2000, 2000, "bmp", 1600, 1600}, {640, 480, "webp", 640, 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.format);
        const PreparedImage prepared = prepareImageNow(encode(solid(c.w, c.h, QColor(30, 120, 200)), c.format));
        EXPECT_EQ(prepared.width, c.expectedW);
        EXPECT_EQ(prepared.height, c.expectedH);
        expectClean(prepared);
    }
}

TEST(PrepareImage, ReadsGif)
{
    // Qt writes no GIF; the classic 1 × 1 GIF89a.
    const QByteArray gif = QByteArray::fromHex("474946383961010001008000"
                                               "00ffffff00000021f90401000000002c00000000010001000002024401003b");
    const PreparedImage prepared = prepareImageNow(gif);
    EXPECT_EQ(prepared.width, 1);
    EXPECT_EQ(prepared.height, 1);
    expectClean(prepared);
}

TEST(PrepareImage, DecodesPhotosAboveQtsDefaultAllocationLimit)
{
    // 7000 × 5000 at four bytes a pixel is 140 MB, over Qt's 128 MB default.
    const PreparedImage prepared = prepareImageNow(encode(solid(7000, 5000, Qt::darkGreen), "jpeg", 50));
    // 5000 × 1600 / 7000 = 1142.9, which rounds to 1143.
    EXPECT_EQ(prepared.width, 1600);
    EXPECT_EQ(prepared.height, 1143);
}

TEST(PrepareImage, PutsTransparentAreasOnWhite)
{
    QImage image(100, 50, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter(&image).fillRect(50, 0, 50, 50, Qt::green);
    // The left half is transparent and the right half green. The left must come out white, because
    // the JPEG output has no alpha.
    const PreparedImage prepared = prepareImageNow(encode(image, "png"));
    expectClean(prepared);
    const QImage out = decode(prepared.jpeg);
    EXPECT_TRUE(near(out.pixelColor(20, 25), Qt::white)) << out.pixelColor(20, 25).name().toStdString();
    EXPECT_TRUE(near(out.pixelColor(80, 25), Qt::green)) << out.pixelColor(80, 25).name().toStdString();
}

TEST(PrepareImage, RefusesWhatNoDecoderReads)
{
    for (const QByteArray& bytes :
         {QByteArray("just some text, not a picture"), QByteArray(), encode(solid(10, 10, Qt::red), "jpeg").left(20)}) {
        try {
            prepareImageNow(bytes);
            // Reaching here means a decoder accepted the bytes, which fails the test.
            ADD_FAILURE() << "decoded " << bytes.size() << " bytes";
        } catch (const FormatError& e) {
            EXPECT_STREQ(e.what(), "That file isn't an image this app can read");
        }
    }
}

TEST(PrepareImage, RunsOnTheWorkerAndCarriesFailuresBack)
{
    const PreparedImage prepared = testing::runTask(prepareImage(encode(solid(3000, 100, Qt::red), "png")));
    EXPECT_EQ(prepared.width, 1600);
    // 100 × 1600 / 3000 = 53.3, which rounds to 53.
    EXPECT_EQ(prepared.height, 53);
    // The worker's FormatError arrives as itself rather than as a wrapper, because prepareImage
    // carries it back as a value and rethrows it.
    EXPECT_THROW(testing::runTask(prepareImage(QByteArray("nope"))), FormatError);
}

}  // namespace
}  // namespace velmarth
