// SPDX-License-Identifier: GPL-3.0-or-later
// Which of ALSA's PCMs only lead to a sound server: those are left out while a native backend
// reaches that server.
#include "audio/PortAudioBackend.h"

#include <gtest/gtest.h>

namespace brisant {
namespace {

TEST(AlsaRoutes, PcmsThatOnlyLeadToASoundServerAreKnownByTheirRoute)
{
    struct Case {
        const char* pcm;
        const char* defaultType;  // what ALSA's configuration makes "default"
        const char* server;
    };
    const Case cases[] = {
        {"pipewire", "", "pipewire"},
        {"pulse", "hw", "pipewire"},
        {"jack", "pipewire", "jack"},
        {"default", "pipewire", "pipewire"},
        {"default", "pulse", "pipewire"},
        {"default", "jack", "jack"},
        {"default", "hw", ""},
        {"default", "", ""},
        {"sysdefault", "pipewire", ""},
        {"HDA Intel PCH: ALC892 Analog (hw:0,0)", "pipewire", ""},
        {"dmix", "pipewire", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pcm) + " / " + c.defaultType);
        EXPECT_EQ(PortAudioBackend::serverOf(c.pcm, c.defaultType), c.server);
    }
}

}  // namespace
}  // namespace brisant
