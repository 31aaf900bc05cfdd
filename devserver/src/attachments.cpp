#include "attachments.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <stdexcept>

namespace velmarth::devserver {

AttachmentStore::AttachmentStore(std::string folder) : folder_(std::move(folder)) {}

void AttachmentStore::open()
{
    if (folder_.empty()) return;
    QString dir = QString::fromStdString(folder_);
    if (!QDir().mkpath(dir)) throw std::runtime_error("can't create " + folder_);
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

std::string AttachmentStore::pathOf(const std::string& id) const { return folder_ + "/" + id; }

void AttachmentStore::put(const std::string& id, const std::string& bytes)
{
    if (folder_.empty()) {
        memory_[id] = bytes;
        written_.push_back(id);
        return;
    }
    QSaveFile f(QString::fromStdString(pathOf(id)));
    if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("can't write attachment " + id);
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (f.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) || !f.commit())
        throw std::runtime_error("can't write attachment " + id);
    written_.push_back(id);
}

std::optional<std::string> AttachmentStore::get(const std::string& id) const
{
    if (folder_.empty()) {
        auto it = memory_.find(id);
        if (it == memory_.end()) return std::nullopt;
        return it->second;
    }
    QFile f(QString::fromStdString(pathOf(id)));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return f.readAll().toStdString();
}

void AttachmentStore::remove(const std::string& id) { removed_.push_back(id); }

void AttachmentStore::commit()
{
    for (const auto& id : removed_) {
        if (folder_.empty())
            memory_.erase(id);
        else
            QFile::remove(QString::fromStdString(pathOf(id)));
    }
    removed_.clear();
    written_.clear();
}

void AttachmentStore::rollback()
{
    for (const auto& id : written_) {
        if (folder_.empty())
            memory_.erase(id);
        else
            QFile::remove(QString::fromStdString(pathOf(id)));
    }
    removed_.clear();
    written_.clear();
}

void AttachmentStore::removeAllBut(const std::set<std::string>& ids)
{
    if (folder_.empty()) return;
    QDir dir(QString::fromStdString(folder_));
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden))
        if (!ids.count(name.toStdString())) dir.remove(name);
}

}  // namespace velmarth::devserver
