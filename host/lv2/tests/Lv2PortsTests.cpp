// SPDX-License-Identifier: GPL-3.0-or-later
// Buses of installed LV2 plugins as the host's format builds them from their metadata, and the
// per-instance worker against the worker interface a plugin gives.
#include "host/lv2/Lv2Features.h"
#include "host/lv2/Lv2Ports.h"

#include <gtest/gtest.h>

#include <lv2/worker/worker.h>

#include <string>
#include <vector>

namespace Brisant4
{
namespace
{

// Checks Lv2Ports against real plugin metadata and Lv2Worker against a fake plugin. The port tests
// share one lilv world, look plugins up by URI, build an Lv2Ports from each and compare its buses,
// latency port and unsupported text; they skip when a plugin is not installed. The worker test
// needs no installed plugin: free functions form the worker interface and log into a
// RecordingPlugin passed as their handle, so the exact order of calls can be compared.
class Lv2PortsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        world = lilv_world_new();
        lilv_world_load_all (world);
    }
    static void TearDownTestSuite() { lilv_world_free (world); }

    // Null when the plugin is not installed. The result belongs to the world, so it stays valid
    // after the lookup node is freed.
    static const LilvPlugin* plugin (const char* uri)
    {
        LilvNode* node = lilv_new_uri (world, uri);
        const auto* found = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), node);
        lilv_node_free (node);
        return found;
    }

    static std::string symbolOf (const Lv2Ports& ports, uint32_t index) { return ports.ports[index].symbol; }

    static LilvWorld* world;
};

LilvWorld* Lv2PortsTest::world = nullptr;

// The buses count includes the first bus. Symbols are listed in channel order; an empty list
// leaves only the count and layout to be compared.
struct BusCase
{
    const char* uri;
    const char* why;
    bool isInput;
    juce::AudioChannelSet firstBus;
    std::vector<const char*> firstBusSymbols;
    size_t buses;
};

TEST_F (Lv2PortsTest, MainBusesComeFromGroupsDesignationsAndPortOrder)
{
    const std::vector<BusCase> cases {
        { "http://gareus.org/oss/lv2/xfade", "left, right, left, right outside a group: four plain channels", true,
          juce::AudioChannelSet::discreteChannels (4), { "inA_left", "inA_right", "inB_left", "inB_right" }, 1 },
        { "http://plugin.org.uk/swh-plugins/sc3", "an ungrouped side chain is a bus of its own, after the main one", true,
          juce::AudioChannelSet::stereo(), { "left_in", "right_in" }, 2 },
        { "http://lsp-plug.in/plugins/lv2/sc_compressor_mono", "a side-chain group comes after the main group", true,
          juce::AudioChannelSet::mono(), { "in" }, 2 },
        { "http://drobilla.net/plugins/mda/Delay", "a stereo group by its designations", false,
          juce::AudioChannelSet::stereo(), {}, 1 },
    };

    for (const auto& c : cases)
    {
        const auto* found = plugin (c.uri);
        // Skipping leaves the whole test, so the cases after a missing plugin do not run either.
        if (found == nullptr)
            GTEST_SKIP() << c.uri << " is not installed";
        const Lv2Ports ports (*world, *found);
        const auto& buses = c.isInput ? ports.inputBuses : ports.outputBuses;
        // An assertion, since the lines below index the first bus.
        ASSERT_EQ (buses.size(), c.buses) << c.why;
        EXPECT_EQ (buses[0].layout, c.firstBus) << c.why;
        for (size_t i = 0; i < c.firstBusSymbols.size(); ++i)
            EXPECT_EQ (symbolOf (ports, buses[0].ports[i]), c.firstBusSymbols[i]) << c.why;
        EXPECT_TRUE (ports.unsupported.isEmpty()) << c.why;
    }
}

TEST_F (Lv2PortsTest, BandsOfASplitterFollowTheirPortsNotTheirGroupsNames)
{
    const auto* found = plugin ("http://lsp-plug.in/plugins/lv2/crossover_stereo");
    if (found == nullptr)
        GTEST_SKIP();
    const Lv2Ports ports (*world, *found);
    ASSERT_GT (ports.outputBuses.size(), 2u);
    // Each bus is compared with its predecessor by first port index, so the loop starts at 1.
    for (size_t b = 1; b < ports.outputBuses.size(); ++b)
        EXPECT_LT (ports.outputBuses[b - 1].ports.front(), ports.outputBuses[b].ports.front());
}

TEST_F (Lv2PortsTest, CvAndAtomPortsAreKnownAndLatencyPortFound)
{
    for (const auto* uri : { "http://drobilla.net/plugins/fomp/mvclpf1", "http://lsp-plug.in/plugins/lv2/limiter_stereo" })
    {
        const auto* found = plugin (uri);
        if (found == nullptr)
            GTEST_SKIP();
        const Lv2Ports ports (*world, *found);
        EXPECT_TRUE (ports.unsupported.isEmpty()) << uri;
    }
    // The loop above has already skipped the test if this plugin is missing, so the lookup can be
    // dereferenced.
    const Lv2Ports limiter (*world, *plugin ("http://lsp-plug.in/plugins/lv2/limiter_stereo"));
    ASSERT_TRUE (limiter.latencyPort.has_value());
    EXPECT_EQ (limiter.ports[*limiter.latencyPort].symbol, "out_latency");
}

// A plugin's side of the worker: it records what it was asked to do and answers each job.
struct RecordingPlugin
{
    std::vector<std::string> events;
    LV2_Worker_Schedule* schedule = nullptr;
    bool rescheduleFromResponse = false;
};

// Answers from inside the job: "a" logs "work a" and responds with the 6 bytes of "done a". Job
// data has no terminator, so its length comes from size.
LV2_Worker_Status work (LV2_Handle handle, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle target, uint32_t size,
                        const void* data)
{
    auto& plugin = *static_cast<RecordingPlugin*> (handle);
    const std::string job (static_cast<const char*> (data), size);
    plugin.events.push_back ("work " + job);
    const auto answer = "done " + job;
    return respond (target, (uint32_t) answer.size(), answer.data());
}

LV2_Worker_Status response (LV2_Handle handle, uint32_t size, const void* data)
{
    auto& plugin = *static_cast<RecordingPlugin*> (handle);
    plugin.events.emplace_back (static_cast<const char*> (data), size);
    // The flag is cleared before scheduling, so just one response asks for more work. Otherwise
    // the answer to "more" would schedule again without end.
    if (std::exchange (plugin.rescheduleFromResponse, false))
        plugin.schedule->schedule_work (plugin.schedule->handle, 4, "more");
    return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status endRun (LV2_Handle handle)
{
    static_cast<RecordingPlugin*> (handle)->events.push_back ("end");
    return LV2_WORKER_SUCCESS;
}

TEST (Lv2WorkerTest, WorkRunsAtOnceAndItsResponsesArriveWhenTheRunEnds)
{
    const LV2_Worker_Interface interface { work, response, endRun };
    RecordingPlugin plugin;
    Lv2Worker worker;
    // Must be set before finishRun, because the response callback schedules through this pointer.
    plugin.schedule = &worker.scheduleFeatureData;

    auto& schedule = worker.scheduleFeatureData;
    EXPECT_EQ (schedule.schedule_work (schedule.handle, 3, "job"), LV2_WORKER_ERR_UNKNOWN) << "before the plugin exists";

    worker.attach (&plugin, &interface);
    plugin.rescheduleFromResponse = true;
    EXPECT_EQ (schedule.schedule_work (schedule.handle, 1, "a"), LV2_WORKER_SUCCESS);
    EXPECT_EQ (schedule.schedule_work (schedule.handle, 1, "b"), LV2_WORKER_SUCCESS);
    // Both jobs have run inside schedule_work, yet no "done" entry shows: their responses are held
    // until finishRun.
    EXPECT_EQ (plugin.events, (std::vector<std::string> { "work a", "work b" }));

    worker.finishRun();
    // Delivering "done a" schedules "more", which runs at once, inside that response. Its answer
    // queues behind "done b" and is still delivered in this call, before the single "end".
    EXPECT_EQ (plugin.events, (std::vector<std::string> { "work a", "work b", "done a", "work more", "done b", "done more", "end" }));

    plugin.events.clear();
    worker.finishRun();
    // With nothing queued, the end callback is still called.
    EXPECT_EQ (plugin.events, (std::vector<std::string> { "end" })) << "responses are delivered once";
}

} // namespace
} // namespace Brisant4
