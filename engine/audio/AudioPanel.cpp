// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/AudioPanel.h"

#include "audio/AudioService.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace brisant {

namespace {

// Draws the audio part of the settings window and passes the user's choices to AudioService.
// draw() first takes a View of the service with read(), then the draw methods build their widgets
// from it, so what a click changes in the service shows from the next frame's View. Choices in the
// combos become select calls on the service, while the monitor checkbox writes the stream's flag
// directly. Between frames the panel itself keeps the blink state of the device-change marker.
const ImVec4 kWarning(0.6f, 0.05f, 0.05f, 1.0f);
// The draw list calls below take packed ImU32 colours, so these are converted once here.
const ImU32 kBlink = ImColor(1.0f, 0.8f, 0.0f, 1.0f);
const ImU32 kLampOpen = ImColor(0.0f, 0.8f, 0.0f, 1.0f);
const ImU32 kLampClosed = ImColor(0.5f, 0.5f, 0.5f, 1.0f);
const ImU32 kGreen = ImColor(0.0f, 0.8f, 0.0f, 1.0f);
const ImU32 kYellow = ImColor(1.0f, 1.0f, 0.4f, 1.0f);
const ImU32 kRed = ImColor(1.0f, 0.2f, 0.2f, 1.0f);
const ImU32 kInk = ImColor(0.0f, 0.0f, 0.0f, 1.0f);

constexpr float kComboWidth = 200.0f;
constexpr float kLatencyWidth = 100.0f;
constexpr double kBlinkSeconds = 0.4;
constexpr float kMeterWidth = 420.0f;
constexpr float kMeterHeight = 17.0f;
// Eleven labels for the ticks 0 to 10 in drawStatusAndMeters; its loop bound must match this
// count.
constexpr const char* kScaleLabels[] = {"-60", "-54", "-48", "-42", "-36", "-30", "-24", "-18", "-12", "-6", "0"};

template <typename List>
bool validIndex(const List& list, std::int32_t index)
{
    // False for -1 and, with an empty list, for whatever index is given, so callers test it before
    // they index.
    return index >= 0 && static_cast<std::size_t>(index) < list.size();
}

// A combo whose preview may be drawn in the warning colour; the open list is drawn normally.
bool beginCombo(const char* label, const std::string& preview, bool warn)
{
    // The same flag guards the push and the pop, so the style stack stays balanced whether or not
    // the combo opens.
    if (warn)
        ImGui::PushStyleColor(ImGuiCol_Text, kWarning);
    const bool open = ImGui::BeginCombo(label, preview.c_str(), ImGuiComboFlags_PopupAlignLeft);
    if (warn)
        ImGui::PopStyleColor();
    // ImGui wants EndCombo only after a BeginCombo that returned true, so callers end the combo
    // inside their if.
    return open;
}

// One item of an open combo; true when clicked.
bool comboItem(int id, const std::string& text, bool selected)
{
    // The pushed id keeps two items with the same text apart, such as two devices of one name.
    ImGui::PushID(id);
    const bool clicked = ImGui::Selectable(text.c_str(), selected);
    if (selected)
        ImGui::SetItemDefaultFocus();
    ImGui::PopID();
    return clicked;
}

// The devices of the selected host API with channels in the wanted direction; clicking one
// returns its global index.
std::optional<std::int32_t> deviceCombo(const char* label, const std::vector<DeviceEntry>& devices, std::int32_t hostApi,
                                        std::int32_t selected, std::int32_t streamChannels, bool input)
{
    auto channels = [input](const DeviceEntry& device) { return input ? device.maxInputChannels : device.maxOutputChannels; };
    auto shown = [](const DeviceEntry& device) -> const std::string& { return device.description.empty() ? device.name : device.description; };
    // A device without channels in this direction does not count as a selection: an output-only
    // device shows "N/A" in the input combo.
    const bool valid = validIndex(devices, selected) && channels(devices[selected]) > 0;
    std::optional<std::int32_t> clicked;
    // The warning colour also marks a valid device while the stream has no channels in this
    // direction; its name is then still shown.
    if (beginCombo(label, valid ? shown(devices[selected]) : "N/A", !valid || streamChannels <= 0)) {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (devices[i].hostApi != hostApi || channels(devices[i]) <= 0)
                continue;
            // The position in the whole list, not the row in the combo. If devices 0 to 2 belong
            // to another host API, the first row shown can be device 3.
            const auto index = static_cast<std::int32_t>(i);
            if (comboItem(index, shown(devices[i]), index == selected))
                clicked = index;
        }
        ImGui::EndCombo();
    }
    return clicked;
}

// The fills go from green to red, because yellow may run on past 378 and red has to cover it
// there. The frame comes last so that it stays visible on top.
void drawMeter(ImDrawList& drawList, ImVec2 at, float level, const char* label)
{
    const AudioPanel::MeterBars bars = AudioPanel::meterBars(level);
    const float x = at.x;
    const float y = at.y;
    if (bars.green > 0)
        drawList.AddRectFilled(ImVec2(x, y), ImVec2(x + bars.green, y + kMeterHeight), kGreen);
    if (bars.yellow > 0)
        drawList.AddRectFilled(ImVec2(x + 294, y), ImVec2(x + 294 + bars.yellow, y + kMeterHeight), kYellow);
    if (bars.red > 0)
        drawList.AddRectFilled(ImVec2(x + 378, y), ImVec2(x + 378 + bars.red, y + kMeterHeight), kRed);
    drawList.AddRect(ImVec2(x, y), ImVec2(x + kMeterWidth, y + kMeterHeight), kInk, 0.0f, 0, 1.0f);
    drawList.AddText(ImVec2(x + 422, y), kInk, label);
}

}  // namespace

AudioPanel::MeterBars AudioPanel::meterBars(float level)
{
    MeterBars bars;
    bars.green = static_cast<int>(std::min(level, 0.7f) * kMeterWidth);
    if (level > 0.7f)
        bars.yellow = static_cast<int>((level - 0.7f) * kMeterWidth);
    if (level > 0.9f)
        bars.red = static_cast<int>((level - 0.9f) * kMeterWidth);
    return bars;
}

AudioPanel::View AudioPanel::read(const AudioService& service)
{
    View view;
    view.hostApis = service.catalogue.hostApis;
    view.devices = service.catalogue.devices;
    view.sampleRates = service.catalogue.sampleRates;
    view.bufferSizes = service.catalogue.bufferSizes;
    view.latencies = service.catalogue.latencies;
    view.selectedHostApi = service.selectedHostApi;
    view.selectedInputDevice = service.selectedInputDevice;
    view.selectedInputChannel = service.selectedInputChannel;
    view.selectedOutputDevice = service.selectedOutputDevice;
    view.selectedSampleRate = service.selectedSampleRate;
    view.selectedBufferSize = service.selectedBufferSize;
    view.selectedLatency = service.selectedLatency;
    const AudioProfile& profile = service.profile;
    // There is one latency field for both directions: the output's value when the profile has
    // output channels, otherwise the input's.
    view.latency = profile.outputChannelCount > 0 ? profile.outputSuggestedLatency : profile.inputSuggestedLatency;
    view.streamInputChannels = service.stream.inputChannels;
    view.streamOutputChannels = service.stream.outputChannels;
    view.streamOpen = service.stream.handle != nullptr;
    view.statusText = service.statusText;
    view.deviceChanged = service.deviceChanged.load();
    view.monitorEnabled = service.stream.monitorEnabled.load();
    // Relaxed order is enough, since the peaks are just displayed and no other data is read on the
    // strength of them.
    view.inputLevel = service.meters.inputPeak.load(std::memory_order_relaxed);
    view.outputLevel = service.meters.outputPeak[0].load(std::memory_order_relaxed);
    return view;
}

void AudioPanel::draw(Gui&)
{
    const View view = read(service);
    drawCombos(service, view);
    // Works because each side is wrapped in a group, which ImGui lays out as a single item.
    ImGui::SameLine();
    drawRefreshAndMonitor(service, view);
    ImGui::Dummy(ImVec2(0.0f, 62.0f));
    ImGui::Separator();
    drawStatusAndMeters(view);
}

void AudioPanel::drawCombos(AudioService& service, const View& view)
{
    ImGui::BeginGroup();
    ImGui::PushItemWidth(kComboWidth);

    const bool hostApiValid = validIndex(view.hostApis, view.selectedHostApi);
    if (beginCombo("音频API", hostApiValid ? view.hostApis[view.selectedHostApi].name : "N/A", !hostApiValid)) {
        // The click is remembered and acted on after EndCombo, so the service is not called in the
        // middle of the list.
        std::optional<std::int32_t> clicked;
        for (std::size_t i = 0; i < view.hostApis.size(); ++i) {
            const auto index = static_cast<std::int32_t>(i);
            if (comboItem(index, view.hostApis[i].name, index == view.selectedHostApi))
                clicked = index;
        }
        ImGui::EndCombo();
        if (clicked)
            service.selectHostApi(*clicked);
    }

    if (const auto clicked = deviceCombo("音频输入", view.devices, view.selectedHostApi, view.selectedInputDevice,
                                         view.streamInputChannels, true))
        service.selectInputDevice(*clicked);

    const bool inputValid =
        validIndex(view.devices, view.selectedInputDevice) && view.devices[view.selectedInputDevice].maxInputChannels > 0;
    // Zero without a valid input device, which makes the channel combo show "N/A" and list
    // nothing.
    const std::int32_t inputChannels = inputValid ? view.devices[view.selectedInputDevice].maxInputChannels : 0;
    const bool channelValid = view.selectedInputChannel >= 0 && view.selectedInputChannel < inputChannels;
    // Channels are stored from 0 and shown from 1: channel 1 of a stereo device appears as "2".
    if (beginCombo("输入声道序号", channelValid ? std::to_string(view.selectedInputChannel + 1) : "N/A", false)) {
        std::optional<std::int32_t> clicked;
        for (std::int32_t channel = 0; channel < inputChannels; ++channel) {
            if (comboItem(channel, std::to_string(channel + 1), channel == view.selectedInputChannel))
                clicked = channel;
        }
        ImGui::EndCombo();
        if (clicked)
            service.selectInputChannel(*clicked);
    }

    if (const auto clicked = deviceCombo("音频输出", view.devices, view.selectedHostApi, view.selectedOutputDevice,
                                         view.streamOutputChannels, false))
        service.selectOutputDevice(*clicked);

    const bool rateValid = validIndex(view.sampleRates, view.selectedSampleRate);
    // The cast drops the fraction, so 44100.0 reads "44100".
    auto rateText = [](double rate) { return fmt::format("{}", static_cast<long long>(rate)); };
    if (beginCombo("采样率(Hz)", rateValid ? rateText(view.sampleRates[view.selectedSampleRate]) : "N/A", false)) {
        std::optional<std::int32_t> clicked;
        for (std::size_t i = 0; i < view.sampleRates.size(); ++i) {
            const auto index = static_cast<std::int32_t>(i);
            if (comboItem(index, rateText(view.sampleRates[i]), index == view.selectedSampleRate))
                clicked = index;
        }
        ImGui::EndCombo();
        if (clicked)
            service.selectSampleRate(*clicked);
    }

    const bool sizeValid = validIndex(view.bufferSizes, view.selectedBufferSize);
    // The f format writes six decimals: 512 reads "512.000000".
    auto sizeText = [](double frames) { return fmt::format("{:f}", frames); };
    if (beginCombo("缓冲区长度(帧)", sizeValid ? sizeText(view.bufferSizes[view.selectedBufferSize]) : "N/A", false)) {
        std::optional<std::int32_t> clicked;
        for (std::size_t i = 0; i < view.bufferSizes.size(); ++i) {
            const auto index = static_cast<std::int32_t>(i);
            if (comboItem(index, sizeText(view.bufferSizes[i]), index == view.selectedBufferSize))
                clicked = index;
        }
        ImGui::EndCombo();
        if (clicked)
            service.selectBufferSize(*clicked);
    }

    ImGui::PopItemWidth();
    ImGui::EndGroup();
}

void AudioPanel::drawRefreshAndMonitor(AudioService& service, const View& view)
{
    ImGui::BeginGroup();
    if (view.deviceChanged) {
        const double now = ImGui::GetTime();
        // 0 means the blink has not started, and a time later than now means that ImGui's clock
        // began again; both restart the interval. Otherwise the marker flips after 0.4 s: toggled
        // at 10.0, it stays at 10.3 and flips in a frame at 10.5, from which the next interval
        // counts.
        if (blinkToggledAt == 0 || blinkToggledAt > now) {
            blinkToggledAt = now;
        } else if (now - blinkToggledAt >= kBlinkSeconds) {
            blinkToggledAt = now;
            blinkOn = !blinkOn;
        }
        if (blinkOn) {
            // Read before the button is placed, while the cursor is still at its top left corner;
            // the bar fills the 4 pixels to the left.
            const ImVec2 at = ImGui::GetCursorScreenPos();
            ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(at.x - 4, at.y), ImVec2(at.x, at.y + 22), kBlink);
        }
    }
    if (ImGui::Button("刷新设备"))
        service.reinitialize();
    // IsItemHovered asks about the last item, so this has to come directly after the button.
    if (view.deviceChanged && ImGui::IsItemHovered())
        ImGui::SetTooltip("检测到音频设备变动，请点击此处以刷新设备");
    // Checkbox needs a plain bool to write to; the stream's flag is stored only when the user
    // toggles it.
    bool monitor = view.monitorEnabled;
    if (ImGui::Checkbox("监听", &monitor))
        service.stream.monitorEnabled = monitor;

    // Latencies are held in seconds: 0.0116 reads "11.6".
    auto milliseconds = [](double seconds) { return fmt::format("{:.1f}", seconds * 1000.0); };
    ImGui::PushItemWidth(kLatencyWidth);
    // The preview is the profile's own latency rather than an entry of the list, so it shows a
    // value even when no entry is selected.
    if (beginCombo("建议延迟(毫秒)", milliseconds(view.latency), false)) {
        std::optional<std::int32_t> clicked;
        for (std::size_t i = 0; i < view.latencies.size(); ++i) {
            const auto index = static_cast<std::int32_t>(i);
            if (comboItem(index, milliseconds(view.latencies[i]), index == view.selectedLatency))
                clicked = index;
        }
        ImGui::EndCombo();
        if (clicked)
            service.selectLatency(*clicked);
    }
    ImGui::PopItemWidth();
    ImGui::EndGroup();
}

void AudioPanel::drawStatusAndMeters(const View& view)
{
    ImDrawList& drawList = *ImGui::GetWindowDrawList();
    const ImVec2 lamp = ImGui::GetCursorScreenPos();
    drawList.AddRectFilled(lamp, ImVec2(lamp.x + 18, lamp.y + 37), view.streamOpen ? kLampOpen : kLampClosed, 0.2f);
    // Shapes in the draw list are not items and take up no layout space, so this Dummy over the
    // lamp gives the hover test its item.
    ImGui::Dummy(ImVec2(16, 32));
    // The status goes through "%s" so that a percent sign in it is not read as a format.
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", view.statusText.c_str());

    const float x = lamp.x + 26;
    drawMeter(drawList, ImVec2(x, lamp.y), view.inputLevel, "输入幅度(dB)");
    drawMeter(drawList, ImVec2(x, lamp.y + 20), view.outputLevel, "输出幅度(dB)");

    const float bottom = lamp.y + 20 + kMeterHeight;
    for (int i = 0; i <= 10; ++i) {
        // The last tick moves one pixel left, to x + 419, to stay within the meter's frame, which
        // ends at x + 420.
        const float tick = x + 42 * i - (i == 10 ? 1 : 0);
        // The half pixel puts the one-pixel line on a pixel's centre, so it is not smeared over
        // two.
        drawList.AddLine(ImVec2(tick + 0.5f, bottom + 0.5f), ImVec2(tick + 0.5f, bottom + 4.5f), kInk, 1.0f);
        // Shifts the label left to sit under its tick; the single "0" at the end is narrower and
        // needs 3 pixels instead of 6.
        drawList.AddText(ImVec2(tick - (i == 10 ? 3 : 6), bottom + 5), kInk, kScaleLabels[i]);
    }
}

}  // namespace brisant
