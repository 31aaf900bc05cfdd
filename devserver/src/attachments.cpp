/*
 * Keeps attachment bytes either in a map, when the folder is empty, or as one owner-only file per
 * id in the folder. Each put and in-memory remove is recorded, and the change then ends with
 * commit, which carries out in-memory removals, or rollback, which erases what the change wrote.
 * On disk a removal leaves the file, so files, moveAllBut and removeFiles serve the cleanup at
 * start, and the hidden id file ties the folder to its database.
 */
#include "attachments.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <stdexcept>

namespace velmarth::devserver {

namespace {

// Not a valid attachment id (those have no dots): never taken for one.
const char* const kIdFile = ".database-id";

}  // namespace

AttachmentStore::AttachmentStore(std::string folder) : folder_(std::move(folder)) {}

void AttachmentStore::open()
{
    // With no folder nothing touches the disk; mkpath also succeeds when the folder already
    // exists, and the permissions are set again each time.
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
    // QSaveFile writes to a temporary file and puts it under the id only at commit(), so a failed
    // or short write leaves no partial attachment behind.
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

void AttachmentStore::remove(const std::string& id)
{
    // In folder mode this records nothing, so neither commit nor rollback touches the file; only
    // removeFiles deletes it.
    if (folder_.empty()) removed_.push_back(id);
}

void AttachmentStore::commit()
{
    // Erasing here rather than in remove keeps an undone removal readable, because rollback just
    // forgets removed_.
    for (const auto& id : removed_) memory_.erase(id);
    removed_.clear();
    written_.clear();
}

void AttachmentStore::rollback()
{
    // Each id the change wrote is erased from the map or has its file deleted, depending on the
    // mode.
    for (const auto& id : written_) {
        if (folder_.empty())
            memory_.erase(id);
        else
            QFile::remove(QString::fromStdString(pathOf(id)));
    }
    removed_.clear();
    written_.clear();
}

std::vector<std::string> AttachmentStore::files() const
{
    std::vector<std::string> out;
    if (folder_.empty()) return out;
    QDir dir(QString::fromStdString(folder_));
    // Hidden and system entries are listed too, so a dot-named stray file is found; only the id
    // file is left out, and the names come sorted.
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name))
        if (name != kIdFile) out.push_back(name.toStdString());
    return out;
}

void AttachmentStore::removeFiles(const std::vector<std::string>& ids)
{
    if (folder_.empty()) return;
    for (const auto& id : ids) QFile::remove(QString::fromStdString(pathOf(id)));
}

int AttachmentStore::moveAllBut(const std::set<std::string>& ids, const std::string& quarantine)
{
    int moved = 0;
    for (const std::string& name : files()) {
        if (ids.count(name)) continue;
        QString to = QString::fromStdString(quarantine);
        // The quarantine folder is made only once a stray file is found, so a folder with none
        // creates nothing.
        if (!QDir().mkpath(to)) throw std::runtime_error("can't create " + quarantine);
        QFile::setPermissions(to, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // A name met before gets a number: nothing in there is overwritten.
        QString target = to + "/" + QString::fromStdString(name);
        // E.g. with x and x.1 already in quarantine, a third x becomes x.2.
        for (int n = 1; QFileInfo::exists(target); ++n)
            target = to + "/" + QString::fromStdString(name) + "." + QString::number(n);
        // A failed rename throws and ends the pass; files moved before it stay in quarantine.
        if (!QDir().rename(QString::fromStdString(pathOf(name)), target))
            throw std::runtime_error("can't move " + pathOf(name) + " to " + quarantine);
        ++moved;
    }
    return moved;
}

std::optional<std::string> AttachmentStore::databaseId() const
{
    if (folder_.empty()) return std::nullopt;
    QFile f(QString::fromStdString(pathOf(kIdFile)));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    // Trimmed so the newline that setDatabaseId writes after the id is not read back as part of
    // it.
    return f.readAll().trimmed().toStdString();
}

void AttachmentStore::setDatabaseId(const std::string& id)
{
    if (folder_.empty()) return;
    QSaveFile f(QString::fromStdString(pathOf(kIdFile)));
    if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("can't write " + pathOf(kIdFile));
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QByteArray line = QByteArray::fromStdString(id + "\n");
    if (f.write(line) != line.size() || !f.commit()) throw std::runtime_error("can't write " + pathOf(kIdFile));
}

}  // namespace velmarth::devserver
