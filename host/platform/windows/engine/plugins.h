#pragma once
// The native plug-ins the app module needs, each registered with the
// registrar the engine hands out under the plug-in's name.

#include "engine/engine.h"

namespace velmarth::engine {

inline constexpr char kAudioPlaybackPlugin[] = "AudioPlaybackPlugin";
inline constexpr char kConnectivityPlugin[] = "ConnectivityPlugin";
inline constexpr char kFileDialogsPlugin[] = "FileDialogsPlugin";
inline constexpr char kSecureStoragePlugin[] = "SecureStoragePlugin";
inline constexpr char kRealTimeMediaPlugin[] = "RealTimeMediaPlugin";
inline constexpr char kVoiceRoomPlugin[] = "VoiceRoomPlugin";

void AudioPlaybackPluginRegister(PluginRegistrar* registrar);
void ConnectivityPluginRegister(PluginRegistrar* registrar);
void FileDialogsPluginRegister(PluginRegistrar* registrar);
void SecureStoragePluginRegister(PluginRegistrar* registrar);
void RealTimeMediaPluginRegister(PluginRegistrar* registrar);
void VoiceRoomPluginRegister(PluginRegistrar* registrar);

}  // namespace velmarth::engine
