// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/StatusReport.h"

#include <nlohmann/json.hpp>

namespace brisant {

// Turns the report's fields into one compact JSON object, built afresh on each call and returned
// as text.
std::string StatusReport::toJson() const
{
    const nlohmann::json object{
        {"hostapiName", hostApiName},
        {"inputDeviceName", inputDeviceName},
        {"outputDeviceName", outputDeviceName},
        {"playbackChannelNumber", playbackChannelNumber},
        {"recordingChannelIndex", recordingChannelIndex},
        {"recordingChannelNumber", recordingChannelNumber},
        {"sampleRate", sampleRate},
        {"status", status},
    };
    // Device names come from outside and may hold invalid UTF-8; replace substitutes such bytes,
    // where the default handler would throw.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brisant
