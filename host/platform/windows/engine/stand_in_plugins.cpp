// Stand-ins of the native plug-ins: each opens its channel and answers every
// call "not implemented", the answer the app module already copes with on a
// system without that service.

#include "engine/plugins.h"

#include <memory>
#include <string>

namespace velmarth::engine {

namespace {

void RegisterStandIn(PluginRegistrar* registrar)
{
    registrar->messenger()->SetHandler(
        "plugins/" + registrar->name(),
        [](const MethodCall&, std::unique_ptr<MethodResult> result) { result->NotImplemented(); });
}

}  // namespace

void AudioPlaybackPluginRegister(PluginRegistrar* registrar) { RegisterStandIn(registrar); }
void ConnectivityPluginRegister(PluginRegistrar* registrar) { RegisterStandIn(registrar); }
void FileDialogsPluginRegister(PluginRegistrar* registrar) { RegisterStandIn(registrar); }
void SecureStoragePluginRegister(PluginRegistrar* registrar) { RegisterStandIn(registrar); }
void RealTimeMediaPluginRegister(PluginRegistrar* registrar) { RegisterStandIn(registrar); }
void VoiceRoomPluginRegister(PluginRegistrar* registrar) { RegisterStandIn(registrar); }

}  // namespace velmarth::engine
