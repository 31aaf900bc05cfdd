#pragma once
// Attachment bytes, kept apart from the state database: with a state file,
// one file per attachment in FILE.attachments/, written once; without one,
// in memory. Writes and removals follow the change they belong to: a removal
// happens once the change is committed, and a file written for a change
// whose commit failed is removed again.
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
    // Removed at commit().
    void remove(const std::string& id);

    // The change is saved: carry out its removals.
    void commit();
    // The change is undone: drop what it wrote, keep what it would remove.
    void rollback();
    // Drops files of no attachment (left by a crash between writing one and
    // saving the state).
    void removeAllBut(const std::set<std::string>& ids);

    const std::string& folder() const { return folder_; }

private:
    std::string pathOf(const std::string& id) const;

    std::string folder_;
    std::map<std::string, std::string> memory_;
    std::vector<std::string> written_, removed_;
};

}  // namespace velmarth::devserver
