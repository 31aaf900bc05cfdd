#pragma once
// Command-line options of velmarth_devserver and the service policies they set.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmarth::devserver {

// How the image check answers. "allow" lets every image through, "block"
// refuses every image with a warning (and pauses and revokes as warnings pile
// up), "off" reports image sending as not set up.
enum class ImagePolicy { Allow, Block, Off };

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string stateFile;  // empty: memory only
    bool testHooks = false;
    // Public origin used in invite links; empty means http://host:port.
    std::string publicUrl;
    std::string serverName = "Velmarth";           // the server the bootstrap invite leads to
    int64_t bootstrapInviteMinutes = 7 * 24 * 60;  // how long a bootstrap invite lasts
    std::string minVersion = "1.0";                // below it requests get HTTP 426
    std::string releaseVersion = "1.04";           // release.json "version"
    std::string releaseWindowsUrl;                 // release.json "windows" (absent when empty)
    std::string termsFile;                         // served as /terms.txt; built-in text when empty
    std::string voiceUrl;                          // media address in voice tokens; empty: this service's own relay
    int64_t maxBodyBytes = 16 * 1024 * 1024;
    // Slow, idle and surplus clients (see HttpLimits).
    int64_t maxBufferedBodyBytes = 256 * 1024 * 1024;
    int headerTimeoutMs = 10000;
    int bodyTimeoutMs = 120000;
    int idleTimeoutMs = 60000;
    int maxConnections = 512;
    int64_t maxSocketMessageBytes = 4096;  // incoming event-socket frames and messages
    // A call participant not heard from for this long (not even a pong to
    // the relay's pings) has left: its connection is half open or stalled.
    int relaySilenceMs = 60000;
    int passwordIterations = 210000;    // PBKDF2-HMAC-SHA256
    int hashWorkers = 2;                // threads that hash passwords
    int64_t maxSignInBodyBytes = 4096;  // bodies of the sign-in and register routes
    // Failed sign-ins from one address within the window; beyond, 429.
    int signInFailuresPerWindow = 10;
    int signInFailureWindowSeconds = 900;
    ImagePolicy imagePolicy = ImagePolicy::Allow;
    int warningsPerPause = 3;
    int pauseDays = 7;
    int pausesToRevoke = 3;
};

// Parses argv (without the program name). Throws std::invalid_argument with
// a line for the user on an unknown option or a bad value.
Options parseOptions(const std::vector<std::string>& args);
std::string usage();

// "major.minor" compared as two integers; false when either does not parse.
bool versionBelow(const std::string& version, const std::string& minimum);

}  // namespace velmarth::devserver
