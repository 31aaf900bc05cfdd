// Outside /api: the release manifest and the terms of use.
#include "service.h"

#include <QFile>

namespace velmarth::devserver {

namespace {

// Used when no terms file is set or the set file can't be opened.
const char* kBuiltInTerms = "Velmarth Chat - terms of use (local development service)\n"
                            "\n"
                            "This service runs on your own computer for development and testing.\n"
                            "Be kind to the people you talk to. Don't post anything illegal.\n"
                            "Messages are end-to-end encrypted; the service stores only ciphertext.\n";

std::string terms(const Options& o)
{
    // The file is read again on every request, and a failure to open it falls back to the built-in
    // text instead of an error.
    if (!o.termsFile.empty()) {
        QFile f(QString::fromStdString(o.termsFile));
        if (f.open(QIODevice::ReadOnly)) return f.readAll().toStdString();
    }
    return kBuiltInTerms;
}

// Escapes the four characters that matter inside the pre element, so "a<b" becomes "a&lt;b". Every
// other byte, including single quotes and UTF-8 sequences, is copied unchanged.
std::string htmlEscape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

}  // namespace

void addReleaseRoutes(Router& r, Service& s)
{
    r.add("GET", "/release.json", [&s](Call&) {
        Json j{{"version", s.options().releaseVersion}};
        // The "windows" key appears only when a Windows download URL is set.
        if (!s.options().releaseWindowsUrl.empty()) j["windows"] = s.options().releaseWindowsUrl;
        return HttpResponse::json(j);
    });
    r.add("GET", "/terms.txt",
          [&s](Call&) { return HttpResponse::bytes(terms(s.options()), "text/plain; charset=utf-8"); });
    r.add("GET", "/terms.html", [&s](Call&) {
        // This is the same text as terms.txt, escaped and wrapped in a pre element so its line
        // breaks survive.
        return HttpResponse::bytes("<!doctype html><meta charset=\"utf-8\"><title>Terms of use</title><pre>"
                                       + htmlEscape(terms(s.options())) + "</pre>",
                                   "text/html; charset=utf-8");
    });
}

}  // namespace velmarth::devserver
