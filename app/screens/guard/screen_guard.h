#pragma once
// Keeping a protected channel off screen captures: ScreenGuard asks the host
// to keep the window out of captures; ProtectedArea wraps the chat pane,
// applies the guard for the open channel and covers it while the
// application is not in front.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class QLabel;

namespace velmarth {
class MethodChannels;
}

namespace velmarth::screens {

inline constexpr const char* kScreenGuardChannel = "velmarth/screen_guard";
inline constexpr const char* kSetProtectedMethod = "setProtected";

class ScreenGuard {
public:
    ScreenGuard() = delete;

    // The host's channels; the program's start-up hands them over once. None:
    // no host answers, and the guard stays silent. The new host has been told
    // nothing, so the value sent last is forgotten.
    static void useChannels(std::shared_ptr<MethodChannels> channels);

    // Asks the host to keep the window out of captures (true) or to release
    // it. A value equal to the one sent last is not sent again, also when
    // that request failed. A host without the channel or the method is
    // ignored; a failure on the host's side is one debug line; any other
    // failure is passed on.
    static QCoro::Task<void> set(bool value);

    // Whether the screen is being captured right now; no desktop tells us.
    static QCoro::Task<bool> isCaptured();
};

class ProtectedArea : public QWidget {
    Q_OBJECT
public:
    // Takes `child` as its content.
    ProtectedArea(bool isProtected, QWidget* child, QWidget* parent = nullptr);
    // Releases the window.
    ~ProtectedArea() override;

    // The area around `widget`, or null.
    static ProtectedArea* of(const QWidget* widget);

    bool isProtected() const { return protected_; }
    // Something opened from this area (the full image view) that shows its
    // content above it: until it goes, the window stays protected whatever
    // channel opens, and it is covered with the area.
    void hold(QWidget* overlay);
    // Protected for its own channel or for what it holds.
    bool guarding() const;
    // The open channel's flag; the guard follows it.
    void setProtected(bool isProtected);

    QWidget* child() const { return child_; }
    // The application is in front.
    bool resumed() const { return resumed_; }
    bool captured() const { return captured_; }
    bool coverShown() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void onApplicationState(Qt::ApplicationState state);
    QCoro::Task<void> apply();
    void release();
    void updateCover();

    bool protected_;
    bool resumed_ = true;
    bool captured_ = false;
    // Hidden by its owner (e.g. while a stream is watched): nothing of it is
    // on screen, so it does not guard the window.
    bool withdrawn_ = false;
    QWidget* child_;
    QWidget* cover_;
    struct Held {
        QPointer<QWidget> overlay;
        QPointer<QWidget> cover;
    };
    std::vector<Held> held_;
};

}  // namespace velmarth::screens
