#pragma once
// The vault's state JSON carries the device state and the readable history:
// its text is written without growing copies, and its strings are wiped
// before the tree goes.

#include "json.h"
#include "secret_bytes.h"

#include <QByteArray>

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

}  // namespace velmarth::e2ee_detail
