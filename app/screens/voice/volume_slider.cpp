#include "screens/voice/volume_slider.h"

#include "screens/common/theme.h"

#include <QSignalBlocker>

#include <algorithm>
#include <cmath>

namespace velmarth::screens {

int volumeStep(double value)
{
    if (std::isnan(value)) return 0;
    const double clamped = std::clamp(value, 0.0, VolumeSlider::kMax);
    return static_cast<int>(std::lround(clamped / VolumeSlider::kMax * VolumeSlider::kDivisions));
}

VolumeSlider::VolumeSlider(double value, std::function<void(double)> onChange, QWidget* parent)
    : QSlider(Qt::Horizontal, parent), onChange_(std::move(onChange))
{
    setRange(0, kDivisions);
    setSingleStep(1);
    setPageStep(4);
    setValue(volumeStep(value));
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("volume"));
    setStyleSheet(QStringLiteral("QSlider { background: transparent; min-height: 16px; }"
                                 "QSlider::groove:horizontal { height: 2px; background: %2; }"
                                 "QSlider::sub-page:horizontal { height: 2px; background: %1; }"
                                 "QSlider::add-page:horizontal { height: 2px; background: %2; }"
                                 "QSlider::handle:horizontal { background: %1; width: 12px; height: 12px;"
                                 " margin: -5px 0; border-radius: 6px; }")
                      .arg(css(palette::accent), css(palette::outline)));
    connect(this, &QSlider::valueChanged, this, [this](int step) {
        if (onChange_) onChange_(step * kMax / kDivisions);
    });
}

double VolumeSlider::volume() const { return value() * kMax / kDivisions; }

void VolumeSlider::setVolume(double value)
{
    const QSignalBlocker blocker(this);
    setValue(volumeStep(value));
}

}  // namespace velmarth::screens
