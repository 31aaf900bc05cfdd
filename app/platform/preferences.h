#pragma once

#include <QString>
#include <QVariant>

#include <map>
#include <memory>

class QSettings;

namespace velmarth {

// The per-user key-value preferences. Nothing secret belongs here.
class Preferences {
public:
    virtual ~Preferences() = default;

    virtual bool contains(const QString& key) const = 0;
    // An invalid QVariant when the key is absent.
    virtual QVariant value(const QString& key) const = 0;
    virtual void setValue(const QString& key, const QVariant& value) = 0;
    virtual void remove(const QString& key) = 0;
};

class SettingsPreferences final : public Preferences {
public:
    // The application's default settings location.
    SettingsPreferences();
    // A given settings object (tests: an ini file in a temporary folder).
    explicit SettingsPreferences(std::unique_ptr<QSettings> settings);
    ~SettingsPreferences() override;

    bool contains(const QString& key) const override;
    QVariant value(const QString& key) const override;
    void setValue(const QString& key, const QVariant& value) override;
    void remove(const QString& key) override;

private:
    std::unique_ptr<QSettings> settings_;
};

class MemoryPreferences final : public Preferences {
public:
    bool contains(const QString& key) const override { return values_.count(key) != 0; }
    QVariant value(const QString& key) const override
    {
        auto it = values_.find(key);
        return it == values_.end() ? QVariant() : it->second;
    }
    void setValue(const QString& key, const QVariant& value) override { values_[key] = value; }
    void remove(const QString& key) override { values_.erase(key); }

private:
    std::map<QString, QVariant> values_;
};

}  // namespace velmarth
