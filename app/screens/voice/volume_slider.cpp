/*
 * Implements VolumeSlider as a QSlider over steps 0 to kDivisions, each step worth kMax/kDivisions
 * of volume, plus a screen-reader interface that reports percents instead of raw steps. volumeStep
 * maps a volume to its step. A valueChanged handler maps each step back to a volume and runs the
 * change action, while setVolume blocks signals so the store is not written back. sliderChange
 * raises the accessibility value event for every value change, including silent ones.
 */
#include "voice/volume_slider.h"

#include "common/accessibility.h"
#include "common/theme.h"

#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>

namespace velmarth::screens {

namespace {

// Qt's own slider interface would read the 0–40 steps.
class AccessibleVolume : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit AccessibleVolume(VolumeSlider* slider) : QAccessibleWidget(slider, QAccessible::Slider) {}

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // Only the value interface is answered here; every other interface comes from the widget
        // base.
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value) return QString::number(slider()->percent()) + QStringLiteral("%");
        return QAccessibleWidget::text(t);
    }
    QVariant currentValue() const override { return slider()->percent(); }
    void setCurrentValue(const QVariant& value) override { slider()->setPercent(value.toInt()); }
    // kMax × 100, that is 200.
    QVariant maximumValue() const override { return static_cast<int>(VolumeSlider::kMax * 100); }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override
    {
        // 2.0 × 100 / 40 = 5, so screen readers step by 5%.
        return static_cast<int>(VolumeSlider::kMax * 100 / VolumeSlider::kDivisions);
    }

private:
    VolumeSlider* slider() const { return static_cast<VolumeSlider*>(widget()); }
};

QAccessibleInterface* volumeAccessible(const QString&, QObject* object)
{
    auto* slider = qobject_cast<VolumeSlider*>(object);
    // The factory is asked about every object, and returning null for anything else leaves Qt's
    // own interfaces in place.
    return slider ? new AccessibleVolume(slider) : nullptr;
}

}  // namespace

int volumeStep(double value)
{
    // NaN becomes 0 and other values are clamped first: 0.37 gives lround(7.4) = 7, and 3.0 is
    // clamped to 2.0, giving 40.
    if (std::isnan(value)) return 0;
    const double clamped = std::clamp(value, 0.0, VolumeSlider::kMax);
    return static_cast<int>(std::lround(clamped / VolumeSlider::kMax * VolumeSlider::kDivisions));
}

VolumeSlider::VolumeSlider(double value, std::function<void(double)> onChange, QWidget* parent)
    : QSlider(Qt::Horizontal, parent), onChange_(std::move(onChange))
{
    // Before anything asks for this slider's interface.
    static const bool installed = (QAccessible::installFactory(volumeAccessible), true);
    Q_UNUSED(installed);
    setRange(0, kDivisions);
    setSingleStep(1);
    // Four steps is 0.2 of volume, 20%, per page key.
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
        // Step back to volume: step 7 gives 7 × 2.0 / 40 = 0.35.
        if (onChange_) onChange_(step * kMax / kDivisions);
    });
}

double VolumeSlider::volume() const { return value() * kMax / kDivisions; }

void VolumeSlider::setVolume(double value)
{
    // Only the valueChanged signal is blocked; sliderChange still runs, so screen readers still
    // hear the new value.
    const QSignalBlocker blocker(this);
    setValue(volumeStep(value));
}

// Step 7 is 0.35, which reads 35.
int VolumeSlider::percent() const { return static_cast<int>(std::lround(volume() * 100)); }

// Snaps to the nearest step and runs the change action: 37 becomes step 7, which reads back as 35.
void VolumeSlider::setPercent(int percent) { setValue(volumeStep(percent / 100.0)); }

void VolumeSlider::sliderChange(SliderChange change)
{
    QSlider::sliderChange(change);
    // Range and orientation changes raise no value event.
    if (change != SliderValueChange) return;
    QAccessibleValueChangeEvent event(this, percent());
    notifyAccessibility(event);
}

}  // namespace velmarth::screens
