// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/tests/MessageTestUtils.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace Brisant4::test
{
namespace
{

// Feeds hand-built byte sequences to parseMessage and checks what comes out, with the emphasis on
// short, malformed and hostile-sized input. The byte helpers assemble a message field by field,
// parseAs turns it into a typed copy, and parseError captures the text of a refusal. Two outcomes
// are kept apart: empty data or an unknown type byte throws, while damage after a known type byte
// still gives a message, with zero, empty or absent fields. Many cases put a valid field behind
// the damaged one, which shows that the reader is still aligned.
std::string parseError (const void* data, std::size_t size)
{
    try
    {
        parseMessage (data, size);
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    // Differs from the error texts the tests expect, so a missing throw shows up as a plain
    // mismatch. Only std::runtime_error is turned into text; another exception type leaves the
    // helper and fails the test.
    return "no exception";
}

// Little-endian, least significant byte first: 1000 is 0x3e8 and gives e8 03 00 00, and -1 gives
// four ff bytes. The value goes through an unsigned type so that negative numbers shift in a
// well-defined way.
std::vector<std::uint8_t> intBytes (std::int32_t value)
{
    const auto u = static_cast<std::uint32_t> (value);
    return { (std::uint8_t) u, (std::uint8_t) (u >> 8), (std::uint8_t) (u >> 16), (std::uint8_t) (u >> 24) };
}

// Joins the parts in the order given, with no padding or length between them. A braced part such
// as { 30 } is one byte of value 30, whereas std::vector<std::uint8_t> (8, 0x11) is eight bytes.
std::vector<std::uint8_t> concat (std::initializer_list<std::vector<std::uint8_t>> parts)
{
    std::vector<std::uint8_t> all;
    for (const auto& part : parts)
        all.insert (all.end(), part.begin(), part.end());
    return all;
}

// Wire form of a string: its UTF-8 bytes and one zero, so "ab" becomes 'a', 'b', 0.
// getNumBytesAsUTF8 leaves the terminator out, which is why it is appended by hand.
std::vector<std::uint8_t> textBytes (const juce::String& text)
{
    std::vector<std::uint8_t> bytes (text.toRawUTF8(), text.toRawUTF8() + text.getNumBytesAsUTF8());
    bytes.push_back (0);
    return bytes;
}

// Parses and returns the message by value as the class the test expects. A wrong class throws
// std::logic_error, which ends the test with a message instead of dereferencing a null pointer.
template <typename Message>
Message parseAs (const std::vector<std::uint8_t>& bytes)
{
    auto parsed = parseMessage (bytes.data(), bytes.size());
    auto* message = dynamic_cast<Message*> (parsed.get());
    if (message == nullptr)
        throw std::logic_error ("parsed as the wrong class");
    // Must be a copy, because parsed owns the object and destroys it when this function returns.
    return *message;
}

// Counts the slots that hold a description. The size of the list alone says nothing about that,
// since empty slots are entries too.
std::size_t presentSlots (const ProcessorOperationResultMessage& message)
{
    return (std::size_t) std::count_if (message.slots.begin(), message.slots.end(), [] (const auto& entry) { return entry.has_value(); });
}

// Collects log lines for as long as it lives. The constructor makes it JUCE's current logger,
// which is global, so it has to be created before the parsing it should observe, and only the
// latest one created receives lines. The destructor unregisters it so that JUCE is not left with a
// dangling pointer.
class CapturingLogger : public juce::Logger
{
public:
    CapturingLogger() { juce::Logger::setCurrentLogger (this); }
    ~CapturingLogger() override { juce::Logger::setCurrentLogger (nullptr); }

    juce::StringArray lines;

private:
    void logMessage (const juce::String& message) override { lines.add (message); }
};

TEST (ParseErrorTest, EmptyAndUnknownInputs)
{
    // Values around the known type ids: both ends of the byte range and direct neighbours such as
    // 1 and 3 around 2, 12 after 11, and 29 and 32 around 30 and 31.
    const std::uint8_t bytes[] = { 0, 1, 3, 12, 29, 32, 255 };

    // A null pointer counts as empty whatever size comes with it, and so does a valid pointer with
    // size 0.
    EXPECT_EQ (parseError (nullptr, 0), "Empty data");
    EXPECT_EQ (parseError (nullptr, 5), "Empty data");
    EXPECT_EQ (parseError (bytes, 0), "Empty data");

    for (auto byte : bytes)
        EXPECT_EQ (parseError (&byte, 1), "Unknown message type") << int (byte);
}

TEST (ParseTest, EveryTypeIdBuildsItsClass)
{
    // Add a row here when a message type is added; a type missing from this table is not covered
    // by the loop below.
    const std::vector<std::pair<std::uint8_t, const std::type_info*>> expected {
        { 2, &typeid (EventReportMessage) },
        { 10, &typeid (ProcessorOperationMessage) },
        { 11, &typeid (ProcessorOperationResultMessage) },
        { 15, &typeid (ProcessorStateOperationMessage) },
        { 16, &typeid (ProcessorStateOperationResultMessage) },
        { 20, &typeid (PluginScanMessage) },
        { 21, &typeid (PluginScanResultMessage) },
        { 22, &typeid (PluginScanProgressMessage) },
        { 30, &typeid (ProcessAudioBufferMessage) },
        { 31, &typeid (ProcessAudioBufferResultMessage) },
    };

    for (const auto& [type, info] : expected)
    {
        const auto message = parseMessage (&type, 1);
        // typeid on the dereferenced pointer gives the dynamic type, so the match is exact. The
        // dynamic_cast in parseAs would also accept a derived class.
        EXPECT_EQ (typeid (*message), *info) << int (type);
        EXPECT_EQ (message->type, type);
    }
}

// Every field read past the end of the data replaces the constructor's default with 0 / empty.
TEST (ParseTest, TypeByteAloneReadsZeroFields)
{
    const auto event = parseAs<EventReportMessage> ({ 2 });
    EXPECT_EQ (event.event, 0);
    EXPECT_EQ (event.slot, 0);

    const auto scan = parseAs<PluginScanMessage> ({ 20 });
    EXPECT_EQ (scan.action, 0);
    EXPECT_TRUE (scan.paths.empty());

    const auto result = parseAs<ProcessorOperationResultMessage> ({ 11 });
    EXPECT_EQ (result.failed, 0);
    // The four slots are there even when the data holds no count, so a reader can index 0 to 3
    // without checking the size first.
    EXPECT_EQ (result.slots.size(), 4u);
    EXPECT_EQ (presentSlots (result), 0u);

    const auto audio = parseAs<ProcessAudioBufferResultMessage> ({ 31 });
    EXPECT_EQ (audio.buffer.getNumChannels(), 0);
    EXPECT_EQ (audio.buffer.getNumSamples(), 0);
}

TEST (ParseTest, TruncatedFieldsReadAsZeroOrEmpty)
{
    // progress has 3 of its 4 bytes; found runs to the end without its terminator.
    auto progress = parseAs<PluginScanProgressMessage> ({ 22, 0, 0, 0x80 });
    // The three bytes present are not assembled into a partial value: 00 00 80 padded with a zero
    // would be 0x00800000, a tiny but non-zero float.
    EXPECT_EQ (progress.progress, 0.0f);
    EXPECT_TRUE (progress.found.isEmpty());

    // With the fourth byte the pattern is 0x3f800000, which is 1.0f. The text then ends where the
    // data ends, and the string after it has no bytes left.
    progress = parseAs<PluginScanProgressMessage> ({ 22, 0, 0, 0x80, 0x3f, 'a', 'b' });
    EXPECT_EQ (progress.progress, 1.0f);
    EXPECT_EQ (progress.found, "ab");
    EXPECT_TRUE (progress.scanning.isEmpty());
}

TEST (ParseTest, StringIsCutAtFirstZeroByte)
{
    // Four zero bytes of progress come first, then three terminated strings for two string fields.
    // The third string is left over and does not disturb the parse.
    const auto progress = parseAs<PluginScanProgressMessage> ({ 22, 0, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0 });
    EXPECT_EQ (progress.found, "a");
    EXPECT_EQ (progress.scanning, "b");

    // A sent string with an embedded zero arrives cut there; the sender's size counts the cut text.
    PluginScanProgressMessage sent;
    sent.found = juce::String (juce::CharPointer_UTF8 ("x\0y"), juce::CharPointer_UTF8 ("x\0y" + 3));
    const auto bytes = serializeToBytes (sent);
    EXPECT_EQ (parseAs<PluginScanProgressMessage> (bytes).found, "x");
}

// Malformed UTF-8 must not cost a later field: the received string is re-encoded so that sending
// it again writes its terminator where its size says.
TEST (ParseTest, MalformedUtf8StringsStayTerminated)
{
    const std::vector<std::vector<std::uint8_t>> malformed {
        { '"', 0xc5, '2', 0xe0, 0xcf, 0x91, 0x88, 'l' }, // lead byte without continuation
        { 0xc0, 0x80, 'a' },                             // overlong zero
        { 0x80, 'b' },                                   // lone continuation byte
        { 'c', 0xf7, 0xbf, 0xbf, 0xbf },                 // beyond the Unicode range
        { 'd', 0xe4 },                                   // cut at the end of the string
    };

    for (const auto& text : malformed)
    {
        // The text under test lands in found, and the "x" behind its terminator lands in scanning.
        // In the last case 0xe4 announces two more bytes; a decoder that took them blindly would
        // swallow the terminator and the start of the next field.
        const auto bytes = concat ({ { 22, 0, 0, 0, 0 }, text, { 0, 'x', 0 } });
        const auto received = parseAs<PluginScanProgressMessage> (bytes);
        EXPECT_EQ (received.scanning, "x");

        // The first parse may change the text, so the comparison starts from the received copy.
        // From there on, sending and parsing must change nothing, neither the fields nor the
        // bytes.
        const auto resent = serializeToBytes (received);
        const auto again = parseAs<PluginScanProgressMessage> (resent);
        EXPECT_EQ (again.found, received.found);
        EXPECT_EQ (again.scanning, "x");
        EXPECT_EQ (serializeToBytes (again), resent);
    }
}

TEST (ParseTest, OperationMarkers)
{
    const auto description = makeDescription ("Gain");

    // Description marker 2 means no description; the next byte is the state marker.
    auto op = parseAs<ProcessorOperationMessage> ({ 10, 1, 2, 2, 2, 'x', 0 });
    EXPECT_FALSE (op.description.has_value());
    EXPECT_EQ (op.state, juce::String ("x"));

    // Marker 1 does not announce a state here although text follows; the case above needed 2. For
    // the description it is the other way round: 1 announces it, 2 does not.
    op = parseAs<ProcessorOperationMessage> ({ 10, 1, 2, 2, 1, 'x', 0 });
    EXPECT_FALSE (op.description.has_value());
    EXPECT_FALSE (op.state.has_value());

    op = parseAs<ProcessorOperationMessage> (concat ({ { 10, 1, 0, 1 }, textBytes (xmlText (description)), { 0 } }));
    ASSERT_TRUE (op.description.has_value());
    EXPECT_EQ (xmlText (*op.description), xmlText (description));

    // The state message takes any non-zero marker.
    const auto state = parseAs<ProcessorStateOperationMessage> ({ 15, 1, 0, 7, 's', 0 });
    EXPECT_EQ (state.state, juce::String ("s"));

    // The error is on the wire only for status exactly 1.
    auto stateResult = parseAs<ProcessorStateOperationResultMessage> ({ 16, 0, 2, 5, 'e', 0 });
    EXPECT_TRUE (stateResult.error.isEmpty());
    EXPECT_EQ (stateResult.state, juce::String ("e"));
    stateResult = parseAs<ProcessorStateOperationResultMessage> ({ 16, 0, 1, 'e', 0, 0 });
    EXPECT_EQ (stateResult.error, "e");
    EXPECT_FALSE (stateResult.state.has_value());
}

TEST (ParseTest, UnloadableDescriptionIsLoggedAndAbsent)
{
    CapturingLogger logger;

    for (const char* text : { "not xml", "<OTHER name=\"x\"/>", "" })
    {
        // The state behind the description proves that a refused text is still consumed up to its
        // terminator; otherwise the marker 2 and "s" would be read from the wrong place.
        const auto op = parseAs<ProcessorOperationMessage> (concat ({ { 10, 1, 0, 1 }, textBytes (text), { 2, 's', 0 } }));
        EXPECT_FALSE (op.description.has_value()) << text;
        EXPECT_EQ (op.state, juce::String ("s"));
    }
    // One line per refused text, three in all, so a failure is neither silent nor reported twice.
    EXPECT_EQ (logger.lines, juce::StringArray ({ "Failed to parse plugin description", "Failed to parse plugin description", "Failed to parse plugin description" }));
}

// A description is one childless element; anything else is refused before the XML parser sees it
// (it recurses per nesting level and loops forever on some malformed documents).
TEST (ParseTest, DescriptionOfAnotherShapeIsRefused)
{
    // 200000 unclosed elements of 8 characters each, 1.6 MB of text. A parser that recurses per
    // level could run out of stack here, which would kill the whole test program and not just fail
    // this case.
    std::string nested;
    for (int i = 0; i < 200000; ++i)
        nested += "<PLUGIN>";

    // After the nesting come a child element, a second root, a declaration that is not closed, an
    // entity that refers to itself, and a processing instruction cut off inside an open element.
    const std::string texts[] = {
        nested,
        "<PLUGIN name=\"a\"><PLUGIN name=\"b\"/></PLUGIN>",
        "<?xml version=\"1.0\"?><PLUGIN name=\"a\"/><PLUGIN name=\"b\"/>",
        "<?xml version=\"1.0\" <PLUGIN name=\"a\"/>",
        "<!DOCTYPE PLUGIN [<!ENTITY a \"&a;\">]><PLUGIN name=\"&a;\"/>",
        "<PLUGIN name=\"a\">text<?pi",
    };

    CapturingLogger logger;
    for (const auto& text : texts)
    {
        const auto op = parseAs<ProcessorOperationMessage> (concat ({ { 10, 1, 0, 1 }, textBytes (juce::String (text)) }));
        // Only the first 80 characters are printed, because the nested text would flood the output
        // on failure.
        EXPECT_FALSE (op.description.has_value()) << text.substr (0, 80);
    }

    // The declaration is optional and whitespace around the element is allowed.
    const auto op = parseAs<ProcessorOperationMessage> (concat ({ { 10, 1, 0, 1 }, textBytes ("\r\n <PLUGIN name=\"a&lt;b\"/>\r\n") }));
    ASSERT_TRUE (op.description.has_value());
    // Entities in attribute values are still decoded by the XML parser, so the shape check must
    // let an escaped "&lt;" through.
    EXPECT_EQ (op.description->name, "a<b");
}

TEST (ParseTest, OperationResultSkipsUnloadableSlot)
{
    const auto first = makeDescription ("First");
    const auto third = makeDescription ("Third");
    // After the failed byte 0 comes the count, then an index and a text per entry. The broken
    // middle entry is complete on the wire, so skipping it must leave the reader at the index of
    // the third.
    const auto bytes = concat ({ { 11, 0 }, intBytes (3),
                                 intBytes (0), textBytes (xmlText (first)),
                                 intBytes (1), textBytes ("<PLUGIN broken"),
                                 intBytes (2), textBytes (xmlText (third)) });

    const auto result = parseAs<ProcessorOperationResultMessage> (bytes);
    ASSERT_EQ (result.slots.size(), 4u);
    ASSERT_TRUE (result.slots[0].has_value());
    EXPECT_EQ (result.slots[0]->name, "First");
    EXPECT_FALSE (result.slots[1].has_value());
    ASSERT_TRUE (result.slots[2].has_value());
    EXPECT_EQ (result.slots[2]->name, "Third");
    EXPECT_FALSE (result.slots[3].has_value());
}

// Each case sends one entry, with its index as the only variable. Index 3 fits the default four
// slots; 4 grows the list to 4 * 2 = 8 and 63 to 126; 64 is the first one refused, which bounds
// how far a received index can make the list grow.
TEST (ParseTest, OperationResultSlotIndexBounds)
{
    const auto text = textBytes (xmlText (makeDescription ("P")));
    struct Case { std::int32_t index; std::size_t expectedSize; bool stored; };
    const Case cases[] = {
        { 3, 4, true },
        { 4, 8, true },   // grows to twice the index
        { 63, 126, true },
        { 64, 4, false }, // beyond any real host: ignored
        { 1'000'000'000, 4, false },
        { -1, 4, false },
        { std::numeric_limits<std::int32_t>::min(), 4, false },
    };

    for (const auto& c : cases)
    {
        const auto result = parseAs<ProcessorOperationResultMessage> (concat ({ { 11, 0 }, intBytes (1), intBytes (c.index), text }));
        EXPECT_EQ (result.slots.size(), c.expectedSize) << c.index;
        if (c.stored)
        {
            EXPECT_TRUE (result.slots[(std::size_t) c.index].has_value()) << c.index;
        }
        // Checked for refused indexes too: a size of 4 alone would not reveal an entry stored in
        // some other slot.
        EXPECT_EQ (presentSlots (result), c.stored ? 1u : 0u);
    }
}

TEST (ParseTest, OperationResultFailedFormReadsErrorOnly)
{
    // The bytes behind "oops" would read as a count of 1 if the parser went on. With a non-zero
    // failed byte it stops after the error and the slots keep their default size.
    const auto result = parseAs<ProcessorOperationResultMessage> ({ 11, 3, 'o', 'o', 'p', 's', 0, 1, 0, 0, 0 });
    EXPECT_EQ (result.failed, 3);
    EXPECT_EQ (result.error, "oops");
    EXPECT_EQ (result.slots.size(), 4u);
}

// Counts from the wire are checked against the bytes actually left before anything is allocated.
TEST (ParseTest, ImpossibleListCountsYieldEmptyLists)
{
    // The last count, 3, is small but still impossible: two bytes are left, and each string needs
    // at least its terminator. For the slots six bytes are left, too few for three entries of a
    // four-byte index and a text.
    const std::int32_t counts[] = { -1, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 3 };

    for (auto count : counts)
    {
        const auto scan = parseAs<PluginScanMessage> (concat ({ { 20, 0, 0 }, intBytes (count), { 'a', 0 } }));
        EXPECT_TRUE (scan.paths.empty()) << count;
        const auto result = parseAs<PluginScanResultMessage> (concat ({ { 21, 0 }, intBytes (count), { 'a', 0 } }));
        EXPECT_TRUE (result.plugins.empty()) << count;
        const auto slots = parseAs<ProcessorOperationResultMessage> (concat ({ { 11, 0 }, intBytes (count), intBytes (0), { 'a', 0 } }));
        EXPECT_EQ (slots.slots.size(), 4u) << count;
    }

    // A count the bytes can hold keeps the truncation rule: missing items read as empty.
    const auto scan = parseAs<PluginScanMessage> (concat ({ { 20, 0, 0 }, intBytes (2), { 'a', 0 } }));
    // Two items fit two bytes by that minimum, so the count is accepted. "a" and its terminator
    // use up both, and the second item reads as empty.
    EXPECT_EQ (scan.paths, (std::vector<juce::String> { "a", "" }));
}

TEST (ParseTest, ScanResultEntryThatDoesNotLoadIsDefault)
{
    const auto bytes = concat ({ { 21, 2 }, intBytes (2), textBytes ("garbage"), textBytes (xmlText (makeDescription ("Ok"))) });
    const auto result = parseAs<PluginScanResultMessage> (bytes);
    EXPECT_EQ (result.format, 2);
    ASSERT_EQ (result.plugins.size(), 2u);
    // The entry keeps its place as a default description, so the list length still matches the
    // count sent. This differs from operation results, where the slot stays empty.
    EXPECT_EQ (xmlText (result.plugins[0]), xmlText (juce::PluginDescription()));
    EXPECT_EQ (result.plugins[1].name, "Ok");
}

TEST (ParseTest, ImpossibleAudioBlockCountsYieldEmptyBlock)
{
    struct Case { std::int32_t channels, samples; };
    // The block data is always 8 bytes, room for two floats. 65536 * 65536 is 2^32, which wraps to
    // 0 in 32 bits and would look like a block that needs no data, so the size has to be computed
    // in a wider type.
    const Case cases[] = {
        { -1, 4 },
        { 1, -4 },
        { 1, 3 },              // needs 12 bytes, 8 left
        { 2'000'000'000, 0 },  // no samples, yet a huge channel list
        { 1025, 0 },
        { 65536, 65536 },      // product overflows 32 bits
        { std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max() },
    };

    for (const auto& c : cases)
    {
        const auto bytes = concat ({ { 30 }, intBytes (1), intBytes (c.channels), intBytes (c.samples), std::vector<std::uint8_t> (8, 0x11) });
        const auto message = parseAs<ProcessAudioBufferMessage> (bytes);
        // The slot precedes the counts and survives their refusal; only the block is emptied.
        EXPECT_EQ (message.slot, 1);
        EXPECT_EQ (message.buffer.getNumChannels(), 0) << c.channels << "x" << c.samples;
        EXPECT_EQ (message.buffer.getNumSamples(), 0) << c.channels << "x" << c.samples;
    }

    // The exact fit: 2 channels * 1 sample * 4 bytes = 8 bytes.
    const auto fits = parseAs<ProcessAudioBufferMessage> (concat ({ { 30 }, intBytes (1), intBytes (2), intBytes (1), std::vector<std::uint8_t> (8, 0) }));
    EXPECT_EQ (fits.buffer.getNumChannels(), 2);
    EXPECT_EQ (fits.buffer.getNumSamples(), 1);

    // Blocks without samples keep their counts, whatever bytes follow.
    const auto noSamples = parseAs<ProcessAudioBufferMessage> (concat ({ { 30 }, intBytes (1), intBytes (120), intBytes (0) }));
    EXPECT_EQ (noSamples.buffer.getNumChannels(), 120);
    const auto noChannels = parseAs<ProcessAudioBufferMessage> (concat ({ { 30 }, intBytes (1), intBytes (0), intBytes (4096) }));
    EXPECT_EQ (noChannels.buffer.getNumSamples(), 4096);
}

TEST (ParseTest, DeserializeOverwritesEveryField)
{
    // deserialize can run on an object that was used before, so nothing from the earlier content
    // may remain: not the larger list, not the description in slot 7, not the error text.
    ProcessorOperationResultMessage reused;
    reused.slots.resize (10);
    reused.slots[7] = makeDescription ("Old");
    reused.error = "old";
    // The six bytes are the type, the failed byte and a four-byte count of 0. The temporary vector
    // lives until the end of the full expression, so its data stays valid during the call.
    reused.deserialize (std::vector<std::uint8_t> { 11, 0, 0, 0, 0, 0 }.data(), 6);
    EXPECT_EQ (reused.slots.size(), 4u);
    EXPECT_EQ (presentSlots (reused), 0u);
    EXPECT_TRUE (reused.error.isEmpty());

    ProcessAudioBufferMessage audio;
    audio.buffer.setSize (3, 100);
    // Only the type byte is given, so both counts read as 0 and the old 3 x 100 block has to go.
    audio.deserialize (std::vector<std::uint8_t> { 30 }.data(), 1);
    EXPECT_EQ (audio.buffer.getNumChannels(), 0);
}

} // namespace
} // namespace Brisant4::test
