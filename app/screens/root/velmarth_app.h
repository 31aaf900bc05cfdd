#pragma once
// The root view: on every change of the store or of Updates it picks the one
// screen that fills the window (update required, restoring, sign-in, home)
// and swaps only when that kind changes.

#include <QWidget>

namespace velmarth {
class ChatStore;
class Updates;
}  // namespace velmarth

namespace velmarth::screens {

class OverlayHost;

class VelmarthApp : public QWidget {
    Q_OBJECT
public:
    enum class Kind { None, UpdateRequired, Restoring, SignIn, Home };

    VelmarthApp(ChatStore& store, Updates& updates, QWidget* parent = nullptr);
    ~VelmarthApp() override;

    Kind kind() const { return kind_; }
    OverlayHost& overlays() const { return *host_; }

signals:
    // After the content was replaced by a screen of another kind.
    void kindChanged(Kind kind);

private:
    void choose();
    ChatStore& store_;
    Updates& updates_;
    OverlayHost* host_ = nullptr;
    Kind kind_ = Kind::None;
};

}  // namespace velmarth::screens
