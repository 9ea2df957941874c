// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audio/AudioBackend.h"
#include "audio/JackClientNames.h"

#include <memory>
#include <vector>

namespace brisant {

// The engine's backends, in the order the catalogue lists them and the default profile prefers
// them: the native sound servers first, then PortAudio's host APIs for sound cards.
std::vector<std::shared_ptr<AudioBackend>> makeAudioBackends(const std::shared_ptr<JackClientNames>& ownJackClients);

}  // namespace brisant
