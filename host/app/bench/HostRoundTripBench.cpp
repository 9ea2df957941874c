// SPDX-License-Identifier: GPL-3.0-or-later
// brisant_host_bench [iterations]
//
// For stereo blocks of 512 and 4096 samples through the BrisantGain test plugin, prints:
//   in-process    PluginSlot::processAudio in this process (the host's own prepare/process code)
//   round trip    ProcessAudioBufferMessage -> Brisant4 -> ProcessAudioBufferResultMessage,
//                 timed here from send to the result's arrival
//   ping-pong     the same number of bytes sent to an echoing process over an nng pair socket
// with the two ratios the host is held to: round trip / in-process (target <= 2 at 4096) and
// (round trip - in-process) / ping-pong (target <= 3 at 512). Figures are medians in
// microseconds.
#include "host/app/HostLogger.h"
#include "host/app/PluginSlot.h"
#include "protocol/Messages.h"

#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Measures the same generated blocks in three phases, one after the other, and prints a table from
// the medians. Each phase appends one median per block size to its own vector, so the three
// vectors share the index order of the size list. The two phases with a second process listen on a
// socket first, spawn the peer that dials it, and reap that peer before going on. The executable
// is also its own echo peer: started with an echo argument, it bounces messages instead of
// measuring.
extern char** environ;

namespace
{

using Clock = std::chrono::steady_clock;

// Takes its own copy, so sorting leaves the caller's order alone. An even count gives the upper of
// the two middle values: 300 timings yield index 150. The list must not be empty, which main
// ensures by timing at least 10 runs per size.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double microsecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// A result of 0 means the failure has no nng error code, and only the text is printed.
[[noreturn]] void fail(const std::string& what, int result = 0)
{
    std::fprintf(stderr, "%s%s%s\n", what.c_str(), result != 0 ? ": " : "", result != 0 ? nng_strerror(result) : "");
    std::exit(1);
}

void check(const char* what, int result)
{
    if (result != 0)
        fail(what, result);
}

// Must run before the peer is spawned: echo dials synchronously, and that dial fails if nobody is
// listening yet. The receive timeout of 30 seconds turns a peer that died or hangs into a failed
// check in the receiving call, instead of an endless wait.
nng_socket listenOn(const std::string& url)
{
    nng_socket socket;
    check("nng_pair0_open", nng_pair0_open(&socket));
    nng_socket_set_ms(socket, NNG_OPT_RECVTIMEO, 30000);
    check("nng_listen", nng_listen(socket, url.c_str(), nullptr, 0));
    return socket;
}

void sendBytes(nng_socket socket, const void* data, size_t size)
{
    nng_msg* message = nullptr;
    check("nng_msg_alloc", nng_msg_alloc(&message, size));
    std::memcpy(nng_msg_body(message), data, size);
    // A successful send passes ownership of the message to nng, so it is not freed here; a failed
    // one ends the process.
    check("nng_sendmsg", nng_sendmsg(socket, message, 0));
}

void sendMessage(nng_socket socket, const Brisant4::SerializableMessage& message)
{
    nng_msg* transport = nullptr;
    check("nng_msg_alloc", nng_msg_alloc(&transport, message.getSize()));
    // Serialises straight into the message body, which was allocated with exactly getSize() bytes,
    // so no intermediate buffer adds to the timed round trip.
    message.serialize(nng_msg_body(transport), nng_msg_len(transport));
    check("nng_sendmsg", nng_sendmsg(socket, transport, 0));
}

std::unique_ptr<Brisant4::SerializableMessage> receiveMessage(nng_socket socket)
{
    nng_msg* message = nullptr;
    check("nng_recvmsg", nng_recvmsg(socket, &message, 0));
    auto parsed = Brisant4::parseMessage(nng_msg_body(message), nng_msg_len(message));
    // The body is released before the parsed object is returned, so that object must not point
    // into it.
    nng_msg_free(message);
    return parsed;
}

// Reads and discards messages until one has the wanted type. The cast is unchecked, so the caller
// has to pass the type id that belongs to Message. Waiting for an audio result this way also
// swallows the event reports that arrive ahead of it.
template <typename Message>
std::unique_ptr<Message> receiveUntil(nng_socket socket, std::uint8_t type)
{
    for (;;)
    {
        auto message = receiveMessage(socket);
        if (message->type == type)
            return std::unique_ptr<Message>(static_cast<Message*>(message.release()));
    }
}

pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment,
            const char* workingDirectory)
{
    // The extra entries go in front of the inherited ones, so a lookup that takes the first match
    // sees them even when the parent already has a variable of that name.
    std::vector<std::string> environment(extraEnvironment);
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);

    // These arrays only borrow the characters of the strings. The environment list is therefore
    // completed first: growing it later could move its strings and leave the pointers dangling.
    std::vector<char*> argv, envp;
    for (auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    for (auto& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The directory change happens in the child alone; the bench keeps its own working directory.
    if (workingDirectory != nullptr)
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory);
    pid_t pid = 0;
    // Takes argv[0] as a path and does not search PATH, so callers pass full paths.
    const int result = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
        fail("cannot start " + arguments[0]);
    return pid;
}

// Sends every message back; with reportFirst, after an event report {6, 0} of its own, as
// Brisant4 answers a block with two messages.
int echo(const char* url, bool reportFirst)
{
    nng_socket socket;
    check("nng_pair0_open", nng_pair0_open(&socket));
    check("nng_dial", nng_dial(socket, url, nullptr, 0));
    const Brisant4::EventReportMessage report(Brisant4::EventReportMessage::audioBlockQueued, 0);
    std::vector<std::uint8_t> reportBytes(report.getSize());
    report.serialize(reportBytes.data(), reportBytes.size());
    for (;;)
    {
        nng_msg* message = nullptr;
        // An empty message is the request to stop; main sends one when its ping-pong phase is
        // over. A receive error ends the loop in the same way.
        if (nng_recvmsg(socket, &message, 0) != 0 || nng_msg_len(message) == 0)
            return 0;
        // nng_send copies the bytes, so the one serialised report can be sent again for every
        // message.
        if (reportFirst)
            check("nng_send", nng_send(socket, reportBytes.data(), reportBytes.size(), 0));
        // The received message itself is sent back, which hands it to nng again; it needs neither
        // a copy nor a free.
        check("nng_sendmsg", nng_sendmsg(socket, message, 0));
    }
}

// The fixed seed makes repeated calls with the same size return the same noise, so all three
// phases work on identical samples, scaled from 0..1 to -1..1.
juce::AudioBuffer<float> testSignal(int samples)
{
    juce::AudioBuffer<float> buffer(2, samples);
    juce::Random random(7);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample(c, i, random.nextFloat() * 2.0f - 1.0f);
    return buffer;
}

} // namespace

int main(int argc, char* argv[])
{
    // The echo modes are handled before JUCE is initialised or a plugin is searched for, so the
    // spawned copy does nothing but bounce messages.
    if (argc == 3 && std::strcmp(argv[1], "--echo") == 0)
        return echo(argv[2], false);
    if (argc == 3 && std::strcmp(argv[1], "--echo-reported") == 0)
        return echo(argv[2], true);

    // Text that is not a number becomes 0 and is raised to 10 like any other small value.
    const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    const std::vector<int> sizes { 512, 4096 };
    const auto self = juce::File::getSpecialLocation(juce::File::currentExecutableFile);
    // The process id keeps the socket paths of benches running at the same time apart.
    const auto id = std::to_string(getpid()) + "77";

    // Declared ahead of the format and the plugin instances, so it is destroyed after them.
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, juce::File(BRISANT_PLUGIN_DIR).getChildFile("BrisantGain.vst3").getFullPathName());
    if (found.isEmpty())
        fail("BrisantGain.vst3 not found in " BRISANT_PLUGIN_DIR);
    const auto description = *found[0];

    // In process: the slot code the host runs for every audio message.
    std::vector<double> inProcess;
    {
        juce::String error;
        Brisant4::PluginSlot slot(description, format.createInstanceFromDescription(description, 44100.0, 8192, error),
                                  error);
        if (slot.instance == nullptr)
            fail("cannot create the gain plugin: " + error.toStdString());
        // The host logs into a file too; the comparison keeps that cost on both sides.
        const auto logFile = juce::File::createTempFile("brisant-bench.txt");
        Brisant4::HostLogger logger(logFile, "::start", 0);
        juce::Logger::setCurrentLogger(&logger);

        for (const int size : sizes)
        {
            const auto input = testSignal(size);
            std::vector<double> times;
            for (int i = 0; i < iterations + 20; ++i)
            {
                // Processing works in place, so each run needs a fresh copy; it is made before the
                // clock starts and stays out of the figure.
                auto buffer = input;
                const auto start = Clock::now();
                slot.processAudio(buffer);
                // The first 20 runs warm up caches and buffers and are not recorded; with the
                // default, 320 runs give 300 timings.
                if (i >= 20)
                    times.push_back(microsecondsSince(start));
            }
            inProcess.push_back(median(times));
        }
        // The logger is a local of this block and must be uninstalled before it is destroyed.
        juce::Logger::setCurrentLogger(nullptr);
        logFile.deleteFile();
    }

    // Out of process: a real Brisant4 dialling us, as the engine would see it.
    std::vector<double> roundTrip;
    {
        const std::string url = "ipc:///tmp/t-recorder" + id + ".ipc";
        auto socket = listenOn(url);
        const auto workDir = juce::File::createTempFile("brisant-bench");
        workDir.createDirectory();
        // The host executable is expected in the same directory as the bench.
        const auto host = self.getSiblingFile("Brisant4").getFullPathName().toStdString();
        const pid_t pid = spawn({ host }, { "IPC_ID=" + id }, workDir.getFullPathName().toRawUTF8());

        // Waits for a first event report from the new process before sending the load request.
        receiveUntil<Brisant4::EventReportMessage>(socket, Brisant4::EventReportMessage::typeId);
        Brisant4::ProcessorOperationMessage load;
        load.operation = Brisant4::ProcessorOperationMessage::load;
        load.description = description;
        sendMessage(socket, load);
        for (;;)
        {
            auto event = receiveUntil<Brisant4::EventReportMessage>(socket, Brisant4::EventReportMessage::typeId);
            if (event->event == Brisant4::EventReportMessage::loadFinished)
                break;
        }

        for (const int size : sizes)
        {
            Brisant4::ProcessAudioBufferMessage request;
            request.buffer = testSignal(size);
            std::vector<double> times;
            for (int i = 0; i < iterations + 20; ++i)
            {
                // The timed span includes serialising the request and parsing the reply, not only
                // the transport.
                const auto start = Clock::now();
                sendMessage(socket, request);
                receiveUntil<Brisant4::ProcessAudioBufferResultMessage>(socket,
                                                                        Brisant4::ProcessAudioBufferResultMessage::typeId);
                if (i >= 20)
                    times.push_back(microsecondsSince(start));
            }
            roundTrip.push_back(median(times));
        }

        // No stop message is sent here: the socket is closed, and waitpid then blocks without a
        // timeout until the host process has ended. Its working directory is deleted only after
        // that.
        nng_close(socket);
        waitpid(pid, nullptr, 0);
        workDir.deleteRecursively();
    }

    // The transport's floor: the same bytes bounced off an echoing process.
    std::vector<double> pingPong;
    {
        const std::string url = "ipc:///tmp/t-recorder" + id + "0.ipc";
        auto socket = listenOn(url);
        const pid_t pid = spawn({ self.getFullPathName().toStdString(), "--echo", url }, {}, nullptr);
        for (const int size : sizes)
        {
            Brisant4::ProcessAudioBufferMessage request;
            request.buffer = testSignal(size);
            // Serialised once, outside the timing, so that a ping-pong run costs only a copy into
            // the message and the two transfers.
            std::vector<char> bytes(request.getSize());
            request.serialize(bytes.data(), bytes.size());
            std::vector<double> times;
            for (int i = 0; i < iterations + 20; ++i)
            {
                const auto start = Clock::now();
                sendBytes(socket, bytes.data(), bytes.size());
                nng_msg* reply = nullptr;
                check("nng_recvmsg", nng_recvmsg(socket, &reply, 0));
                nng_msg_free(reply);
                if (i >= 20)
                    times.push_back(microsecondsSince(start));
            }
            pingPong.push_back(median(times));
        }
        // The empty message ends the echo loop. The socket stays open until the child has exited,
        // since closing it earlier could drop the message and leave waitpid blocked.
        sendBytes(socket, "", 0);
        waitpid(pid, nullptr, 0);
        nng_close(socket);
    }

    std::printf("%-8s %14s %14s %14s %22s %28s\n", "samples", "in-process us", "round trip us", "ping-pong us",
                "round trip/in-process", "(round trip-in-process)/ping");
    // For example, 100 us in process, 190 us round trip and 40 us ping-pong print 1.90 and (190 -
    // 100) / 40 = 2.25.
    for (size_t i = 0; i < sizes.size(); ++i)
        std::printf("%-8d %14.1f %14.1f %14.1f %22.2f %28.2f\n", sizes[i], inProcess[i], roundTrip[i], pingPong[i],
                    roundTrip[i] / inProcess[i], (roundTrip[i] - inProcess[i]) / pingPong[i]);
    // The targets are printed for the reader; missing them does not change the exit code.
    std::printf("targets: round trip/in-process <= 2 at 4096; (round trip-in-process)/ping <= 3 at 512\n");
    return 0;
}
