#include "media/screen_capture.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QScreen>

namespace velmarth::media {
namespace {

QString screenId(int index) { return QStringLiteral("screen:%1").arg(index); }

QByteArray thumbnailOf(const QImage& picture, QSize size)
{
    if (picture.isNull() || !size.isValid() || size.isEmpty()) return {};
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation).save(&buffer, "PNG");
    return png;
}

QList<QScreen*> screens()
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return {};
    return QGuiApplication::screens();
}

}  // namespace

std::vector<CaptureSource> SystemScreenCapture::sources(QSize thumbnailSize)
{
    std::vector<CaptureSource> all;
    const auto list = screens();
    for (int i = 0; i < list.size(); ++i) {
        CaptureSource source;
        source.id = screenId(i);
        source.name = list[i]->name().isEmpty() ? QStringLiteral("Screen %1").arg(i + 1) : list[i]->name();
        source.type = CaptureSourceType::screen;
        source.thumbnail = thumbnailOf(list[i]->grabWindow(0).toImage(), thumbnailSize);
        all.push_back(std::move(source));
    }
    return all;
}

QImage SystemScreenCapture::grab(const std::optional<QString>& sourceId)
{
    const auto list = screens();
    if (list.isEmpty()) return {};
    int index = 0;
    if (sourceId) {
        index = -1;
        for (int i = 0; i < list.size(); ++i)
            if (*sourceId == screenId(i)) index = i;
        if (index < 0) return {};
    }
    return list[index]->grabWindow(0).toImage();
}

std::vector<CaptureSource> TestScreenCapture::sources(QSize thumbnailSize)
{
    CaptureSource source{QStringLiteral("screen:0"), QStringLiteral("Test screen"), {}, CaptureSourceType::screen};
    source.thumbnail = thumbnailOf(grab(std::nullopt), thumbnailSize);
    --grabs;
    return {source};
}

QImage TestScreenCapture::grab(const std::optional<QString>& sourceId)
{
    if (sourceId && *sourceId != QLatin1String("screen:0")) return {};
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(QColor::fromHsv((grabs++ * 40) % 360, 200, 220));
    QPainter painter(&picture);
    painter.fillRect(0, 0, size.width() / 2, size.height(), Qt::white);
    return picture;
}

}  // namespace velmarth::media
