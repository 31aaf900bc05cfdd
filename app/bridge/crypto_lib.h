#pragma once
// The app's only road into the native cryptography library: it is loaded
// by file name once at start-up and called through its numbered byte-buffer
// bridge. Every call is synchronous on the calling thread.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace velmarth {

// An operation the library reported as failed (its error text, unchanged).
class CryptoLibException : public std::runtime_error {
public:
    explicit CryptoLibException(const QString& text);
    const QString& text() const { return text_; }
    // "CryptoLibException(<text>)", as views show it.
    QString toString() const;

private:
    QString text_;
};

// An operation that broke off inside the library, or a failure of the
// binding while making the call.
class CryptoLibPanic : public std::runtime_error {
public:
    explicit CryptoLibPanic(const QString& text);
    const QString& text() const { return text_; }
    // "CryptoLibPanic(<text>)".
    QString toString() const;

private:
    QString text_;
};

// A commit made by addMembers, removeMembers or joinExternal.
struct CommitOut {
    QByteArray commit;
    std::optional<QByteArray> welcome;
    int64_t epoch = 0;  // the epoch the commit was made in
    bool operator==(const CommitOut&) const = default;
};

// What process() made of one incoming MLS message.
struct Processed {
    QString kind;     // "application", "commit" or "ignored"
    QString sender;   // identity; empty for "ignored"
    QByteArray data;  // application plaintext, else empty
    QStringList added;
    QStringList removed;
    bool selfRemoved = false;
    int64_t epoch = 0;
    bool operator==(const Processed&) const = default;
};

class CryptoLibWire;

// The library's operations that are not bound to a device.
class CryptoLibApi {
public:
    explicit CryptoLibApi(std::shared_ptr<CryptoLibWire> wire);

    // 32 random bytes for the vault cipher.
    QByteArray newVaultKey();
    QByteArray seal(const QByteArray& key, const QByteArray& plaintext);
    // Fails with CryptoLibException when the blob does not open under key.
    QByteArray open(const QByteArray& key, const QByteArray& sealed);

    CryptoLibWire& wire() { return *wire_; }

private:
    std::shared_ptr<CryptoLibWire> wire_;
};

// The one binding of the process. Never returns to "not initialised".
class CryptoLib {
public:
    // The environment variable that names a folder to load the library from.
    static constexpr const char* kFolderVariable = "VELMARTH_CORE_DIR";

    // Loads the library and checks its bridge code. Fails when called twice,
    // when the file cannot be loaded, an export is missing or the content
    // hash differs; a failure leaves the process without encryption.
    static QCoro::Task<void> init();
    // The same from one full file path (tests load stand-in libraries).
    static void initFrom(const QString& filePath);
    static bool initialised();
    // Throws std::logic_error before a successful init.
    static CryptoLibApi& api();
};

// Hands the heap pages that freed buffers left behind back to the system;
// for when a signed-in user's encryption state is dropped.
void returnFreeHeap();

// One MLS device of the library, owning one reference to its handle.
// Move-only; dropping it releases the handle once.
class CryptoDevice {
public:
    static CryptoDevice create(const QString& identity);
    // `import` in the library's terms: a device-state export read back.
    static CryptoDevice importState(const QByteArray& state);

    CryptoDevice(CryptoDevice&& other) noexcept;
    CryptoDevice& operator=(CryptoDevice&& other) noexcept;
    CryptoDevice(const CryptoDevice&) = delete;
    CryptoDevice& operator=(const CryptoDevice&) = delete;
    ~CryptoDevice();

    CommitOut addMembers(const QString& groupId, const std::vector<QByteArray>& keyPackages);
    void confirmCommit(const QString& groupId);
    void createGroup(const QString& groupId);
    void deleteGroup(const QString& groupId);
    void discardCommit(const QString& groupId);
    QByteArray encrypt(const QString& groupId, const QByteArray& plaintext);
    int64_t epoch(const QString& groupId);
    // `export` in the library's terms (a reserved word here).
    QByteArray exportState();
    QByteArray exportSecret(const QString& groupId, const QString& label, const QByteArray& context, uint32_t length);
    QByteArray groupInfo(const QString& groupId);
    bool hasGroup(const QString& groupId);
    // The joined group's id.
    QString join(const QByteArray& welcome);
    CommitOut joinExternal(const QByteArray& groupInfo);
    QStringList members(const QString& groupId);
    std::vector<QByteArray> newKeyPackages(uint32_t count);
    Processed process(const QString& groupId, const QByteArray& message);
    CommitOut removeMembers(const QString& groupId, const QStringList& identities);

    uint64_t handle() const { return handle_; }
    // The library's estimate of the device's native size in bytes.
    int32_t sizeHint() const { return sizeHint_; }

private:
    CryptoDevice(uint64_t handle, int32_t sizeHint) : handle_(handle), sizeHint_(sizeHint) {}
    uint64_t handle_ = 0;  // 0: moved from
    int32_t sizeHint_ = 0;
};

}  // namespace velmarth
