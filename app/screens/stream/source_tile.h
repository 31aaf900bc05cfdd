#pragma once
// One capturable screen or window in the share dialog: its thumbnail (or a
// window icon when it has none) and its name.

#include "media/media_client.h"

#include <QAbstractButton>
#include <QImage>

namespace velmarth::screens {

class SourceTile : public QAbstractButton {
    Q_OBJECT
public:
    SourceTile(const media::CaptureSource& source, bool selected, QWidget* parent = nullptr);

    const QString& sourceId() const { return id_; }
    // Shown as the button's checked state, so screen readers hear it too.
    bool selected() const { return isChecked(); }
    void setSelected(bool selected) { setChecked(selected); }
    // False when the thumbnail was missing, empty or not an image: the icon shows.
    bool hasThumbnail() const { return !thumbnail_.isNull(); }
    QSize sizeHint() const override { return {196, 140}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    // A click selects through the dialog; it never unticks by itself.
    void nextCheckState() override {}

private:
    QString id_;
    QString name_;
    QImage thumbnail_;
};

}  // namespace velmarth::screens
