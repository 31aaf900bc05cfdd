/*
 * Walks the argument list once and builds an Options from it. Each flag either sets a field at
 * once or takes the next argument as its value, and parseInt checks the range of each number.
 * Every error is a std::invalid_argument whose message is one line for the user, which main prints
 * before usage(). --min-version is checked with the same parser that versionBelow uses, so an
 * accepted minimum always parses there.
 */
#include "options.h"

#include <charconv>
#include <stdexcept>

namespace velmarth::devserver {

namespace {

// from_chars must consume the whole text, so "", "12abc", "+5" and " 5" are refused and overflow
// counts as an error. For example, --port 70000 gives "--port needs a number from 0 to 65535".
int64_t parseInt(const std::string& option, const std::string& text, int64_t min, int64_t max)
{
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        throw std::invalid_argument(option + " needs a number from " + std::to_string(min) + " to "
                                    + std::to_string(max));
    return value;
}

std::optional<std::pair<int64_t, int64_t>> parseVersion(const std::string& v)
{
    // Only major and minor count: "1.04.7" reads as (1, 4) and "2" as (2, 0).
    auto dot = v.find('.');
    std::string majorText = v.substr(0, dot);
    std::string minorText = dot == std::string::npos ? "0" : v.substr(dot + 1);
    auto minorDot = minorText.find('.');
    if (minorDot != std::string::npos) minorText = minorText.substr(0, minorDot);
    int64_t major = 0, minor = 0;
    auto a = std::from_chars(majorText.data(), majorText.data() + majorText.size(), major);
    auto b = std::from_chars(minorText.data(), minorText.data() + minorText.size(), minor);
    // An empty part (as in "", ".5" or "1.") or anything that is not digits fails; "1.04" and
    // "1.4" both give (1, 4).
    if (majorText.empty() || minorText.empty() || a.ec != std::errc() || b.ec != std::errc()
        || a.ptr != majorText.data() + majorText.size() || b.ptr != minorText.data() + minorText.size())
        return std::nullopt;
    return std::pair{major, minor};
}

}  // namespace

bool versionBelow(const std::string& version, const std::string& minimum)
{
    auto v = parseVersion(version);
    auto m = parseVersion(minimum);
    // If either side does not parse the answer is false, so such a version is never treated as
    // below the minimum.
    if (!v || !m) return false;
    // Pairs compare major first, then minor: (1, 9) < (1, 10) < (2, 0).
    return *v < *m;
}

std::string usage()
{
    return "usage: velmarth_devserver [--host 127.0.0.1] [--port N] [--state FILE] [--test-hooks]\n"
           "  [--public-url URL] [--server-name NAME] [--min-version V] [--release-version V]\n"
           "  [--release-windows-url URL] [--terms-file FILE] [--voice-url URL] [--max-body BYTES]\n"
           "  [--password-iterations N] [--image-policy allow|block|off] [--warnings-per-pause N]\n"
           "  [--pause-days N] [--pauses-to-revoke N] [--max-buffered-bodies BYTES]\n"
           "  [--header-timeout-ms N] [--body-timeout-ms N] [--idle-timeout-ms N] [--max-connections N]\n"
           "  [--max-socket-message BYTES] [--hash-workers N] [--max-sign-in-body BYTES]\n"
           "  [--sign-in-failures N] [--sign-in-failure-window SECONDS] [--bootstrap-invite-minutes N]\n"
           "  [--relay-silence-ms N]\n";
}

Options parseOptions(const std::vector<std::string>& args)
{
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // value() moves i past the value it returns, so the loop's ++i lands on the next flag. A
        // flag at the end throws "needs a value", and a flag followed by another flag takes that
        // flag as its value.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
            return args[++i];
        };
        if (a == "--host")
            o.host = value();
        else if (a == "--port")
            o.port = static_cast<uint16_t>(parseInt(a, value(), 0, 65535));
        else if (a == "--state")
            o.stateFile = value();
        else if (a == "--test-hooks")
            o.testHooks = true;
        else if (a == "--public-url")
            o.publicUrl = value();
        else if (a == "--server-name")
            o.serverName = value();
        else if (a == "--min-version") {
            o.minVersion = value();
            // This check makes sure the minimum always parses when versionBelow uses it.
            if (!parseVersion(o.minVersion)) throw std::invalid_argument("--min-version needs major.minor");
        } else if (a == "--release-version")
            o.releaseVersion = value();
        else if (a == "--release-windows-url")
            o.releaseWindowsUrl = value();
        else if (a == "--terms-file")
            o.termsFile = value();
        else if (a == "--voice-url")
            o.voiceUrl = value();
        else if (a == "--max-body")
            o.maxBodyBytes = parseInt(a, value(), 1024, int64_t{1} << 32);
        else if (a == "--max-buffered-bodies")
            o.maxBufferedBodyBytes = parseInt(a, value(), 1024, int64_t{1} << 40);
        else if (a == "--header-timeout-ms")
            o.headerTimeoutMs = static_cast<int>(parseInt(a, value(), 10, 3600000));
        else if (a == "--body-timeout-ms")
            o.bodyTimeoutMs = static_cast<int>(parseInt(a, value(), 10, 3600000));
        else if (a == "--idle-timeout-ms")
            o.idleTimeoutMs = static_cast<int>(parseInt(a, value(), 10, 3600000));
        else if (a == "--max-connections")
            o.maxConnections = static_cast<int>(parseInt(a, value(), 1, 1000000));
        else if (a == "--max-socket-message")
            o.maxSocketMessageBytes = parseInt(a, value(), 256, 1 << 20);
        else if (a == "--relay-silence-ms")
            o.relaySilenceMs = static_cast<int>(parseInt(a, value(), 100, 3600000));
        else if (a == "--hash-workers")
            o.hashWorkers = static_cast<int>(parseInt(a, value(), 1, 64));
        else if (a == "--max-sign-in-body")
            o.maxSignInBodyBytes = parseInt(a, value(), 256, 1 << 20);
        else if (a == "--sign-in-failures")
            o.signInFailuresPerWindow = static_cast<int>(parseInt(a, value(), 1, 1000000));
        else if (a == "--sign-in-failure-window")
            o.signInFailureWindowSeconds = static_cast<int>(parseInt(a, value(), 1, 30 * 86400));
        else if (a == "--bootstrap-invite-minutes")
            o.bootstrapInviteMinutes = parseInt(a, value(), 1, 366 * 24 * 60);
        else if (a == "--password-iterations")
            o.passwordIterations = static_cast<int>(parseInt(a, value(), 1, 10000000));
        else if (a == "--image-policy") {
            // The match is case-sensitive: "Allow" is refused.
            std::string p = value();
            if (p == "allow")
                o.imagePolicy = ImagePolicy::Allow;
            else if (p == "block")
                o.imagePolicy = ImagePolicy::Block;
            else if (p == "off")
                o.imagePolicy = ImagePolicy::Off;
            else
                throw std::invalid_argument("--image-policy is allow, block or off");
        } else if (a == "--warnings-per-pause")
            o.warningsPerPause = static_cast<int>(parseInt(a, value(), 1, 1000));
        else if (a == "--pause-days")
            o.pauseDays = static_cast<int>(parseInt(a, value(), 0, 3650));
        else if (a == "--pauses-to-revoke")
            o.pausesToRevoke = static_cast<int>(parseInt(a, value(), 1, 1000));
        else
            throw std::invalid_argument("unknown option " + a);
    }
    // A field not named on the command line keeps its default from options.h; a flag given twice
    // keeps its last value.
    return o;
}

}  // namespace velmarth::devserver
