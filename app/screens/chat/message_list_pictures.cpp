// The list's inline pictures: decoded off the UI thread at the size they are
// shown, and kept within a byte budget.
#include "chat/message_list.h"

#include "async.h"
#include "prepare_image.h"
#include "chat/chat_rules.h"
#include "common/guarded.h"
#include "chat_store.h"

#include <QBuffer>
#include <QCoro/QCoroFuture>
#include <QImageReader>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>

namespace velmarth::screens {

namespace {
constexpr int64_t kInlineDecodeBytes = int64_t{64} * 1024 * 1024;
}  // namespace

const QImage* MessageListView::picture(const QString& attachment) const
{
    auto it = pictures_.find(attachment);
    if (it == pictures_.end() || it->loading) return nullptr;
    it->used = ++pictureTick_;
    if (painting_) it->shownIn = paintGeneration_;
    return &it->image;
}

qint64 MessageListView::pictureBytes() const { return pictureBytes_; }

void MessageListView::keepPicturesWithinBudget(const QString& keep)
{
    // The least recently used go first; never what the last paint showed, so
    // the pictures on screen do not go and come back for ever.
    while (pictureBytes_ > kPictureBudget) {
        auto oldest = pictures_.end();
        for (auto it = pictures_.begin(); it != pictures_.end(); ++it) {
            if (it->loading || it->image.isNull() || it.key() == keep || it->shownIn == paintGeneration_) continue;
            if (oldest == pictures_.end() || it->used < oldest->used) oldest = it;
        }
        if (oldest == pictures_.end()) return;
        pictureBytes_ -= oldest->image.sizeInBytes();
        pictures_.erase(oldest);
    }
}

bool MessageListView::pictureFailed(const QString& attachment) const
{
    auto it = pictures_.constFind(attachment);
    return it != pictures_.constEnd() && !it->loading && it->image.isNull();
}

void MessageListView::requestPicture(const MessageImage& image) const
{
    if (pictures_.contains(image.attachment)) return;
    pictures_.insert(image.attachment, Picture{});
    // Not from inside the paint that asked: the fetch may notify the store.
    QPointer<MessageListView> self(const_cast<MessageListView*>(this));
    QTimer::singleShot(0, self, [self, image] {
        if (alive(self)) unawaited(self->loadPicture(image), "inline picture");
    });
}

namespace {
// Decodes at the size it is shown (covering the box). The size the header
// declares is checked first: the sender chose it, and an inline picture gets
// no more than a sent photo can need.
QImage decodePicture(const QByteArray& bytes, QSize box)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    setImageDecodeLimit();
    QImageReader reader(&buffer);
    const QSize full = reader.size();
    if (!fitsDecodeBudget(full, kInlineDecodeBytes) || box.isEmpty()) return {};
    const QSize cover = full.scaled(box, Qt::KeepAspectRatioByExpanding);
    if (cover.width() < full.width()) reader.setScaledSize(cover);
    QImage image = reader.read();
    if (image.isNull()) return {};
    // The sender declared the box: a picture of another shape keeps only
    // the part the box shows (it is drawn covering the box, centred).
    const double scale = std::max(double(box.width()) / image.width(), double(box.height()) / image.height());
    const QSize shown =
        QSize(int(std::ceil(box.width() / scale)), int(std::ceil(box.height() / scale))).boundedTo(image.size());
    if (shown != image.size())
        image = image.copy(
            QRect(QPoint((image.width() - shown.width()) / 2, (image.height() - shown.height()) / 2), shown));
    return image;
}
}  // namespace

QCoro::Task<void> MessageListView::loadPicture(MessageImage image)
{
    QPointer<MessageListView> self(this);
    ChatStore* store = &store_;
    QByteArray bytes;
    try {
        bytes = co_await store->imageFor(image);
    } catch (...) {
        bytes.clear();
    }
    if (!alive(self)) co_return;
    QImage decoded;
    if (!bytes.isEmpty()) {
        const qreal ratio = devicePixelRatioF();
        const QSize box = inlineImageSize(image.width, image.height) * ratio;
        QFuture<QImage> work = QtConcurrent::run(decodePicture, bytes, box);
        decoded = co_await work;
        if (!alive(self)) co_return;
    }
    // Decoded pictures are cheap to make again (the store keeps the bytes):
    // past a budget of bytes, the least recently shown go.
    auto it = pictures_.find(image.attachment);
    if (it != pictures_.end() && !it->loading) pictureBytes_ -= it->image.sizeInBytes();
    pictures_.insert(image.attachment, Picture{false, decoded, ++pictureTick_, 0});
    pictureBytes_ += decoded.sizeInBytes();
    keepPicturesWithinBudget(image.attachment);
    viewport()->update();
}

}  // namespace velmarth::screens
