#pragma once
// The vault's state JSON carries the device state and the readable history:
// its text is written without growing copies, and its strings are wiped
// before the tree goes.

#include "json.h"
#include "models.h"
#include "secret_bytes.h"

#include <QByteArray>
#include <QScopeGuard>
#include <QString>
#include <QStringEncoder>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ostream>
#include <stdexcept>
#include <streambuf>

namespace velmarth::e2ee_detail {

// Every string value of the tree (keys are ids, and const in the tree).
inline void wipeStrings(Json& json) noexcept
{
    if (json.is_string()) {
        wipe(json.get_ref<std::string&>());
    } else if (json.is_structured()) {
        for (auto& item : json) wipeStrings(item);
    }
}

// The text in one allocation of its exact size, as dump() writes it: a
// growing string would leave partial copies of it in freed memory.
inline QByteArray dumpInPlace(const Json& json)
{
    class Counter : public std::streambuf {
    public:
        std::streamsize count = 0;

    protected:
        std::streamsize xsputn(const char*, std::streamsize n) override
        {
            count += n;
            return n;
        }
        int_type overflow(int_type c) override
        {
            if (!traits_type::eq_int_type(c, traits_type::eof())) ++count;
            return traits_type::not_eof(c);
        }
    };
    class Filler : public std::streambuf {
    public:
        Filler(char* p, qsizetype n) { setp(p, p + n); }
        qsizetype written() const { return pptr() - pbase(); }
    };

    Counter counter;
    std::ostream counting(&counter);
    counting << json;
    QByteArray text(qsizetype(counter.count), Qt::Uninitialized);
    Filler filler(text.data(), text.size());
    std::ostream filling(&filler);
    filling << json;
    if (!filling || filler.written() != text.size()) {
        wipe(text);
        throw std::logic_error("the state JSON changed its length between two writes");
    }
    return text;
}

// Writes JSON text straight from the values, byte for byte as dump() writes
// the tree they would make (no spaces, UTF-8 as it is, control characters
// escaped), without building the tree. What it leaves behind when it grows
// is wiped, and so is all of it at the end: take() hands out one copy of
// the exact size.
class SecretJsonWriter {
public:
    SecretJsonWriter() = default;
    ~SecretJsonWriter() { release(); }
    SecretJsonWriter(const SecretJsonWriter&) = delete;
    SecretJsonWriter& operator=(const SecretJsonWriter&) = delete;

    void raw(std::string_view text)
    {
        reserve(text.size());
        std::memcpy(data_.get() + size_, text.data(), text.size());
        size_ += text.size();
    }
    void raw(char c)
    {
        reserve(1);
        data_[size_++] = c;
    }

    void integer(int64_t value)
    {
        reserve(24);
        const auto [end, ec] = std::to_chars(data_.get() + size_, data_.get() + capacity_, value);
        size_ = size_t(end - data_.get());
    }

    void boolean(bool value) { raw(value ? std::string_view("true") : std::string_view("false")); }

    // A string value, as dump() writes the UTF-8 that QString::toStdString
    // makes of it.
    void string(const QString& value)
    {
        // Converted in place first, then escaped only when it has to be.
        reserve(size_t(value.size()) * 3 + 2);
        char* start = data_.get() + size_;
        start[0] = '"';
        char* end = start + 1;
        if (wellFormed(value)) {
            QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
            end = encoder.appendToBuffer(end, value);
        } else {
            // The encoder and toUtf8 put different marks for a lone surrogate.
            QByteArray utf8 = value.toUtf8();
            Wiped wipedUtf8(utf8);
            std::memcpy(end, utf8.constData(), size_t(utf8.size()));
            end += utf8.size();
        }
        const auto needsEscape = [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; };
        char* first = std::find_if(start + 1, end, [&](char c) { return needsEscape((unsigned char)c); });
        if (first == end) {
            *end++ = '"';
            size_ = size_t(end - data_.get());
            return;
        }
        // Rare: move the converted text aside and copy it back escaped.
        std::string rest(first, end);
        Wiped wipedRest(rest);
        secret_detail::zero(first, size_t(end - first));
        size_ = size_t(first - data_.get());
        for (const char c : rest) {
            const auto u = (unsigned char)c;
            if (!needsEscape(u)) {
                raw(c);
                continue;
            }
            switch (u) {
            case '"':
                raw("\\\"");
                break;
            case '\\':
                raw("\\\\");
                break;
            case '\b':
                raw("\\b");
                break;
            case '\f':
                raw("\\f");
                break;
            case '\n':
                raw("\\n");
                break;
            case '\r':
                raw("\\r");
                break;
            case '\t':
                raw("\\t");
                break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                const char escaped[] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0xF]};
                raw(std::string_view(escaped, sizeof escaped));
            }
            }
        }
        raw('"');
    }

    size_t size() const { return size_; }

    // Room for `more` bytes after what is written.
    void reserve(size_t more)
    {
        if (capacity_ - size_ >= more) return;
        const size_t capacity = std::max(size_ + more, std::max<size_t>(capacity_ * 2, 4096));
        std::unique_ptr<char[]> grown(new char[capacity]);
        if (size_) std::memcpy(grown.get(), data_.get(), size_);
        release();
        data_ = std::move(grown);
        capacity_ = capacity;
    }

    QByteArray take()
    {
        QByteArray text(qsizetype(size_), Qt::Uninitialized);
        if (size_) std::memcpy(text.data(), data_.get(), size_);
        release();
        size_ = 0;
        return text;
    }

private:
    // No surrogate without its partner.
    static bool wellFormed(const QString& value)
    {
        const QChar* p = value.constData();
        const QChar* const end = p + value.size();
        for (; p != end; ++p) {
            if (!p->isSurrogate()) continue;
            if (!p->isHighSurrogate() || p + 1 == end || !p[1].isLowSurrogate()) return false;
            ++p;
        }
        return true;
    }

    void release() noexcept
    {
        if (data_) secret_detail::zero(data_.get(), capacity_);
        data_.reset();
        capacity_ = 0;
    }

    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// A list of messages as the dump of their toJson() trees writes it.
template <class It>
QByteArray messagesText(It begin, It end)
{
    SecretJsonWriter w;
    // Room for the usual text from the start: growing copies all written so far.
    size_t expected = 2;
    for (It it = begin; it != end; ++it)
        expected += 160
                    + size_t(it->id.size() + it->channelId.size() + it->authorId.size() + it->authorUsername.size()
                             + it->content.size())
                    + (it->image ? 64 + size_t(it->image->attachment.size() + it->image->key.size()) : 0);
    w.reserve(expected);
    w.raw('[');
    for (It it = begin; it != end; ++it) {
        const Message& m = *it;
        if (it != begin) w.raw(',');
        w.raw(R"({"id":)");
        w.string(m.id);
        w.raw(R"(,"channel_id":)");
        w.string(m.channelId);
        w.raw(R"(,"author_id":)");
        w.string(m.authorId);
        w.raw(R"(,"author_username":)");
        w.string(m.authorUsername);
        w.raw(R"(,"content":)");
        w.string(m.content);
        w.raw(R"(,"created_at":)");
        w.string(m.createdAt.toIso8601());
        w.raw(R"(,"seq":)");
        w.integer(m.seq);
        w.raw(R"(,"edited":)");
        w.boolean(m.edited);
        if (m.image) {
            w.raw(R"(,"image":{"attachment":)");
            w.string(m.image->attachment);
            w.raw(R"(,"key":)");
            w.string(m.image->key);
            w.raw(R"(,"w":)");
            w.integer(m.image->width);
            w.raw(R"(,"h":)");
            w.integer(m.image->height);
            w.raw('}');
        }
        w.raw('}');
    }
    w.raw(']');
    return w.take();
}

// Reads JSON text as parseJson does (the same tree for text it accepts, a
// FormatError for all it refuses, kJsonMaxDepth included), without leaving
// pieces of it in freed memory: each string is decoded into one buffer of at
// most its raw length, and the strings of a tree left unfinished by a failure
// are wiped. The caller wipes the strings of the tree it gets.
class SecretJsonReader {
public:
    explicit SecretJsonReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    Json document()
    {
        // A byte order mark is skipped only as the very first bytes.
        if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
        skipSpace();
        Json value = read(0);
        skipSpace();
        // The parser takes a NUL for the end of the text and ignores what follows.
        if (p_ != end_ && *p_ != '\0') {
            wipeStrings(value);
            fail("text after the value");
        }
        return value;
    }

private:
    // Wipes a value that a failure leaves unfinished.
    struct WipedOnFailure {
        Json& value;
        const int failures = std::uncaught_exceptions();
        ~WipedOnFailure()
        {
            if (std::uncaught_exceptions() > failures) wipeStrings(value);
        }
    };

    [[noreturn]] static void fail(const char* problem)
    {
        throw FormatError({}, std::string("not valid JSON (") + problem + ")");
    }

    void skipSpace()
    {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    void expect(char c)
    {
        skipSpace();
        if (p_ == end_ || *p_ != c) fail("unexpected character");
        ++p_;
    }

    // `depth`: the arrays and objects around the value.
    Json read(int depth)
    {
        if (p_ == end_) fail("unexpected end");
        switch (*p_) {
        case '{':
            if (depth >= kJsonMaxDepth) fail("nested too deeply");
            return readObject(depth);
        case '[':
            if (depth >= kJsonMaxDepth) fail("nested too deeply");
            return readArray(depth);
        case '"':
            return Json(readString());
        default:
            return readScalar();
        }
    }

    Json readObject(int depth)
    {
        ++p_;
        // Gathered apart first: the object's own list, growing, would copy
        // its entries (their keys are const) and free the originals.
        std::vector<std::pair<std::string, Json>> entries;
        const auto wipeEntries = qScopeGuard([&entries] {
            for (auto& [key, value] : entries) {
                wipe(key);
                wipeStrings(value);
            }
        });
        skipSpace();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return Json::object();
        }
        for (;;) {
            skipSpace();
            if (p_ == end_ || *p_ != '"') fail("expected a key");
            std::string key = readString();
            Wiped<std::string> wipedKey(key);
            expect(':');
            skipSpace();
            Json value = read(depth + 1);
            // A repeated key keeps its place and takes the later value.
            const auto same =
                std::find_if(entries.begin(), entries.end(), [&key](const auto& entry) { return entry.first == key; });
            if (same != entries.end()) {
                wipeStrings(same->second);
                same->second = std::move(value);
            } else {
                entries.emplace_back(std::move(key), std::move(value));
            }
            skipSpace();
            if (p_ == end_) fail("unexpected end");
            if (*p_ == '}') {
                ++p_;
                break;
            }
            if (*p_ != ',') fail("expected ',' or '}'");
            ++p_;
        }
        Json object = Json::object();
        auto& members = object.get_ref<Json::object_t&>();
        members.reserve(entries.size());
        for (auto& [key, value] : entries) members.emplace(key, std::move(value));
        return object;
    }

    Json readArray(int depth)
    {
        ++p_;
        Json array = Json::array();
        WipedOnFailure guard{array};
        skipSpace();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return array;
        }
        for (;;) {
            skipSpace();
            array.push_back(read(depth + 1));
            skipSpace();
            if (p_ == end_) fail("unexpected end");
            if (*p_ == ']') {
                ++p_;
                return array;
            }
            if (*p_ != ',') fail("expected ',' or ']'");
            ++p_;
        }
    }

    // true, false, null or a number; none of them secret. The token is
    // taken by the grammar's rules, so that no byte the parser would refuse
    // (a NUL, a byte order mark) ends up inside it; the library then gives
    // the number the value it would give it.
    Json readScalar()
    {
        for (const std::string_view literal :
             {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
            if (size_t(end_ - p_) >= literal.size() && std::string_view(p_, literal.size()) == literal) {
                p_ += literal.size();
                return literal == "true" ? Json(true) : literal == "false" ? Json(false) : Json(nullptr);
            }
        }
        const char* start = p_;
        const auto digits = [this] {
            const char* from = p_;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            return p_ != from;
        };
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ != end_ && *p_ == '0')
            ++p_;
        else if (!digits())
            fail("unexpected character");
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (!digits()) fail("expected a digit after '.'");
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) fail("expected a digit in the exponent");
        }
        return parseJson(std::string_view(start, size_t(p_ - start)));
    }

    unsigned hex4(const char* limit)
    {
        if (limit - p_ < 4) fail("bad \\u escape");
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= unsigned(c - 'A' + 10);
            else
                fail("bad \\u escape");
        }
        return value;
    }

    static void appendUtf8(std::string& out, unsigned cp)
    {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }

    // Well-formed UTF-8 only (no overlong forms, surrogates or code points
    // past U+10FFFF); answers the sequence's length.
    size_t utf8Length() const
    {
        const auto at = [this](ptrdiff_t i) { return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : 0u; };
        const auto in = [](unsigned c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
        const unsigned c = at(0);
        if (in(c, 0xC2, 0xDF) && in(at(1), 0x80, 0xBF)) return 2;
        if (c == 0xE0 && in(at(1), 0xA0, 0xBF) && in(at(2), 0x80, 0xBF)) return 3;
        if ((in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) && in(at(1), 0x80, 0xBF) && in(at(2), 0x80, 0xBF)) return 3;
        if (c == 0xED && in(at(1), 0x80, 0x9F) && in(at(2), 0x80, 0xBF)) return 3;
        if (c == 0xF0 && in(at(1), 0x90, 0xBF) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF)) return 4;
        if (in(c, 0xF1, 0xF3) && in(at(1), 0x80, 0xBF) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF)) return 4;
        if (c == 0xF4 && in(at(1), 0x80, 0x8F) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF)) return 4;
        return 0;
    }

    std::string readString()
    {
        ++p_;
        // Decoded, a string is never longer than its text: one buffer holds it.
        const char* close = p_;
        while (close != end_ && *close != '"') {
            if (*close == '\\' && close + 1 != end_) ++close;
            ++close;
        }
        if (close == end_) fail("unterminated string");
        std::string out;
        out.reserve(size_t(close - p_));
        Wiped<std::string> wipedOnFailure(out);
        while (p_ != close) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c < 0x20) fail("control character in a string");
            if (c >= 0x80) {
                const size_t n = utf8Length();
                if (n == 0) fail("invalid UTF-8");
                out.append(p_, n);
                p_ += n;
                continue;
            }
            ++p_;
            if (c != '\\') {
                out += char(c);
                continue;
            }
            switch (*p_++) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned cp = hex4(close);
                if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone low surrogate");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (close - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail("lone high surrogate");
                    p_ += 2;
                    const unsigned low = hex4(close);
                    if (low < 0xDC00 || low > 0xDFFF) fail("lone high surrogate");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUtf8(out, cp);
                break;
            }
            default:
                fail("bad escape");
            }
        }
        ++p_;
        std::string done = std::move(out);
        return done;
    }

    const char* p_;
    const char* end_;
};

}  // namespace velmarth::e2ee_detail
