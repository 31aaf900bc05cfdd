#pragma once
// The volume slider of the call views: 0 to 2.0 in steps of 0.05. Screen
// readers meet its value as a percent (0 to 200), as the views show it.

#include <QSlider>

#include <functional>

namespace velmarth::screens {

class VolumeSlider : public QSlider {
    Q_OBJECT
public:
    static constexpr double kMax = 2.0;
    static constexpr int kDivisions = 40;

    // `onChange` runs for every change the user makes.
    explicit VolumeSlider(double value, std::function<void(double)> onChange = {}, QWidget* parent = nullptr);

    double volume() const;
    // Moves the thumb without running the change action, so a view rebuilt
    // from the store while the user drags never loops back into the store.
    void setVolume(double value);
    // The volume as the views show it, 0 to 200.
    int percent() const;
    // Moves the thumb as the user would: the change action runs.
    void setPercent(int percent);

protected:
    void sliderChange(SliderChange change) override;

private:
    std::function<void(double)> onChange_;
};

// The slider position of a volume, clamped to the slider's range.
int volumeStep(double value);

}  // namespace velmarth::screens
