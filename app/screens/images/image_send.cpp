/*
 * Provides the composer's image steps: picking a file through a non-blocking file dialog, reading
 * it on a worker thread under a size cap, and decoding a bounded preview off the UI thread. It
 * also shows two overlay dialogs, a Send/Cancel confirmation and an OK notice. confirmSendImage
 * opens its dialog with a spinner and starts fillPreview without awaiting it. The decoded preview
 * replaces the spinner unless the dialog has finished or been destroyed. Decoding checks the size
 * in the header against the decode budget before allocating pixels, and it scales down to fit a
 * box without ever enlarging.
 */
#include "images/image_send.h"

#include "common/accessibility.h"
#include "common/overlay_host.h"
#include "common/spinner.h"
#include "common/theme.h"
#include "common/widgets.h"
#include "images/file_dialog_result.h"

#include "async.h"

#include <QBuffer>
#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QStackedLayout>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>

namespace velmarth::screens {

namespace {

// Pixels as 32-bit values; the same bound the image preparation decodes to.
constexpr int64_t kDecodeLimitBytes = int64_t{kDecodeLimitMb} * 1024 * 1024;
// One preview box, used both as the decode bound and as the fixed size of the preview widget.
constexpr int kPreviewWidth = 420;
constexpr int kPreviewHeight = 280;

// The scale is the smallest of the two box ratios and 1, so an image is never enlarged. 1000x500
// in 420x280 gives ratios 0.42 and 0.56, hence 420x210. Each side is at least 1, and an empty size
// is returned unchanged.
QSize fitWithin(QSize size, QSize box)
{
    if (size.isEmpty()) return size;
    const double scale = std::min({double(box.width()) / size.width(), double(box.height()) / size.height(), 1.0});
    return QSize(std::max(1, int(std::lround(size.width() * scale))),
                 std::max(1, int(std::lround(size.height() * scale))));
}

QCoro::Task<void> fillPreview(QPointer<OverlayDialog> dialog, QPointer<QStackedLayout> stack, QByteArray bytes)
{
    const QImage image = co_await decodeForDisplayAsync(std::move(bytes), QSize(kPreviewWidth, kPreviewHeight));
    // The dialog may have closed or gone while decoding ran; then nothing is added.
    if (!dialog || dialog->isFinished() || !stack) co_return;
    QWidget* shown = nullptr;
    if (image.isNull()) {
        auto* label = plainLabel(QStringLiteral("Can't preview this file"), 13, palette::muted);
        label->setAlignment(Qt::AlignCenter);
        label->setObjectName(QStringLiteral("previewUnavailable"));
        shown = label;
    } else {
        auto* label = new QLabel;
        label->setObjectName(QStringLiteral("previewImage"));
        label->setAlignment(Qt::AlignCenter);
        label->setPixmap(QPixmap::fromImage(image));
        label->setAccessibleName(QStringLiteral("image to send"));
        shown = label;
    }
    // The stack takes the new label; the spinner page stays in the stack but is no longer current.
    stack->addWidget(shown);
    stack->setCurrentWidget(shown);
}

}  // namespace

QString pictureFolder()
{
    // The pictures location may be empty or name a folder that does not exist; both fall back to
    // home.
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty() && QFileInfo(pictures).isDir()) return pictures;
    return QDir::homePath();
}

QCoro::Task<std::optional<QString>> chooseImageFile(QWidget* context)
{
    if (!context) co_return std::nullopt;
    // Parented to the window and deleted on close. open() returns at once, and FileDialogResult
    // resumes on a selection, a rejection or the dialog's destruction.
    auto* dialog = new QFileDialog(context->window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setDirectory(pictureFolder());
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter(QStringLiteral("Images (*.jpg *.jpeg *.png *.gif *.webp *.bmp)"));
    dialog->open();
    FileDialogResult chosen(dialog);
    co_return co_await chosen;
}

QCoro::Task<ReadImageResult> readImageFile(QString path)
{
    // Refused before anything is read: a file this large could only fill the
    // memory on its way to a decoder that will not take it.
    const QFileInfo info(path);
    // Checked only when the file exists; a missing path goes on to open, fails, and returns its
    // error text.
    if (info.exists() && info.size() > kMaxImageFileBytes) co_return QString::fromUtf8(kImageFileTooLarge);
    QFuture<ReadImageResult> read = QtConcurrent::run([path]() -> ReadImageResult {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return file.errorString();
        // A file that grew since the check is still bounded.
        QByteArray bytes = file.read(kMaxImageFileBytes + 1);
        if (file.error() != QFileDevice::NoError) return file.errorString();
        if (bytes.size() > kMaxImageFileBytes) return QString::fromUtf8(kImageFileTooLarge);
        return bytes;
    });
    ReadImageResult result = co_await read;
    co_return result;
}

QImage decodeForDisplay(const QByteArray& bytes, QSize box)
{
    // A non-const copy, because QBuffer works on a QByteArray pointer.
    QByteArray data = bytes;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    setImageDecodeLimit();
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    // Known from the header alone; when the format reports no size, the budget check and
    // pre-scaling are skipped.
    const QSize declared = reader.size();
    if (declared.isValid()) {
        // Refused from the header alone, before any pixel is allocated.
        if (!fitsDecodeBudget(declared, kDecodeLimitBytes)) return {};
        const QSize fitted = fitWithin(declared, box);
        // Formats that can (JPEG) decode straight to the smaller size.
        if (fitted != declared) reader.setScaledSize(fitted);
    }
    QImage image = reader.read();
    if (image.isNull()) return {};
    // The orientation may have turned the picture; fit it again.
    const QSize fitted = fitWithin(image.size(), box);
    if (fitted != image.size()) image = image.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

QCoro::Task<QImage> decodeForDisplayAsync(QByteArray bytes, QSize box)
{
    QFuture<QImage> decoded =
        QtConcurrent::run([bytes = std::move(bytes), box] { return decodeForDisplay(bytes, box); });
    QImage image = co_await decoded;
    co_return image;
}

QCoro::Task<bool> confirmSendImage(QWidget* context, QByteArray bytes)
{
    // Without an overlay host, nothing is shown and the answer is false.
    OverlayHost* host = context ? OverlayHost::of(context) : nullptr;
    if (!host) co_return false;
    auto* dialog = new OverlayDialog(QStringLiteral("Send this image?"));
    dialog->setObjectName(QStringLiteral("confirmImageDialog"));
    auto* column = new QVBoxLayout(dialog->body());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* preview = new QWidget;
    preview->setObjectName(QStringLiteral("imagePreview"));
    // Fixed, so the dialog keeps its place when the preview arrives.
    preview->setFixedSize(kPreviewWidth, kPreviewHeight);
    auto* stack = new QStackedLayout(preview);
    auto* waiting = new QWidget;
    auto* waitingRow = new QHBoxLayout(waiting);
    waitingRow->addStretch(1);
    waitingRow->addWidget(new Spinner(24, 3));
    waitingRow->addStretch(1);
    stack->addWidget(waiting);
    column->addWidget(preview);

    auto* note = plainLabel(QStringLiteral("Images are checked automatically before they're encrypted and sent. "
                                           "Sexual, graphic violent or self-harm images are blocked and count as a "
                                           "warning."),
                            11.5, palette::muted);
    note->setObjectName(QStringLiteral("imageNote"));
    note->setWordWrap(true);
    column->addWidget(note);
    // Same width as the preview, so the note wraps under it.
    dialog->setFixedContentSize(kPreviewWidth, 0);

    QPushButton* cancel = dialog->addTextAction(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    QPushButton* send = dialog->addFilledAction(QStringLiteral("Send"));
    send->setObjectName(QStringLiteral("sendButton"));
    // Cancel finishes with false and Send with true. Any other close gives an invalid result, read
    // as false below.
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->finish(false); });
    QObject::connect(send, &QPushButton::clicked, dialog, [dialog] { dialog->finish(true); });
    host->openDialog(dialog);
    send->setFocus();

    QPointer<OverlayDialog> guard = dialog;
    QPointer<QStackedLayout> stackGuard = stack;
    // Not awaited, so the dialog can be answered before the preview arrives.
    unawaited(fillPreview(guard, stackGuard, bytes), "image preview");
    const QVariant result = co_await dialogResult(dialog);
    co_return result.isValid() && result.toBool();
}

QCoro::Task<void> showImageNotice(QWidget* context, QString message, QString title)
{
    OverlayHost* host = context ? OverlayHost::of(context) : nullptr;
    if (!host) co_return;
    auto* dialog = new OverlayDialog(title);
    dialog->setObjectName(QStringLiteral("imageNotice"));
    // Recoloured only if the dialog has a label with that object name.
    if (auto* heading = dialog->findChild<QLabel*>(QStringLiteral("dialogTitle")))
        setLabelColor(heading, palette::amber);
    auto* column = new QVBoxLayout(dialog->body());
    column->setContentsMargins(0, 0, 0, 0);
    auto* text = plainLabel(message, 13, palette::text);
    text->setObjectName(QStringLiteral("imageNoticeText"));
    text->setWordWrap(true);
    column->addWidget(text);
    dialog->setFixedContentSize(420, 0);
    QPushButton* ok = dialog->addFilledAction(QStringLiteral("OK"));
    ok->setObjectName(QStringLiteral("okButton"));
    QObject::connect(ok, &QPushButton::clicked, dialog, [dialog] { dialog->finish(true); });
    host->openDialog(dialog);
    // Read at once, as the refusal it is; OK keeps the focus.
    alertError(text);
    ok->setFocus();
    // The value is ignored; the task only waits until the notice is closed.
    co_await dialogResult(dialog);
}

}  // namespace velmarth::screens
