#pragma once
// The composer's side of sending an image: choosing a file, reading it,
// previewing it for confirmation, and the one-button notices of refusals.

#include "prepare_image.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QSize>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

namespace velmarth::screens {

// Shown when a picked file is larger than that.
inline constexpr const char* kImageFileTooLarge = "That file is larger than 1 GB, the largest image this app can send.";

// Where a picked image comes from: a file path, or none when cancelled.
using ImageFileSource = std::function<QCoro::Task<std::optional<QString>>(QWidget* context)>;

// Where the file dialogs for images open: the user's pictures folder when
// there is one, else the home folder; never the folder the program was
// started from.
QString pictureFolder();

// The platform's open-file dialog with the "Images" type group, opening in
// pictureFolder(), shown without a nested event loop.
QCoro::Task<std::optional<QString>> chooseImageFile(QWidget* context);

// The file's bytes, or the text of why it can't be used. The size is checked
// before anything is read; the reading runs off the UI thread.
using ReadImageResult = std::variant<QByteArray, QString>;
QCoro::Task<ReadImageResult> readImageFile(QString path);

// Decodes for display only: scaled down to fit `box` (never enlarged), with
// the orientation applied. A null image when the bytes are not an image this
// platform reads or their pixels would exceed the decoding limit.
QImage decodeForDisplay(const QByteArray& bytes, QSize box);
// The same on a background thread.
QCoro::Task<QImage> decodeForDisplayAsync(QByteArray bytes, QSize box);

// "Send this image?" with a preview; true only when "Send" is pressed.
QCoro::Task<bool> confirmSendImage(QWidget* context, QByteArray bytes);

// A one-button notice ("OK") with the title in amber; completes when closed.
QCoro::Task<void> showImageNotice(QWidget* context, QString message, QString title);

}  // namespace velmarth::screens
