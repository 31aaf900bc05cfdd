/*
 * Gives each of the engine's native plug-ins the registrar that the engine keeps under that
 * plug-in's name, so that the plug-in is attached to this engine.
 */
#include "native_plugins.h"

#include "engine/plugins.h"

namespace velmarth::win32 {

// `engine` must not be null, because it is dereferenced once for each plug-in.
void RegisterNativePlugins(engine::Engine* engine)
{
    engine::AudioPlaybackPluginRegister(engine->GetRegistrarForPlugin(engine::kAudioPlaybackPlugin));
    engine::ConnectivityPluginRegister(engine->GetRegistrarForPlugin(engine::kConnectivityPlugin));
    engine::FileDialogsPluginRegister(engine->GetRegistrarForPlugin(engine::kFileDialogsPlugin));
    engine::SecureStoragePluginRegister(engine->GetRegistrarForPlugin(engine::kSecureStoragePlugin));
    engine::RealTimeMediaPluginRegister(engine->GetRegistrarForPlugin(engine::kRealTimeMediaPlugin));
    engine::VoiceRoomPluginRegister(engine->GetRegistrarForPlugin(engine::kVoiceRoomPlugin));
}

}  // namespace velmarth::win32
