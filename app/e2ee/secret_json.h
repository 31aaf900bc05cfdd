#pragma once
// The vault's state JSON carries the device state and the readable history:
// its text is written without growing copies, and its strings are wiped
// before the tree goes.

#include "json.h"
#include "secret_bytes.h"

#include <QByteArray>
#include <QScopeGuard>

#include <algorithm>
#include <exception>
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

// Reads JSON text as parseJson does (the same tree for valid text, a
// FormatError for anything else), without leaving pieces of it in freed
// memory: each string is decoded into one buffer of at most its raw length,
// and the strings of a tree left unfinished by a failure are wiped. The
// caller wipes the strings of the tree it gets.
class SecretJsonReader {
public:
    explicit SecretJsonReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    Json document()
    {
        // The byte order mark JSON readers skip.
        if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
        skipSpace();
        Json value = read(0);
        skipSpace();
        if (p_ != end_) {
            wipeStrings(value);
            fail("text after the value");
        }
        return value;
    }

private:
    // Far beyond any state; bounds the recursion.
    static constexpr int kMaxDepth = 256;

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

    Json read(int depth)
    {
        if (depth > kMaxDepth) fail("nested too deeply");
        if (p_ == end_) fail("unexpected end");
        switch (*p_) {
        case '{':
            return readObject(depth);
        case '[':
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

    // true, false, null or a number; none of them secret, so the library
    // reads the token.
    Json readScalar()
    {
        const char* start = p_;
        while (p_ != end_ && *p_ != ',' && *p_ != ']' && *p_ != '}' && *p_ != ' ' && *p_ != '\t' && *p_ != '\n'
               && *p_ != '\r' && *p_ != '"' && *p_ != '[' && *p_ != '{' && *p_ != ':')
            ++p_;
        if (p_ == start) fail("unexpected character");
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
