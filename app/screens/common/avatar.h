#pragma once
// The square initial avatar of a user.

#include <QString>
#include <QWidget>

namespace velmarth::screens {

// The first user-perceived character (grapheme cluster) of `name`,
// upper-cased; empty for an empty name.
QString avatarInitial(const QString& name);

class UserAvatar : public QWidget {
    Q_OBJECT
public:
    UserAvatar(const QString& userId, const QString& name, int size, QWidget* parent = nullptr);

    void setUser(const QString& userId, const QString& name);
    QString initial() const { return initial_; }
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString userId_;
    QString initial_;
    int size_;
};

}  // namespace velmarth::screens
