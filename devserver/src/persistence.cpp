#include "persistence.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <stdexcept>

namespace velmarth::devserver {

std::optional<State> loadState(const std::string& path)
{
    QString file = QString::fromStdString(path);
    if (!QFileInfo::exists(file)) return std::nullopt;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("can't read " + path);
    QByteArray bytes = f.readAll();
    try {
        return State::fromJson(nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size()));
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(path + " is not a valid state file (" + e.what() + ")");
    }
}

void saveState(const std::string& path, const State& state)
{
    QSaveFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("can't write " + path);
    // Password hashes and session digests: for the owner's eyes only.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    std::string text = state.toJson().dump();
    f.write(text.data(), static_cast<qint64>(text.size()));
    // commit() flushes and renames over the old file.
    if (!f.commit()) throw std::runtime_error("can't write " + path);
}

}  // namespace velmarth::devserver
