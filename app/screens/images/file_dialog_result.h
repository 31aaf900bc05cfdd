#pragma once
// Waits for a file dialog opened with open() (no nested event loop): the
// chosen path, or none when it was cancelled or went away.

#include <QApplication>
#include <QFileDialog>
#include <QPointer>
#include <QTimer>

#include <coroutine>
#include <memory>
#include <optional>

namespace velmarth::screens {

class FileDialogResult {
public:
    explicit FileDialogResult(QFileDialog* dialog) : dialog_(dialog) {}
    bool await_ready() const noexcept { return !dialog_; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        // Whichever comes first resumes, once, from the event loop.
        auto done = std::make_shared<bool>(false);
        auto finish = [this, handle, done](std::optional<QString> path) {
            if (*done) return;
            *done = true;
            result_ = std::move(path);
            QTimer::singleShot(0, qApp, [handle] { handle.resume(); });
        };
        QObject::connect(dialog_, &QFileDialog::fileSelected, qApp, [finish](const QString& path) { finish(path); });
        QObject::connect(dialog_, &QDialog::rejected, qApp, [finish] { finish(std::nullopt); });
        QObject::connect(dialog_, &QObject::destroyed, qApp, [finish] { finish(std::nullopt); });
    }
    std::optional<QString> await_resume() const { return result_; }

private:
    QPointer<QFileDialog> dialog_;
    std::optional<QString> result_;
};

}  // namespace velmarth::screens
