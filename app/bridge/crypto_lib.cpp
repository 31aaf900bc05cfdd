/*
 * Binds at run time to a native crypto library through seven exported functions and runs each
 * operation as one synchronous dispatch. invoke writes the arguments into a buffer the library
 * allocated and hands it over with an operation id. ArgWriter writes little-endian integers,
 * length-prefixed bytes and UTF-8 text, and lists as a count followed by the items. ResultReader
 * decodes the returned buffer, whose first byte selects a value, an error or a panic, and
 * ResultGuard gives that buffer back. One process-wide Binding, guarded by a mutex, holds the
 * resolved functions; CryptoLib::init or initFrom must succeed once before api() or any
 * CryptoDevice call. A CryptoDevice owns one library handle, lends it to each call and releases it
 * when destroyed.
 */
#include "crypto_lib.h"

#include "velmarth_bridge_ids.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#if defined(__GLIBC__)
#include <execinfo.h>
#include <malloc.h>
#endif

namespace velmarth {

// what() and toString both wrap the text as "CryptoLibException(text)"; text_ keeps it bare.
CryptoLibException::CryptoLibException(const QString& text)
    : std::runtime_error(("CryptoLibException(" + text + ")").toStdString()), text_(text)
{}

QString CryptoLibException::toString() const { return QStringLiteral("CryptoLibException(%1)").arg(text_); }

CryptoLibPanic::CryptoLibPanic(const QString& text)
    : std::runtime_error(("CryptoLibPanic(" + text + ")").toStdString()), text_(text)
{}

QString CryptoLibPanic::toString() const { return QStringLiteral("CryptoLibPanic(%1)").arg(text_); }

namespace {

#if defined(_WIN32)
constexpr const char* kLibraryFile = "velmarth_core.dll";
#else
constexpr const char* kLibraryFile = "libvelmarth_core.so";
#endif

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past
// U+10FFFF. QString::fromUtf8 would quietly substitute U+FFFD instead.
bool isValidUtf8(const uint8_t* p, size_t n)
{
    // Walks one character at a time; a lead byte fixes the sequence length and the allowed range
    // of the byte after it.
    size_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len = 0;
        uint8_t lo = 0x80, hi = 0xBF;
        // C0 and C1 are left out because they could only start overlong two-byte forms.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            // E0 needs a second byte of at least A0, ruling out overlong three-byte forms; ED
            // stops at 9F, so the surrogates U+D800 to U+DFFF are refused, e.g. ED A0 80.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            // F0 needs 90 or above, ruling out overlong four-byte forms; F4 stops at 8F, so
            // nothing past U+10FFFF passes.
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            // Reached by a continuation byte 80..BF in lead position, by C0 or C1, and by F5..FF.
            return false;
        }
        // A sequence cut off by the end of the buffer is invalid.
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        // The bytes after the second must all be plain continuation bytes 80..BF.
        for (size_t k = 2; k < len; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

QString hexOf(const uint8_t* p, size_t n)
{
    // Space-separated hex, used to show an error payload that cannot be decoded.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(p), qsizetype(n)).toHex(' '));
}

// The calling stack, one frame a line: a failure of the binding itself
// carries the frames that led to it.
QString stackTrace()
{
    QString out;
#if defined(__GLIBC__)
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    // backtrace_symbols returns one malloc'd block for all the strings, freed once below; when it
    // returns null, the raw addresses are printed instead.
    char** symbols = ::backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i) {
        const QString frame =
            symbols ? QString::fromLocal8Bit(symbols[i]) : QStringLiteral("0x%1").arg(quintptr(frames[i]), 0, 16);
        out += QStringLiteral("#%1 %2\n").arg(i).arg(frame);
    }
    std::free(symbols);
#elif defined(_WIN32)
    // On Windows only raw return addresses are given; on other platforms the trace stays empty and
    // no section is appended.
    void* frames[62];
    const USHORT n = RtlCaptureStackBackTrace(0, 62, frames, nullptr);
    for (USHORT i = 0; i < n; ++i) out += QStringLiteral("#%1 0x%2\n").arg(i).arg(quintptr(frames[i]), 0, 16);
#endif
    return out;
}

CryptoLibPanic bindingFailure(const std::exception& failure)
{
    QString text = QString::fromUtf8(failure.what());
    // Captured inside invoke's catch, so the frames are those of invoke and its callers, not those
    // of the throw point.
    const QString trace = stackTrace();
    if (!trace.isEmpty()) text += QStringLiteral("\n\nStack trace:\n") + trace.trimmed();
    return CryptoLibPanic(text);
}

}  // namespace

// The seven exports, resolved once when the library is loaded.
class CryptoLibWire {
public:
    // A result buffer as the library hands it back; it is given back only through resultFree.
    struct Result {
        uint8_t* ptr;
        int32_t len;
    };
    using DispatchSync = Result (*)(int32_t, uint8_t*, int32_t, int32_t);
    using ContentHash = int32_t (*)();
    using Retain = void (*)(uint64_t);
    using Release = void (*)(uint64_t);
    using BufferNew = uint8_t* (*)(int32_t);
    using BufferResize = uint8_t* (*)(uint8_t*, int32_t, int32_t);
    using ResultFree = void (*)(Result);

    // All null until resolve fills them during init.
    DispatchSync dispatchSync = nullptr;
    ContentHash contentHash = nullptr;
    Retain retain = nullptr;
    Release release = nullptr;
    BufferNew bufferNew = nullptr;
    BufferResize bufferResize = nullptr;
    ResultFree resultFree = nullptr;
};

namespace {

// The library's argument buffer while it is being filled. Until it is handed
// to the dispatcher it belongs to us, and a failure shrinks it to nothing.
class ArgWriter {
public:
    explicit ArgWriter(const CryptoLibWire& wire) : wire_(wire)
    {
        // Starts with a small library buffer and grows it on demand in reserve.
        ptr_ = wire_.bufferNew(kInitial);
        if (!ptr_) throw std::runtime_error("the library could not allocate an argument buffer");
        capacity_ = kInitial;
    }
    ~ArgWriter()
    {
        // Shrinking to zero returns an unreleased buffer to the library, e.g. when writing an
        // argument throws.
        if (ptr_) wire_.bufferResize(ptr_, capacity_, 0);
    }
    ArgWriter(const ArgWriter&) = delete;
    ArgWriter& operator=(const ArgWriter&) = delete;

    ArgWriter& raw(const void* data, size_t n)
    {
        reserve(n);
        if (n) std::memcpy(ptr_ + length_, data, n);
        // reserve has already checked that length_ + n fits in int32.
        length_ += int32_t(n);
        return *this;
    }
    ArgWriter& u32(uint32_t v)
    {
        uint8_t b[4];
        // Least significant byte first.
        for (int i = 0; i < 4; ++i) b[i] = uint8_t(v >> (8 * i));
        return raw(b, 4);
    }
    ArgWriter& handle(uint64_t v)
    {
        uint8_t b[8];
        for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
        return raw(b, 8);
    }
    ArgWriter& length(qsizetype n)
    {
        // Lengths and counts are 32-bit on the wire; anything over INT32_MAX is refused before any
        // of it is written.
        if (n > std::numeric_limits<int32_t>::max())
            throw std::runtime_error("an argument is larger than the bridge can carry");
        return u32(uint32_t(n));
    }
    ArgWriter& bytes(const QByteArray& v)
    {
        length(v.size());
        return raw(v.constData(), size_t(v.size()));
    }
    ArgWriter& text(const QString& v) { return bytes(v.toUtf8()); }
    ArgWriter& bytesList(const std::vector<QByteArray>& v)
    {
        length(qsizetype(v.size()));
        // A list is its count followed by each item with its own length prefix.
        for (const auto& item : v) bytes(item);
        return *this;
    }
    ArgWriter& textList(const QStringList& v)
    {
        length(v.size());
        for (const auto& item : v) text(item);
        return *this;
    }

    // Gives the buffer up to the dispatcher: (pointer, allocated, written).
    std::tuple<uint8_t*, int32_t, int32_t> release()
    {
        auto out = std::make_tuple(ptr_, capacity_, length_);
        // Nulling the pointer keeps the destructor from freeing a buffer the dispatcher now owns.
        ptr_ = nullptr;
        return out;
    }

private:
    static constexpr int32_t kInitial = 8;

    void reserve(size_t n)
    {
        // Summed in 64 bits so the check itself cannot overflow.
        const int64_t needed = int64_t(length_) + int64_t(n);
        if (needed <= capacity_) return;
        if (needed > std::numeric_limits<int32_t>::max())
            throw std::runtime_error("the arguments are larger than the bridge can carry");
        // Grows to at least double, capped at INT32_MAX: with capacity 8 and 6 bytes written,
        // adding 4 needs 10 and grows to 16; needing 1,000,000 from 16 grows straight to
        // 1,000,000.
        const int64_t grown =
            std::min<int64_t>(std::max<int64_t>(needed, 2 * int64_t(capacity_)), std::numeric_limits<int32_t>::max());
        uint8_t* p = wire_.bufferResize(ptr_, capacity_, int32_t(grown));
        if (!p) {
            ptr_ = nullptr;  // its state is unknown now: leave it alone
            throw std::runtime_error("the library could not grow an argument buffer");
        }
        ptr_ = p;
        capacity_ = int32_t(grown);
    }

    const CryptoLibWire& wire_;
    uint8_t* ptr_ = nullptr;
    int32_t capacity_ = 0;
    int32_t length_ = 0;
};

// Reads a result payload; any shortfall or bad text is a CryptoLibPanic.
class ResultReader {
public:
    ResultReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}

    // Each read advances past what it consumed; take checks first that the bytes are there.
    uint8_t u8() { return *take(1); }
    uint32_t u32()
    {
        const uint8_t* b = take(4);
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    int32_t i32() { return int32_t(u32()); }
    uint64_t u64()
    {
        const uint8_t* b = take(8);
        uint64_t v = 0;
        // Assembles from the last byte down, so the first byte ends up least significant.
        for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
        return v;
    }
    bool boolean() { return u8() != 0; }
    int32_t count()
    {
        const int32_t n = i32();
        // A negative count would turn into a huge size_t in take; refusing it gives a clear panic.
        if (n < 0) throw CryptoLibPanic(QStringLiteral("the library sent a negative length"));
        return n;
    }
    QByteArray bytes()
    {
        const int32_t n = count();
        const uint8_t* b = take(size_t(n));
        return QByteArray(reinterpret_cast<const char*>(b), n);
    }
    QString text()
    {
        const int32_t n = count();
        const uint8_t* b = take(size_t(n));
        return strictText(b, size_t(n));
    }
    std::optional<QByteArray> optionalBytes()
    {
        // An optional is a flag byte, non-zero for present, followed by the bytes.
        if (!boolean()) return std::nullopt;
        return bytes();
    }
    QStringList textList()
    {
        const int32_t n = count();
        QStringList out;
        for (int32_t i = 0; i < n; ++i) out.push_back(text());
        return out;
    }
    std::vector<QByteArray> bytesList()
    {
        const int32_t n = count();
        std::vector<QByteArray> out;
        for (int32_t i = 0; i < n; ++i) out.push_back(bytes());
        return out;
    }
    void finish() const
    {
        // Leftover bytes mean the decoder and the library disagree about the layout, so they are a
        // panic too.
        if (pos_ != n_)
            throw CryptoLibPanic(QStringLiteral("the library's result has %1 bytes too many").arg(n_ - pos_));
    }
    size_t remaining() const { return n_ - pos_; }
    const uint8_t* here() const { return p_ + pos_; }

    static QString strictText(const uint8_t* b, size_t n)
    {
        if (!isValidUtf8(b, n)) throw CryptoLibPanic(QStringLiteral("the library sent text that is not valid UTF-8"));
        // Validated above, so nothing is substituted. A leading U+FEFF is part
        // of the text (a group id), not a byte-order mark to drop.
        QStringDecoder decoder(QStringDecoder::Utf8,
                               QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        return decoder(QByteArrayView(b, qsizetype(n)));
    }

private:
    const uint8_t* take(size_t n)
    {
        // pos_ never exceeds n_, so n_ - pos_ cannot wrap and the comparison holds for any n.
        if (n > n_ - pos_) throw CryptoLibPanic(QStringLiteral("the library's result ends early"));
        const uint8_t* b = p_ + pos_;
        pos_ += n;
        return b;
    }

    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

// Hands a result buffer back exactly once, however decoding ends.
class ResultGuard {
public:
    ResultGuard(const CryptoLibWire& wire, CryptoLibWire::Result r) : wire_(wire), r_(r) {}
    // Runs even when decoding throws, so the buffer goes back on every path out of invoke after
    // dispatch.
    ~ResultGuard() { wire_.resultFree(r_); }
    ResultGuard(const ResultGuard&) = delete;
    ResultGuard& operator=(const ResultGuard&) = delete;

private:
    const CryptoLibWire& wire_;
    CryptoLibWire::Result r_;
};

// Whether an operation's error reply is read as text; with No, an error reply is reported as raw
// hex.
enum class ErrorDecoder { Yes, No };

// One operation: write the arguments, dispatch, decode. `handle` is lent to
// the call (retained here, dropped by the library when the call ends).
template <typename Decode>
auto invoke(const CryptoLibWire& wire, int32_t id, std::optional<uint64_t> handle,
            const std::function<void(ArgWriter&)>& write, ErrorDecoder errors, Decode decode)
    -> decltype(decode(std::declval<ResultReader&>()))
{
    CryptoLibWire::Result result{};
    try {
        ArgWriter args(wire);
        // The handle, when there is one, fills the first eight bytes of the arguments, ahead of
        // those the caller writes.
        if (handle) args.handle(*handle);
        if (write) write(args);
        auto [ptr, capacity, length] = args.release();
        // Retained only once every argument is written, so a failure while writing leaves the
        // count unchanged.
        if (handle) wire.retain(*handle);
        result = wire.dispatchSync(id, ptr, capacity, length);
    } catch (const CryptoLibPanic&) {
        throw;
    } catch (const std::exception& e) {
        throw bindingFailure(e);
    }

    // From here on nothing is converted: the cases below throw std::runtime_error or the library's
    // own types as they are.
    ResultGuard guard(wire, result);
    // At least the action byte must be present.
    if (!result.ptr || result.len < 1) throw CryptoLibPanic(QStringLiteral("the library returned an empty result"));
    ResultReader reader(result.ptr, size_t(result.len));
    const uint8_t action = reader.u8();
    switch (action) {
    case 0: {
        // The decoder must consume the payload exactly; finish turns any excess into a panic.
        auto value = decode(reader);
        reader.finish();
        return value;
    }
    case 1: {
        if (errors == ErrorDecoder::No)
            throw std::runtime_error(
                ("an error arrived without a decoder: " + hexOf(reader.here(), reader.remaining())).toStdString());
        // Action 1 carries a length-prefixed UTF-8 message, which becomes a CryptoLibException for
        // the caller to handle.
        const QString text = reader.text();
        reader.finish();
        throw CryptoLibException(text);
    }
    case 2:
        throw std::runtime_error("the library's result stream was closed");
    case 3: {
        // Action 3 is a panic raised inside the library; its text is read in place after a bounds
        // check.
        const int32_t n = reader.count();
        if (size_t(n) > reader.remaining()) throw CryptoLibPanic(QStringLiteral("the library's result ends early"));
        const QString text = ResultReader::strictText(reader.here(), size_t(n));
        throw CryptoLibPanic(text);
    }
    default:
        throw std::runtime_error("the library answered with unknown action " + std::to_string(action));
    }
}

struct Unit {};
const auto decodeUnit = [](ResultReader&) { return Unit{}; };
const auto decodeBytes = [](ResultReader& r) { return r.bytes(); };
const auto decodeCommitOut = [](ResultReader& r) {
    CommitOut out;
    out.commit = r.bytes();
    out.welcome = r.optionalBytes();
    // The epoch travels as an unsigned 32-bit value and is widened, so it is never negative.
    out.epoch = int64_t(r.u32());
    return out;
};

std::pair<uint64_t, int32_t> decodeNewHandle(ResultReader& r)
{
    const uint64_t h = r.u64();
    const int32_t hint = r.i32();
    // Zero is refused because CryptoDevice uses a zero handle to mark a moved-from object.
    if (h == 0) throw CryptoLibPanic(QStringLiteral("the library returned the null handle"));
    return {h, hint};
}

#if defined(_WIN32)
QString lastLoaderError() { return QStringLiteral("error %1").arg(GetLastError()); }

void* openLibrary(const QString& path)
{
    // LoadLibraryW takes UTF-16, which QString stores natively.
    return reinterpret_cast<void*>(LoadLibraryW(reinterpret_cast<const wchar_t*>(path.utf16())));
}

void* findSymbol(void* lib, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
}
#else
QString lastLoaderError()
{
    const char* e = dlerror();
    return e ? QString::fromLocal8Bit(e) : QStringLiteral("unknown loader error");
}

void* openLibrary(const QString& path)
{
    // Clearing dlerror first makes lastLoaderError report this call's failure rather than an older
    // one.
    dlerror();
    // RTLD_NOW resolves all symbols at load, so missing dependencies fail here; RTLD_LOCAL keeps
    // the library's symbols out of the global namespace.
    return dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
}

void* findSymbol(void* lib, const char* name)
{
    dlerror();
    return dlsym(lib, name);
}
#endif

// The process's one binding. Library handles are kept for good: the library
// is never unloaded, also after a failed init.
struct Binding {
    std::mutex mutex;
    std::shared_ptr<CryptoLibWire> wire;
    std::unique_ptr<CryptoLibApi> api;
};

Binding& binding()
{
    // A function-local static, constructed once on first use even with concurrent callers.
    static Binding b;
    return b;
}

template <typename Fn>
void resolve(void* lib, const QString& path, const char* name, Fn& out)
{
    void* sym = findSymbol(lib, name);
    if (!sym)
        throw std::runtime_error(
            QStringLiteral("%1 (the library may not have been loaded correctly; it was loaded from %2)")
                .arg(lastLoaderError(), path)
                .toStdString());
    // The address is taken as the function type the wire declares; the content hash check in init
    // is what ties these types to the library's.
    out = reinterpret_cast<Fn>(sym);
}

// Vault states and images cross the bridge as buffers of megabytes, several
// per call. By default glibc maps such buffers fresh and hands their pages
// back when they are freed, so every call faults each page in again, which
// costs far more than the copying and the cipher. Keeping them in the heap
// lets the next call reuse the pages (they are wiped before they are freed).
void keepLargeBuffersInHeap()
{
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr int kMiB = 1 << 20;
        // Buffers under 32 MiB come from the heap instead of fresh mappings, and up to 64 MiB free
        // at the top of the heap is kept rather than handed back.
        mallopt(M_MMAP_THRESHOLD, 32 * kMiB);
        mallopt(M_TRIM_THRESHOLD, 64 * kMiB);
    });
#endif
}

}  // namespace

// The large buffers kept in the heap stay there when freed; once the state
// they served is gone, its pages go back to the system.
void returnFreeHeap()
{
#if defined(__GLIBC__)
    // Hands free heap pages back to the system; does nothing without glibc.
    malloc_trim(0);
#endif
}

namespace {

void initFromLocked(Binding& b, const QString& path)
{
    // Checked here as well because initFrom reaches this without the check in init.
    if (b.api) throw std::logic_error("the crypto library binding is already initialised");
    keepLargeBuffersInHeap();
    // On any failure below, the opened library stays loaded and b.api stays null, so a later init
    // may try again.
    void* lib = openLibrary(path);
    if (!lib)
        throw std::runtime_error(QStringLiteral("could not load %1: %2").arg(path, lastLoaderError()).toStdString());

    auto wire = std::make_shared<CryptoLibWire>();
    resolve(lib, path, "bridge_dispatch_sync", wire->dispatchSync);
    resolve(lib, path, "bridge_content_hash", wire->contentHash);
    resolve(lib, path, "crypto_device_retain", wire->retain);
    resolve(lib, path, "crypto_device_release", wire->release);
    resolve(lib, path, "bridge_buffer_new", wire->bufferNew);
    resolve(lib, path, "bridge_buffer_resize", wire->bufferResize);
    resolve(lib, path, "bridge_result_free", wire->resultFree);

    // Compares the library's bridge content hash with the one compiled into the app; on a
    // mismatch, ids and layouts may disagree, so no operation is called.
    const int32_t hash = wire->contentHash();
    if (hash != VELMARTH_BRIDGE_CONTENT_HASH)
        throw std::logic_error(QStringLiteral("the library's bridge content hash is %1, the app expects %2: "
                                              "the app's and the library's bridge code are out of step")
                                   .arg(hash)
                                   .arg(VELMARTH_BRIDGE_CONTENT_HASH)
                                   .toStdString());

    // The wire is also kept apart from the api, so CryptoDevice destructors can reach release
    // without going through api().
    b.wire = wire;
    b.api = std::make_unique<CryptoLibApi>(std::move(wire));
}

// Where to look for the library: the folder the variable names, else beside
// the program, else a build folder under the current directory.
QString findLibrary()
{
    QStringList folders;
    const QByteArray named = qgetenv(CryptoLib::kFolderVariable);
    // A set variable is the only folder looked in; the fallbacks apply only when it is unset or
    // empty.
    if (!named.isEmpty()) {
        folders << QFile::decodeName(named);
    } else {
        // applicationDirPath needs a QCoreApplication, so it is skipped when none exists.
        if (QCoreApplication::instance()) folders << QCoreApplication::applicationDirPath();
        folders << QDir::current().filePath(QStringLiteral("build/release/native"))
                << QDir::current().filePath(QStringLiteral("build/debug/native"));
    }
    for (const QString& folder : folders) {
        const QString candidate = QDir(folder).filePath(QString::fromLatin1(kLibraryFile));
        if (QFileInfo(candidate).isFile()) return QFileInfo(candidate).absoluteFilePath();
    }
    // Plain name: the system's own library search.
    return QString::fromLatin1(kLibraryFile);
}

// Throws logic_error before init.
CryptoLibWire& wireOf() { return CryptoLib::api().wire(); }

}  // namespace

QCoro::Task<void> CryptoLib::init()
{
    Binding& b = binding();
    std::lock_guard lock(b.mutex);
    // Checked before findLibrary, so a second init does not search the disk.
    if (b.api) throw std::logic_error("the crypto library binding is already initialised");
    initFromLocked(b, findLibrary());
    // Nothing is awaited; the coroutine only wraps synchronous work.
    co_return;
}

void CryptoLib::initFrom(const QString& filePath)
{
    Binding& b = binding();
    std::lock_guard lock(b.mutex);
    initFromLocked(b, filePath);
}

bool CryptoLib::initialised()
{
    Binding& b = binding();
    std::lock_guard lock(b.mutex);
    return b.api != nullptr;
}

CryptoLibApi& CryptoLib::api()
{
    Binding& b = binding();
    std::lock_guard lock(b.mutex);
    // The reference outlives the lock because api is never reset once set.
    if (!b.api) throw std::logic_error("the crypto library binding has not been initialised");
    return *b.api;
}

CryptoLibApi::CryptoLibApi(std::shared_ptr<CryptoLibWire> wire) : wire_(std::move(wire)) {}

QByteArray CryptoLibApi::newVaultKey()
{
    return invoke(*wire_, VELMARTH_FN_NEW_VAULT_KEY, std::nullopt, {}, ErrorDecoder::No, decodeBytes);
}

QByteArray CryptoLibApi::seal(const QByteArray& key, const QByteArray& plaintext)
{
    return invoke(
        *wire_, VELMARTH_FN_SEAL, std::nullopt, [&](ArgWriter& a) { a.bytes(key).bytes(plaintext); }, ErrorDecoder::Yes,
        decodeBytes);
}

QByteArray CryptoLibApi::open(const QByteArray& key, const QByteArray& sealed)
{
    return invoke(
        *wire_, VELMARTH_FN_OPEN, std::nullopt, [&](ArgWriter& a) { a.bytes(key).bytes(sealed); }, ErrorDecoder::Yes,
        decodeBytes);
}

CryptoDevice CryptoDevice::create(const QString& identity)
{
    auto [h, hint] = invoke(
        wireOf(), VELMARTH_FN_CREATE, std::nullopt, [&](ArgWriter& a) { a.text(identity); }, ErrorDecoder::Yes,
        decodeNewHandle);
    return CryptoDevice(h, hint);
}

CryptoDevice CryptoDevice::importState(const QByteArray& state)
{
    auto [h, hint] = invoke(
        wireOf(), VELMARTH_FN_IMPORT, std::nullopt, [&](ArgWriter& a) { a.bytes(state); }, ErrorDecoder::Yes,
        decodeNewHandle);
    return CryptoDevice(h, hint);
}

// A zero handle marks the source as moved from; its destructor then releases nothing.
CryptoDevice::CryptoDevice(CryptoDevice&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), sizeHint_(std::exchange(other.sizeHint_, 0))
{}

CryptoDevice& CryptoDevice::operator=(CryptoDevice&& other) noexcept
{
    if (this != &other) {
        // old takes this object's previous handle and releases it on leaving the block; moving
        // onto itself changes nothing.
        CryptoDevice old(std::move(*this));
        handle_ = std::exchange(other.handle_, 0);
        sizeHint_ = std::exchange(other.sizeHint_, 0);
    }
    return *this;
}

CryptoDevice::~CryptoDevice()
{
    if (!handle_) return;
    // A handle exists only after a successful init, which is never undone.
    std::shared_ptr<CryptoLibWire> wire;
    {
        // Reads the wire under the lock rather than through api(), which could throw inside a
        // destructor.
        Binding& b = binding();
        std::lock_guard lock(b.mutex);
        wire = b.wire;
    }
    // Gives back the reference held since create or importState.
    if (wire) wire->release(handle_);
}

namespace {

uint64_t liveHandle(uint64_t h)
{
    // Each operation checks the handle first, so a moved-from device fails with logic_error
    // instead of sending handle zero.
    if (!h) throw std::logic_error("this CryptoDevice was moved from");
    return h;
}

}  // namespace

CommitOut CryptoDevice::addMembers(const QString& groupId, const std::vector<QByteArray>& keyPackages)
{
    return invoke(
        wireOf(), VELMARTH_FN_ADD_MEMBERS, liveHandle(handle_),
        [&](ArgWriter& a) { a.text(groupId).bytesList(keyPackages); }, ErrorDecoder::Yes, decodeCommitOut);
}

void CryptoDevice::confirmCommit(const QString& groupId)
{
    invoke(
        wireOf(), VELMARTH_FN_CONFIRM_COMMIT, liveHandle(handle_), [&](ArgWriter& a) { a.text(groupId); },
        ErrorDecoder::Yes, decodeUnit);
}

void CryptoDevice::createGroup(const QString& groupId)
{
    invoke(
        wireOf(), VELMARTH_FN_CREATE_GROUP, liveHandle(handle_), [&](ArgWriter& a) { a.text(groupId); },
        ErrorDecoder::Yes, decodeUnit);
}

void CryptoDevice::deleteGroup(const QString& groupId)
{
    invoke(
        wireOf(), VELMARTH_FN_DELETE_GROUP, liveHandle(handle_), [&](ArgWriter& a) { a.text(groupId); },
        ErrorDecoder::Yes, decodeUnit);
}

void CryptoDevice::discardCommit(const QString& groupId)
{
    invoke(
        wireOf(), VELMARTH_FN_DISCARD_COMMIT, liveHandle(handle_), [&](ArgWriter& a) { a.text(groupId); },
        ErrorDecoder::Yes, decodeUnit);
}

QByteArray CryptoDevice::encrypt(const QString& groupId, const QByteArray& plaintext)
{
    return invoke(
        wireOf(), VELMARTH_FN_ENCRYPT, liveHandle(handle_), [&](ArgWriter& a) { a.text(groupId).bytes(plaintext); },
        ErrorDecoder::Yes, decodeBytes);
}

int64_t CryptoDevice::epoch(const QString& groupId)
{
    return invoke(
        wireOf(), VELMARTH_FN_EPOCH, liveHandle(handle_), [&](ArgWriter& a) { a.text(groupId); }, ErrorDecoder::Yes,
        [](ResultReader& r) { return int64_t(r.u32()); });
}

QByteArray CryptoDevice::exportState()
{
    // Uses ErrorDecoder::No, so an error reply surfaces as std::runtime_error with a hex dump.
    return invoke(wireOf(), VELMARTH_FN_EXPORT, liveHandle(handle_), {}, ErrorDecoder::No, decodeBytes);
}

QByteArray CryptoDevice::exportSecret(const QString& groupId, const QString& label, const QByteArray& context,
                                      uint32_t length)
{
    // The requested length is written as a bare u32 after the length-prefixed context.
    return invoke(
        wireOf(), VELMARTH_FN_EXPORT_SECRET, liveHandle(handle_),
        [&](ArgWriter& a) { a.text(groupId).text(label).bytes(context).u32(length); }, ErrorDecoder::Yes, decodeBytes);
}

QByteArray CryptoDevice::groupInfo(const QString& groupId)
{
    return invoke(
        wireOf(), VELMARTH_FN_GROUP_INFO, liveHandle(handle_), [&](ArgWriter& a) { a.text(groupId); },
        ErrorDecoder::Yes, decodeBytes);
}

bool CryptoDevice::hasGroup(const QString& groupId)
{
    return invoke(
        wireOf(), VELMARTH_FN_HAS_GROUP, liveHandle(handle_), [&](ArgWriter& a) { a.text(groupId); }, ErrorDecoder::No,
        [](ResultReader& r) { return r.boolean(); });
}

QString CryptoDevice::join(const QByteArray& welcome)
{
    return invoke(
        wireOf(), VELMARTH_FN_JOIN, liveHandle(handle_), [&](ArgWriter& a) { a.bytes(welcome); }, ErrorDecoder::Yes,
        [](ResultReader& r) { return r.text(); });
}

CommitOut CryptoDevice::joinExternal(const QByteArray& groupInfo)
{
    return invoke(
        wireOf(), VELMARTH_FN_JOIN_EXTERNAL, liveHandle(handle_), [&](ArgWriter& a) { a.bytes(groupInfo); },
        ErrorDecoder::Yes, decodeCommitOut);
}

QStringList CryptoDevice::members(const QString& groupId)
{
    return invoke(
        wireOf(), VELMARTH_FN_MEMBERS, liveHandle(handle_), [&](ArgWriter& a) { a.text(groupId); }, ErrorDecoder::Yes,
        [](ResultReader& r) { return r.textList(); });
}

std::vector<QByteArray> CryptoDevice::newKeyPackages(uint32_t count)
{
    return invoke(
        wireOf(), VELMARTH_FN_NEW_KEY_PACKAGES, liveHandle(handle_), [&](ArgWriter& a) { a.u32(count); },
        ErrorDecoder::Yes, [](ResultReader& r) { return r.bytesList(); });
}

Processed CryptoDevice::process(const QString& groupId, const QByteArray& message)
{
    return invoke(
        wireOf(), VELMARTH_FN_PROCESS, liveHandle(handle_), [&](ArgWriter& a) { a.text(groupId).bytes(message); },
        ErrorDecoder::Yes,
        [](ResultReader& r) {
            // Fields are read in the order the library writes them; reordering these lines breaks
            // decoding.
            Processed p;
            p.kind = r.text();
            p.sender = r.text();
            p.data = r.bytes();
            p.added = r.textList();
            p.removed = r.textList();
            p.selfRemoved = r.boolean();
            p.epoch = int64_t(r.u32());
            return p;
        });
}

CommitOut CryptoDevice::removeMembers(const QString& groupId, const QStringList& identities)
{
    return invoke(
        wireOf(), VELMARTH_FN_REMOVE_MEMBERS, liveHandle(handle_),
        [&](ArgWriter& a) { a.text(groupId).textList(identities); }, ErrorDecoder::Yes, decodeCommitOut);
}

}  // namespace velmarth
