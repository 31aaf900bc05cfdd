#pragma once
// The full image view: an in-window overlay over everything, closed by a
// click or Escape; "save" only where the channel allows it.

#include "models.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace velmarth {
class ChatStore;
}

namespace velmarth::screens {

// Where a saved image goes: the chosen path, or none when cancelled.
using SaveLocationChooser = std::function<QCoro::Task<std::optional<QString>>(QWidget* context, QString suggestedName)>;

// Completes when the view has closed.
QCoro::Task<void> showImageView(QWidget* context, ChatStore& store, MessageImage image, bool allowSave);
// The same with another source of the save location than the platform's
// save-file dialog (tests).
QCoro::Task<void> showImageView(QWidget* context, ChatStore& store, MessageImage image, bool allowSave,
                                SaveLocationChooser chooseLocation);

// "velmarth-" + milliseconds since the Unix epoch + ".jpg".
QString suggestedImageName(int64_t msSinceEpoch);

// The platform's save-file dialog with a suggested name, shown without a
// nested event loop.
QCoro::Task<std::optional<QString>> chooseSaveLocation(QWidget* context, QString suggestedName);

}  // namespace velmarth::screens
