// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/tests/MessageTestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Brisant4::test
{
namespace
{

// Pins the wire format byte by byte. A table of cases pairs a message factory with the bytes it
// must produce, and two parameterized tests run over that table: one checks content and size, the
// other the refusal of a short buffer. Separate tests cover larger audio blocks, blocks serialized
// from plain memory, and the XML text of a plugin description. Buffers are prefilled with a
// sentinel value so that bytes left untouched can be told from bytes written.
struct EncodingCase
{
    std::string name;
    // A factory, so each test gets a fresh message and the table can be copied although it covers
    // different classes.
    std::function<std::unique_ptr<SerializableMessage>()> make;
    std::vector<std::uint8_t> written; // bytes serialize must write
    std::size_t spare = 0;             // bytes counted by getSize but left untouched
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of a raw dump of the struct.
void PrintTo (const EncodingCase& c, std::ostream* os)
{
    *os << c.name;
}

// Taking a by value gives a copy to extend, so expected byte strings can be chained from literals
// and texts.
std::vector<std::uint8_t> operator+ (std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::uint8_t> textBytes (const juce::String& text)
{
    // The UTF-8 byte count excludes the terminator, which is added separately below.
    std::vector<std::uint8_t> bytes (text.toRawUTF8(), text.toRawUTF8() + text.getNumBytesAsUTF8());
    bytes.push_back (0);
    return bytes;
}

std::vector<EncodingCase> encodingCases()
{
    // The factories capture these by value, since they run after this function has returned.
    const auto reverb = makeDescription ("Reverb");
    const auto delay = makeDescription ("Delay");

    return {
        { "EventReportDefaults", [] { return std::make_unique<EventReportMessage>(); }, { 2, 7, 255 } },
        { "EventReportLoadStarted", [] { return std::make_unique<EventReportMessage> (EventReportMessage::loadStarted, 1); }, { 2, 0, 1 } },
        { "OperationWithoutDescriptionOrState",
          [] {
              auto m = std::make_unique<ProcessorOperationMessage>();
              m->operation = ProcessorOperationMessage::unload;
              m->slot = 1;
              return m;
          },
          { 10, 2, 1, 0, 0 } },
        { "OperationWithStateOnly",
          [] {
              auto m = std::make_unique<ProcessorOperationMessage>();
              m->operation = 1;
              m->slot = 3;
              // With no description its marker is a lone 0, followed by state marker 2 and the
              // text.
              m->state = "abc";
              return m;
          },
          { 10, 1, 3, 0, 2, 'a', 'b', 'c', 0 } },
        { "OperationWithDescriptionAndState",
          [reverb] {
              auto m = std::make_unique<ProcessorOperationMessage>();
              m->operation = 1;
              m->description = reverb;
              m->state = "";
              return m;
          },
          std::vector<std::uint8_t> { 10, 1, 0, 1 } + textBytes (xmlText (reverb)) + std::vector<std::uint8_t> { 2, 0 } },
        { "OperationResultAllSlotsEmpty", [] { return std::make_unique<ProcessorOperationResultMessage>(); }, { 11, 0, 0, 0, 0, 0 } },
        { "OperationResultTwoSlots",
          [reverb, delay] {
              auto m = std::make_unique<ProcessorOperationResultMessage>();
              // Slots 1 and 3 of the default 4 are filled, so the count is 2 and each description
              // is preceded by its own index, 1 and then 3.
              m->slots[1] = reverb;
              m->slots[3] = delay;
              return m;
          },
          std::vector<std::uint8_t> { 11, 0, 2, 0, 0, 0, 1, 0, 0, 0 } + textBytes (xmlText (reverb))
              + std::vector<std::uint8_t> { 3, 0, 0, 0 } + textBytes (xmlText (delay)) },
        { "OperationResultFailedWritesOnlyError",
          [reverb] {
              auto m = std::make_unique<ProcessorOperationResultMessage>();
              m->failed = 1;
              m->error = "bad";
              // A filled slot alongside failed = 1 shows that the description is left out of both
              // the bytes and the size.
              m->slots[0] = reverb;
              return m;
          },
          { 11, 1, 'b', 'a', 'd', 0 } },
        { "StateGetWithoutState", [] { return std::make_unique<ProcessorStateOperationMessage>(); }, { 15, 0, 0, 0 } },
        { "StateSetWithState",
          [] {
              auto m = std::make_unique<ProcessorStateOperationMessage>();
              m->operation = ProcessorStateOperationMessage::setState;
              m->slot = 1;
              m->state = "Zm8=";
              return m;
          },
          { 15, 1, 1, 1, 'Z', 'm', '8', '=', 0 } },
        { "StateResultEmptySlotError",
          [] {
              auto m = std::make_unique<ProcessorStateOperationResultMessage>();
              m->slot = 2;
              m->status = ProcessorStateOperationResultMessage::failure;
              // The state is absent, so the error text is followed by its 0 flag.
              m->error = "Empty slot";
              return m;
          },
          std::vector<std::uint8_t> { 16, 2, 1 } + textBytes ("Empty slot") + std::vector<std::uint8_t> { 0 } },
        { "StateResultSuccessSkipsError",
          [] {
              auto m = std::make_unique<ProcessorStateOperationResultMessage>();
              // status keeps its success default, so this text must appear neither in the bytes
              // nor in getSize().
              m->error = "ignored";
              m->state = "xy";
              return m;
          },
          { 16, 0, 0, 1, 'x', 'y', 0 } },
        { "ScanDefaults", [] { return std::make_unique<PluginScanMessage>(); }, { 20, 2, 0, 0, 0, 0, 0 } },
        { "ScanStartWithPaths",
          [] {
              auto m = std::make_unique<PluginScanMessage>();
              m->action = PluginScanMessage::startScan;
              // The second path holds an accented letter that takes two bytes in UTF-8, so a size
              // counted in characters would come out one short.
              m->paths = { "/a", juce::String::fromUTF8 ("/\xc3\xa9") };
              return m;
          },
          { 20, 0, 0, 2, 0, 0, 0, '/', 'a', 0, '/', 0xc3, 0xa9, 0 } },
        { "ScanResultOnePlugin",
          [delay] {
              auto m = std::make_unique<PluginScanResultMessage>();
              m->format = PluginScanMessage::formatAudioUnit;
              m->plugins = { delay };
              return m;
          },
          std::vector<std::uint8_t> { 21, 2, 1, 0, 0, 0 } + textBytes (xmlText (delay)) },
        { "ScanProgress",
          [] {
              auto m = std::make_unique<PluginScanProgressMessage>();
              // 0.5f is 0x3f000000, which is 0, 0, 0, 0x3f in little-endian order.
              m->progress = 0.5f;
              m->found = "3";
              m->scanning = "x.vst3";
              return m;
          },
          std::vector<std::uint8_t> { 22, 0, 0, 0, 0x3f, '3', 0 } + textBytes ("x.vst3") },
        { "AudioBlockOneChannelTwoSamples",
          [] {
              auto m = std::make_unique<ProcessAudioBufferMessage>();
              // A negative slot checks the signed encoding: -2 is 0xfffffffe, written low byte
              // first.
              m->slot = -2;
              m->buffer.setSize (1, 2);
              // 1.0f is 0x3f800000 and -2.0f is 0xc0000000. With 13 bytes before them the samples
              // end at byte 21, and the 4 spare bytes bring getSize() to 25.
              m->buffer.setSample (0, 0, 1.0f);
              m->buffer.setSample (0, 1, -2.0f);
              return m;
          },
          { 30, 0xfe, 0xff, 0xff, 0xff, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0x80, 0x3f, 0, 0, 0, 0xc0 },
          ProcessAudioBufferMessage::spareBytes },
        { "AudioResultChannelByChannel",
          [] {
              auto m = std::make_unique<ProcessAudioBufferResultMessage>();
              // The text "e" sits between the failed flag and the slot, moving the slot to offset
              // 4. The written part is 24 bytes, and getSize() adds 11 for a total of 35.
              m->error = "e";
              m->slot = 1;
              m->buffer.setSize (2, 1);
              m->buffer.setSample (0, 0, 1.0f);
              m->buffer.setSample (1, 0, 2.0f);
              return m;
          },
          { 31, 0, 'e', 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x80, 0x3f, 0, 0, 0, 0x40 },
          ProcessAudioBufferResultMessage::spareBytes },
    };
}

class EncodingTest : public testing::TestWithParam<EncodingCase> {};

TEST_P (EncodingTest, WritesExactBytesAndSize)
{
    const auto& c = GetParam();
    const auto message = c.make();

    // Has to be fatal: the slices below use these lengths as iterator offsets.
    ASSERT_EQ (message->getSize(), c.written.size() + c.spare);
    const auto bytes = serializeToBytes (*message);

    EXPECT_EQ (std::vector<std::uint8_t> (bytes.begin(), bytes.begin() + (std::ptrdiff_t) c.written.size()), c.written);
    // The spare tail must still hold the sentinel, which proves that serialize() counts those
    // bytes without writing them.
    EXPECT_EQ (std::vector<std::uint8_t> (bytes.begin() + (std::ptrdiff_t) c.written.size(), bytes.end()),
               std::vector<std::uint8_t> (c.spare, sentinel));
}

TEST_P (EncodingTest, SmallerBufferThrowsAndWritesNothing)
{
    const auto message = GetParam().make();
    // One byte short is the tightest size that must be refused. The shortest message in the table
    // has 3 bytes, so the subtraction cannot wrap.
    std::vector<std::uint8_t> bytes (message->getSize() - 1, sentinel);

    try
    {
        message->serialize (bytes.data(), bytes.size());
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ (e.what(), "Buffer too small");
    }
    // Even the type byte must not have been written before the exception.
    EXPECT_EQ (bytes, std::vector<std::uint8_t> (bytes.size(), sentinel));
}

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P (AllClasses, EncodingTest, testing::ValuesIn (encodingCases()),
                          [] (const auto& info) { return info.param.name; });

TEST (AudioEncodingTest, TwoChannelsOf512SamplesSizeIncludesSpareBytes)
{
    ProcessAudioBufferMessage message;
    message.slot = 1;
    message.buffer.setSize (2, 512);
    // Channel 0 holds 0 to 511 and channel 1 holds 1000 to 1511, so a sample's value tells which
    // channel it came from.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            message.buffer.setSample (ch, i, (float) (ch * 1000 + i));

    // 1 type + 4 slot + 8 counts + 2 * 512 * 4 samples + 4 spare = 4113.
    ASSERT_EQ (message.getSize(), 4113u);
    std::vector<std::uint8_t> bytes (5000, sentinel);
    message.serialize (bytes.data(), bytes.size());

    // Searches backwards for the last byte that differs from the sentinel; base() points one past
    // it, so the distance is the number of bytes up to there. This works because the last sample
    // does not end in the sentinel value.
    const auto written = (std::size_t) std::distance (bytes.begin(), std::find_if (bytes.rbegin(), bytes.rend(), [] (auto b) { return b != sentinel; }).base());
    EXPECT_EQ (written, 4109u);

    // Channel 0 entirely, then channel 1.
    float sample;
    // Samples start at offset 13, after type, slot and both counts. That offset is not aligned for
    // float, hence memcpy.
    std::memcpy (&sample, bytes.data() + 13 + 511 * 4, 4);
    EXPECT_EQ (sample, 511.0f);
    std::memcpy (&sample, bytes.data() + 13 + 512 * 4, 4);
    EXPECT_EQ (sample, 1000.0f);

    // Passes the written bytes without the spare ones, which parsing does not need.
    auto parsed = parseMessage (bytes.data(), 4109);
    // A reference cast throws std::bad_cast if the parser chose another class, so the checks below
    // cannot run on the wrong type.
    auto& received = dynamic_cast<ProcessAudioBufferMessage&> (*parsed);
    EXPECT_EQ (received.slot, 1);
    ASSERT_EQ (received.buffer.getNumChannels(), 2);
    ASSERT_EQ (received.buffer.getNumSamples(), 512);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (0, std::memcmp (received.buffer.getReadPointer (ch), message.buffer.getReadPointer (ch), 512 * sizeof (float)));
}

// A block serialized from samples in memory is byte for byte the message of the same block in a
// buffer, from either layout, across the runs it is gathered in; a short buffer is refused.
TEST (AudioEncodingTest, BlockFromSamplesInMemoryIsTheSameMessage)
{
    // The shapes cover a large block, an odd length with three channels, a single sample, and no
    // samples at all, where the size is just 5 + 8 + 4 = 17.
    for (const auto& [channels, frames] : { std::pair { 2, 4096 }, std::pair { 3, 257 }, std::pair { 1, 1 }, std::pair { 2, 0 } })
    {
        SCOPED_TRACE (std::to_string (channels) + " x " + std::to_string (frames));
        ProcessAudioBufferMessage message;
        message.slot = 7;
        message.buffer.setSize (channels, frames);
        std::vector<float> interleaved ((std::size_t) (channels * frames));
        std::vector<float> planar (interleaved.size());
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < frames; ++i)
            {
                // Quarter steps of these magnitudes are exact in float, and the offset of 100000
                // keeps the channels' values apart, so a swapped channel or frame changes the
                // bytes.
                const float value = (float) (ch * 100000 + i) * 0.25f;
                message.buffer.setSample (ch, i, value);
                // Frame 1 of channel 0 in a stereo block lands at index 2 here, but at index 1 in
                // the planar copy.
                interleaved[(std::size_t) (i * channels + ch)] = value;
                planar[(std::size_t) (ch * frames + i)] = value;
            }

        const auto size = message.getSize();
        ASSERT_EQ (ProcessAudioBufferMessage::sizeFor (channels, frames), size);
        std::vector<std::uint8_t> expected (size, sentinel);
        message.serialize (expected.data(), size);
        for (const bool isInterleaved : { true, false })
        {
            std::vector<std::uint8_t> bytes (size, sentinel);
            ProcessAudioBufferMessage::serializeSamples (bytes.data(), size, 7, isInterleaved ? interleaved.data() : planar.data(),
                                                         channels, frames, isInterleaved);
            // Comparing whole buffers also covers the spare tail, which both routes must leave at
            // the sentinel.
            EXPECT_EQ (bytes, expected) << (isInterleaved ? "interleaved" : "planar");
        }
        std::vector<std::uint8_t> shorter (size - 1, sentinel);
        EXPECT_THROW (ProcessAudioBufferMessage::serializeSamples (shorter.data(), shorter.size(), 7, planar.data(), channels, frames, false),
                      std::runtime_error);
        // The refused buffer must be unchanged, as with serialize().
        EXPECT_EQ (shorter, std::vector<std::uint8_t> (size - 1, sentinel));
    }
}

// The description travels as text, so its line endings, attribute order and line wrapping are all
// part of the bytes compared here.
TEST (DescriptionTextTest, IsJuceDefaultXmlWithCrLfAndWrappedAttributes)
{
    auto description = makeDescription ("Reverb");
    // Fixed times keep the text reproducible; they appear in hexadecimal, as "10" and "20".
    description.lastFileModTime = juce::Time (0x10);
    description.lastInfoUpdateTime = juce::Time (0x20);

    ProcessorOperationMessage message;
    message.description = description;
    const auto bytes = serializeToBytes (message);

    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "\r\n"
        "<PLUGIN name=\"Reverb\" format=\"VST3\" category=\"Fx\" manufacturer=\"Acme\"\r\n"
        "        version=\"1.0.0\" file=\"/usr/lib/vst3/Reverb.vst3\" uniqueId=\"1234abcd\"\r\n"
        "        isInstrument=\"0\" fileTime=\"10\" infoUpdateTime=\"20\" numInputs=\"2\"\r\n"
        "        numOutputs=\"2\" isShell=\"0\" hasARAExtension=\"0\" uid=\"0\"/>\r\n";

    // Three header bytes and the description marker come first, then the text, its terminator and
    // the 0 marker of the absent state.
    ASSERT_EQ (bytes.size(), 3 + 1 + expected.size() + 1 + 1);
    EXPECT_EQ (std::string (bytes.begin() + 4, bytes.begin() + 4 + (std::ptrdiff_t) expected.size()), expected);
    EXPECT_EQ (bytes[4 + expected.size()], 0);
}

} // namespace
} // namespace Brisant4::test
