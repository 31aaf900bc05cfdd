#pragma once
// One direct conversation in the sidebar.

#include <QWidget>

#include <functional>

namespace velmarth::screens {

class ElidingLabel;
class UserAvatar;

class DmTile : public QWidget {
    Q_OBJECT
public:
    // `parent` is the list: the row moves with the arrow keys among its rows.
    DmTile(const QString& label, const QString& avatarId, bool selected, std::function<void()> onTap, QWidget* parent);
    void sync(const QString& label, const QString& avatarId, bool selected);
    QString label() const;
    bool selected() const { return selected_; }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    UserAvatar* avatar_;
    ElidingLabel* label_;
    bool selected_ = false;
    std::function<void()> onTap_;
};

// The row's label: the other user's name, "someone" when the service gave none.
QString dmLabel(const std::optional<QString>& otherName);

}  // namespace velmarth::screens
