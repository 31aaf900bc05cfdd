#pragma once
// Attachment bytes, kept apart from the state database: with a state file,
// one file per attachment in FILE.attachments/, written once; without one,
// in memory. Writes follow the change they belong to: a file written for a
// change whose commit failed is removed again. A removed attachment's file
// outlives the commit that removed it (which may not be on the disk yet):
// the next start deletes it, once that commit is surely saved.
//
// The folder also holds a copy of its database's id (.database-id), so that
// a start sees a database and a folder that don't belong together.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmarth::devserver {

class AttachmentStore {
public:
    // An empty folder keeps the bytes in memory.
    explicit AttachmentStore(std::string folder = {});

    // Creates the folder (owner only). Throws std::runtime_error.
    void open();
    // Writes the bytes for good before answering. Throws std::runtime_error.
    void put(const std::string& id, const std::string& bytes);
    std::optional<std::string> get(const std::string& id) const;
    // Removed at commit() in memory; a file stays (see above).
    void remove(const std::string& id);

    // The change is saved: carry out its removals.
    void commit();
    // The change is undone: drop what it wrote, keep what it would remove.
    void rollback();

    // The names of the attachment files in the folder.
    std::vector<std::string> files() const;
    // Deletes the files of attachments whose removal is saved.
    void removeFiles(const std::vector<std::string>& ids);
    // Moves the files of no attachment (left by a crash between writing one
    // and saving the state, or by another database) into `quarantine`, and
    // answers how many.
    int moveAllBut(const std::set<std::string>& ids, const std::string& quarantine);

    // The id of the database the folder belongs to; none when it has none.
    std::optional<std::string> databaseId() const;
    // Throws std::runtime_error.
    void setDatabaseId(const std::string& id);

    const std::string& folder() const { return folder_; }

private:
    std::string pathOf(const std::string& id) const;

    std::string folder_;
    std::map<std::string, std::string> memory_;
    std::vector<std::string> written_, removed_;
};

}  // namespace velmarth::devserver
