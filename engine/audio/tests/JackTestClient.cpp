// SPDX-License-Identifier: GPL-3.0-or-later
// A JACK client for end-to-end tests: feeds known signals into the engine's capture ports and
// records its playback ports to raw float32 files.
//
//   jack-test-client [--client NAME] [--target CLIENT] [--seconds S]
//                    [--feed PORT=SIGNAL]... [--record PORT=FILE]...
//
// PORT is a port of the target client (default "PortAudio"), for example in_0 or out_1.
// SIGNAL is sine:FREQUENCY[:AMPLITUDE] (amplitude 0.5 by default) or file:PATH, a raw
// little-endian float32 mono file played once, then silence. The server is the one named by
// JACK_DEFAULT_SERVER. A fed port is disconnected from every other source so that it carries
// exactly the signal.
//
// Feeding and recording start together, in the first cycle after every connection exists; from
// then on lost connections (the target reopened its stream) are made again. The client prints
// "rate N" once active and "connected" once the connections exist. It stops on SIGTERM, SIGINT,
// the server's shutdown or after S seconds (default 60, also the recording capacity), writes each
// recording (frames from the start cycle on) and prints "done".
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Feed {
    std::string targetPort;
    jack_port_t* port = nullptr;
    bool sine = true;
    double frequency = 1000;
    float amplitude = 0.5f;
    std::vector<float> file;
    std::size_t cursor = 0;
};

struct Recording {
    std::string targetPort;
    std::string path;
    jack_port_t* port = nullptr;
    std::vector<float> samples;
    std::size_t fill = 0;
};

std::vector<Feed> feeds;
std::vector<Recording> recordings;
std::atomic<bool> started{false};
std::atomic<bool> stopRequested{false};
std::uint64_t framesSinceStart = 0;
double sampleRate = 48000;

int process(jack_nframes_t frames, void*)
{
    const bool running = started.load(std::memory_order_acquire);
    for (auto& feed : feeds) {
        auto* out = static_cast<float*>(jack_port_get_buffer(feed.port, frames));
        for (jack_nframes_t i = 0; i < frames; ++i) {
            float value = 0.0f;
            if (running && feed.sine) {
                const double t = static_cast<double>(framesSinceStart + i) / sampleRate;
                value = feed.amplitude * static_cast<float>(std::sin(2.0 * M_PI * feed.frequency * t));
            } else if (running && feed.cursor < feed.file.size()) {
                value = feed.file[feed.cursor++];
            }
            out[i] = value;
        }
    }
    for (auto& recording : recordings) {
        const auto* in = static_cast<const float*>(jack_port_get_buffer(recording.port, frames));
        if (!running)
            continue;
        const std::size_t n = std::min<std::size_t>(frames, recording.samples.size() - recording.fill);
        std::memcpy(recording.samples.data() + recording.fill, in, n * sizeof(float));
        recording.fill += n;
    }
    if (running)
        framesSinceStart += frames;
    return 0;
}

void onShutdown(void*) { stopRequested = true; }
void onSignal(int) { stopRequested = true; }

bool split(const std::string& text, std::string& left, std::string& right)
{
    const auto at = text.find('=');
    if (at == std::string::npos)
        return false;
    left = text.substr(0, at);
    right = text.substr(at + 1);
    return !left.empty() && !right.empty();
}

bool parseSignal(const std::string& text, Feed& feed)
{
    if (text.rfind("sine:", 0) == 0) {
        feed.sine = true;
        char* end = nullptr;
        feed.frequency = std::strtod(text.c_str() + 5, &end);
        if (end && *end == ':')
            feed.amplitude = std::strtof(end + 1, &end);
        return feed.frequency > 0 && end && *end == '\0';
    }
    if (text.rfind("file:", 0) == 0) {
        feed.sine = false;
        std::ifstream in(text.substr(5), std::ios::binary);
        if (!in)
            return false;
        std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        feed.file.resize(bytes.size() / sizeof(float));
        std::memcpy(feed.file.data(), bytes.data(), feed.file.size() * sizeof(float));
        return true;
    }
    return false;
}

int usage(const char* message)
{
    std::fprintf(stderr, "jack-test-client: %s\n", message);
    return 2;
}

bool isConnected(jack_port_t* port, const std::string& other) { return jack_port_connected_to(port, other.c_str()) != 0; }

// Makes the wanted connections and drops foreign sources of fed ports; returns whether all exist.
bool ensureConnections(jack_client_t* client)
{
    bool all = true;
    for (auto& feed : feeds) {
        jack_port_t* target = jack_port_by_name(client, feed.targetPort.c_str());
        if (!target) {
            all = false;
            continue;
        }
        if (const char** sources = jack_port_get_all_connections(client, target)) {
            for (const char** source = sources; *source; ++source)
                if (std::strcmp(*source, jack_port_name(feed.port)) != 0)
                    jack_disconnect(client, *source, feed.targetPort.c_str());
            jack_free(sources);
        }
        if (!isConnected(feed.port, feed.targetPort))
            all = jack_connect(client, jack_port_name(feed.port), feed.targetPort.c_str()) == 0 && all;
    }
    for (auto& recording : recordings) {
        if (!jack_port_by_name(client, recording.targetPort.c_str())) {
            all = false;
            continue;
        }
        if (!isConnected(recording.port, recording.targetPort))
            all = jack_connect(client, recording.targetPort.c_str(), jack_port_name(recording.port)) == 0 && all;
    }
    return all;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string clientName = "jack-test-client";
    std::string target = "PortAudio";
    double seconds = 60;
    std::vector<std::pair<std::string, std::string>> feedArgs;
    std::vector<std::pair<std::string, std::string>> recordArgs;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return usage("missing value after an option");
        const std::string value = argv[++i];
        std::string left, right;
        if (option == "--client")
            clientName = value;
        else if (option == "--target")
            target = value;
        else if (option == "--seconds")
            seconds = std::strtod(value.c_str(), nullptr);
        else if ((option == "--feed" || option == "--record") && split(value, left, right))
            (option == "--feed" ? feedArgs : recordArgs).emplace_back(left, right);
        else
            return usage(("bad option " + option + " " + value).c_str());
    }
    if (seconds <= 0)
        return usage("--seconds must be positive");

    jack_status_t status;
    jack_client_t* client = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
    if (!client)
        return usage("cannot connect to the JACK server");
    sampleRate = jack_get_sample_rate(client);
    const auto capacity = static_cast<std::size_t>(seconds * sampleRate) + jack_get_buffer_size(client);

    feeds.reserve(feedArgs.size());
    for (const auto& [port, signal] : feedArgs) {
        Feed& feed = feeds.emplace_back();
        feed.targetPort = target + ":" + port;
        if (!parseSignal(signal, feed))
            return usage(("bad signal " + signal).c_str());
        const std::string name = "feed_" + port;
        feed.port = jack_port_register(client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    }
    recordings.reserve(recordArgs.size());
    for (const auto& [port, path] : recordArgs) {
        Recording& recording = recordings.emplace_back();
        recording.targetPort = target + ":" + port;
        recording.path = path;
        recording.samples.assign(capacity, 0.0f);
        const std::string name = "record_" + port;
        recording.port = jack_port_register(client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    }

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    jack_set_process_callback(client, process, nullptr);
    jack_on_shutdown(client, onShutdown, nullptr);
    if (jack_activate(client) != 0)
        return usage("cannot activate the client");
    std::printf("rate %d\n", static_cast<int>(sampleRate));
    std::fflush(stdout);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!stopRequested && std::chrono::steady_clock::now() < deadline) {
        if (ensureConnections(client) && !started.exchange(true, std::memory_order_release)) {
            std::printf("connected\n");
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    jack_deactivate(client);
    jack_client_close(client);
    for (const auto& recording : recordings) {
        std::ofstream out(recording.path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(recording.samples.data()),
                  static_cast<std::streamsize>(recording.fill * sizeof(float)));
    }
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}
