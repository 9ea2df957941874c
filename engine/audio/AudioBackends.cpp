// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/AudioBackends.h"

#include "audio/JackBackend.h"
#include "audio/PipeWireBackend.h"
#include "audio/PortAudioBackend.h"

namespace brisant {

// Creates new backend objects at each call and passes the caller's JACK client names to the JACK
// one.
std::vector<std::shared_ptr<AudioBackend>> makeAudioBackends(const std::shared_ptr<JackClientNames>& ownJackClients)
{
    // One library object is handed to both PortAudio backends, ALSA and OSS.
    auto portAudio = std::make_shared<PortAudioLibrary>();
    return {
        std::make_shared<PipeWireBackend>(),
        std::make_shared<JackBackend>(ownJackClients),
        std::make_shared<PortAudioBackend>(portAudio, paALSA, true),
        std::make_shared<PortAudioBackend>(portAudio, paOSS, false),
    };
}

}  // namespace brisant
