/*
 * Backs preferences with QSettings, either at the default location for the names given here or
 * through a supplied settings object.
 */
#include "preferences.h"

#include <QSettings>

namespace velmarth {

SettingsPreferences::SettingsPreferences()
    : settings_(std::make_unique<QSettings>(QStringLiteral("Velmarth"), QStringLiteral("Velmarth Chat")))
{}

SettingsPreferences::SettingsPreferences(std::unique_ptr<QSettings> settings) : settings_(std::move(settings)) {}

SettingsPreferences::~SettingsPreferences() = default;

bool SettingsPreferences::contains(const QString& key) const { return settings_->contains(key); }

QVariant SettingsPreferences::value(const QString& key) const { return settings_->value(key); }

void SettingsPreferences::setValue(const QString& key, const QVariant& value)
{
    settings_->setValue(key, value);
    // sync writes each change to storage at once instead of at QSettings' later flush.
    settings_->sync();
}

void SettingsPreferences::remove(const QString& key)
{
    settings_->remove(key);
    settings_->sync();
}

}  // namespace velmarth
