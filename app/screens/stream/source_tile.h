#pragma once
// One capturable screen or window in the share dialog: its thumbnail (or a
// window icon when it has none) and its name.

#include "media_client.h"

#include <QAbstractButton>
#include <QImage>

namespace velmarth::screens {

class SourceTile : public QAbstractButton {
    Q_OBJECT
public:
    SourceTile(const media::CaptureSource& source, bool selected, QWidget* parent = nullptr);

    const QString& sourceId() const { return id_; }
    // Shown as the button's checked state and read as the item's selected state.
    bool selected() const { return isChecked(); }
    void setSelected(bool selected);
    // False when the thumbnail was missing, empty or not an image: the icon shows.
    bool hasThumbnail() const { return !thumbnail_.isNull(); }
    QSize sizeHint() const override { return {196, 140}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    // Left and Right step through the tiles in reading order, as Up and Down do.
    void keyPressEvent(QKeyEvent* event) override;
    // A click selects through the dialog; it never unticks by itself.
    void nextCheckState() override {}

private:
    QString id_;
    QString name_;
    QImage thumbnail_;
};

}  // namespace velmarth::screens
