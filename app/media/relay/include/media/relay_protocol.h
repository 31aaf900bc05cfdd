#pragma once
// The wire between a call's participants and the local service's media relay.
// One WebSocket per participant, at the address the service hands out with
// each voice token. The relay checks the token, then forwards each published
// frame to every other participant of the room without reading it: frames
// are encrypted end to end by the senders (the relay never has a key).
//
// Text messages are JSON objects with a "type"; binary messages are frames.
//
// Client to relay:
//   {"type":"join","token":"<voice token>"}                 first message, once
//   {"type":"publish","track":T,"kind":"audio"|"video",
//    "source":"microphone"|"screen_share"|"screen_share_audio"}
//   {"type":"unpublish","track":T}
//   {"type":"mute","track":T,"muted":true|false}
//   binary: [track T: u8][frame bytes]                       T was published
//
// Relay to client:
//   {"type":"joined","pid":P,"identity":"user/device",
//    "participants":[{"pid":..,"identity":..,"name":..,
//                     "tracks":[{"track":..,"kind":..,"source":..,"muted":..}]}]}
//   {"type":"participant_joined","pid":..,"identity":..,"name":..}
//   {"type":"participant_left","pid":..}
//   {"type":"track_published","pid":..,"track":..,"kind":..,"source":..,"muted":false}
//   {"type":"track_unpublished","pid":..,"track":..}
//   {"type":"track_muted","pid":..,"track":..,"muted":..}
//   {"type":"error","message":".."}                          then the relay closes
//   binary: [pid: u32 big-endian][track: u8][frame bytes]
//
// P (pid) numbers the participants of one room from 1 and is never reused in
// that room; T (track) is chosen by the publishing client, 0 to 255. The
// identity and name come from the token ("sub" and "name"), never from the
// client. A participant who publishes nothing still joins and is announced.
//
// As the relay keeps it: announcements go to the other participants only,
// never back to their sender. Frames of a track that is not (or no longer)
// published are dropped quietly, and so are an unpublish or a mute of such a
// track. Text messages after the join count against the frame rate too. A
// device joining again replaces its older connection, which gets an error. A
// participant whose channel is deleted, or who stops being an active member,
// gets an error. A message far over the frame bound is cut off by the
// WebSocket layer (close code 1009) without an error message; a receiver so
// far behind that announcements can't be queued any more is disconnected.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmarth::media::relay {

// The path of the relay on the service's own port.
inline constexpr std::string_view kPath = "/media";

// Bounds the relay enforces per participant: a larger frame, or more frames a
// second, closes that participant's connection with an error; a receiver
// whose unsent bytes pass the buffer bound misses frames until it catches up.
inline constexpr std::size_t kMaxFrameBytes = 256 * 1024;
inline constexpr int kMaxFramesPerSecond = 400;
inline constexpr std::size_t kMaxBufferedBytes = 4 * 1024 * 1024;
inline constexpr int kMaxTracks = 8;

// Header sizes of the binary messages.
inline constexpr std::size_t kClientHeaderBytes = 1;
inline constexpr std::size_t kRelayHeaderBytes = 5;

}  // namespace velmarth::media::relay
