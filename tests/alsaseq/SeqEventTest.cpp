/*
 * Checks the byte layouts of SeqEvent and the MIDI coder's conversions in both directions. The
 * event tests compare sizes, padding and errors with values worked out by hand for 28-byte
 * records. The coder tests feed raw MIDI bytes to encode() and compare the events, or the bytes
 * that decode() makes of them, with the input.
 */
#include "tests/alsaseq/SeqEvent.h"
#include "tests/alsaseq/MidiEventCoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

using namespace Larkspur;

namespace
{
// Makes a SysEx of exactly this size, counting up between its start and end bytes. The size must
// be at least 2 to hold both.
std::vector<uint8_t> sysexOf (size_t size)
{
    std::vector<uint8_t> bytes (size);
    std::iota (bytes.begin(), bytes.end(), 0);

    // Data bytes in MIDI stay below 0x80, so 128 becomes 0 and no byte in the middle looks like a
    // status.
    for (auto& b : bytes)
        b &= 0x7f;

    bytes.front() = 0xf0;
    bytes.back() = 0xf7;
    return bytes;
}
} // namespace

TEST (AlsaSeqEvent, ReadLayoutPadsDataToWholeRecords)
{
    struct Case
    {
        size_t dataBytes;
        size_t readBytes;
        int cells;
    };

    // Sizes on both sides of a record boundary: 29 bytes need two data cells, 28 + 56 = 84 bytes
    // and three cells in all; 256 bytes need ten, 280 bytes.
    const Case cases[] = { { 0, 28, 1 }, { 1, 56, 2 }, { 28, 56, 2 }, { 29, 84, 3 }, { 256, 28 + 280, 11 } };

    for (const auto& c : cases)
    {
        // The helper needs two bytes, so the cases of 0 and 1 take just the beginning of a longer
        // message.
        const auto bytes = sysexOf (std::max<size_t> (c.dataBytes, 2));
        auto event = SeqEvent::sysex (bytes.data(), c.dataBytes);
        EXPECT_EQ (event.readSize(), c.readBytes) << c.dataBytes;
        EXPECT_EQ (event.cells(), c.cells) << c.dataBytes;

        // Filled with a non-zero value, so padding that was never written would show.
        std::vector<uint8_t> out (event.readSize(), 0xAA);
        event.writeReadLayout (out.data());
        snd_seq_event record;
        std::memcpy (&record, out.data(), sizeof (record));
        EXPECT_EQ (record.data.ext.len, c.dataBytes);
        // The kernel's event is packed: read the pointer by value, since a
        // reference to it (as EXPECT_EQ takes) would be misaligned.
        const void* const pointer = record.data.ext.ptr;
        EXPECT_EQ (pointer, nullptr) << "no writer's pointer leaks to the reader";
        EXPECT_EQ (0, std::memcmp (out.data() + 28, bytes.data(), c.dataBytes));

        for (size_t i = 28 + c.dataBytes; i < out.size(); ++i)
            EXPECT_EQ (out[i], 0) << "padding at " << i;
    }

    // Flags of 0 mean fixed length, so only the record counts.
    SeqEvent fixed;
    fixed.record.type = SNDRV_SEQ_EVENT_CLOCK;
    EXPECT_EQ (fixed.readSize(), 28u);
    EXPECT_EQ (fixed.cells(), 1);
}

// One valid buffer is parsed first, then shortened or given another record, so each error has a
// single cause.
TEST (AlsaSeqEvent, WriteLayoutIsUnpaddedAndChecksTheLengthKind)
{
    const auto bytes = sysexOf (10);
    auto event = SeqEvent::sysex (bytes.data(), bytes.size());
    event.record.data.ext.len |= 0x40000000u; // a flag libasound may leave in the top bits

    std::vector<uint8_t> buffer (28 + bytes.size());
    std::memcpy (buffer.data(), &event.record, 28);
    std::memcpy (buffer.data() + 28, bytes.data(), bytes.size());

    const auto parsed = SeqEvent::parseWritten (buffer.data(), buffer.size());
    ASSERT_TRUE (parsed.event.has_value());
    EXPECT_EQ (parsed.bytes, buffer.size());
    EXPECT_EQ (parsed.event->data, bytes);

    // 37 bytes leave 9 after the record, one fewer than its length says.
    EXPECT_EQ (SeqEvent::parseWritten (buffer.data(), buffer.size() - 1).error, EINVAL) << "data cut short";
    EXPECT_EQ (SeqEvent::parseWritten (buffer.data(), 27).error, EINVAL);

    // Only the flags differ from the record that parsed, so the error comes from the length kind.
    auto wrongKind = event.record;
    wrongKind.flags = SNDRV_SEQ_EVENT_LENGTH_FIXED;
    std::memcpy (buffer.data(), &wrongKind, 28);
    EXPECT_EQ (SeqEvent::parseWritten (buffer.data(), buffer.size()).error, EINVAL) << "a SysEx must be variable";

    snd_seq_event note{};
    note.type = SNDRV_SEQ_EVENT_NOTEON;
    note.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
    std::memcpy (buffer.data(), &note, 28);
    EXPECT_EQ (SeqEvent::parseWritten (buffer.data(), buffer.size()).error, EINVAL) << "a note cannot be variable";
}

// Joining the pieces must give back the input, so splitting neither loses nor repeats a byte.
TEST (AlsaSeqCoder, SplitsSysExAt256BytesLikeTheKernel)
{
    struct Case
    {
        size_t size;
        std::vector<size_t> pieces;
    };

    // Exactly 256 or 512 bytes leave no empty last piece, and one byte more makes a piece of its
    // own.
    const Case cases[] = {
        { 8, { 8 } },         { 255, { 255 } },      { 256, { 256 } },          { 257, { 256, 1 } },
        { 310, { 256, 54 } }, { 512, { 256, 256 } }, { 600, { 256, 256, 88 } },
    };

    for (const auto& c : cases)
    {
        const auto bytes = sysexOf (c.size);
        // A new coder for each case, so no state carries over from the one before.
        MidiEventCoder coder;
        const auto events = coder.encode (bytes.data(), bytes.size());
        // Stops the test on a wrong count, since the loop below indexes pieces by event.
        ASSERT_EQ (events.size(), c.pieces.size()) << c.size;

        std::vector<uint8_t> joined;

        for (size_t i = 0; i < events.size(); ++i)
        {
            EXPECT_EQ (events[i].record.type, SNDRV_SEQ_EVENT_SYSEX);
            EXPECT_TRUE (events[i].isVariable());
            EXPECT_EQ (events[i].data.size(), c.pieces[i]) << c.size << " piece " << i;
            joined.insert (joined.end(), events[i].data.begin(), events[i].data.end());
        }

        EXPECT_EQ (joined, bytes) << c.size;
    }
}

TEST (AlsaSeqCoder, EncodesAndDecodesShortMessages)
{
    struct Case
    {
        std::vector<uint8_t> bytes;
        int type;
    };

    // Covers messages of one, two and three bytes, several channels, and pitch bend at its centre
    // (00 40) and its maximum (7f 7f).
    const Case cases[] = {
        { { 0x90, 0x3c, 0x40 }, SNDRV_SEQ_EVENT_NOTEON },
        { { 0x85, 0x3c, 0x00 }, SNDRV_SEQ_EVENT_NOTEOFF },
        { { 0xb2, 0x07, 0x64 }, SNDRV_SEQ_EVENT_CONTROLLER },
        { { 0xc1, 0x05 }, SNDRV_SEQ_EVENT_PGMCHANGE },
        { { 0xe0, 0x00, 0x40 }, SNDRV_SEQ_EVENT_PITCHBEND },
        { { 0xe3, 0x7f, 0x7f }, SNDRV_SEQ_EVENT_PITCHBEND },
        { { 0xf2, 0x10, 0x20 }, SNDRV_SEQ_EVENT_SONGPOS },
        { { 0xf8 }, SNDRV_SEQ_EVENT_CLOCK },
        { { 0xfe }, SNDRV_SEQ_EVENT_SENSING },
    };

    for (const auto& c : cases)
    {
        MidiEventCoder coder;
        const auto events = coder.encode (c.bytes.data(), c.bytes.size());
        ASSERT_EQ (events.size(), 1u);
        EXPECT_EQ (events[0].record.type, c.type);
        EXPECT_FALSE (events[0].isVariable());
        EXPECT_EQ (MidiEventCoder::decode (events[0]), c.bytes);
    }

    // Running status, and a clock tick inside a SysEx that leaves it whole.
    MidiEventCoder coder;
    // Ten bytes make four events: a note, a second note that reuses status 0x90, the clock, and
    // the SysEx.
    const std::vector<uint8_t> stream{ 0x90, 0x3c, 0x40, 0x3e, 0x40, 0xf0, 0x01, 0xf8, 0x02, 0xf7 };
    const auto events = coder.encode (stream.data(), stream.size());
    ASSERT_EQ (events.size(), 4u);
    EXPECT_EQ (events[1].record.type, SNDRV_SEQ_EVENT_NOTEON);
    EXPECT_EQ (events[1].record.data.note.note, 0x3e);
    // The clock comes out ahead of the SysEx it interrupted, which is complete only at 0xf7.
    EXPECT_EQ (events[2].record.type, SNDRV_SEQ_EVENT_CLOCK);
    EXPECT_EQ (events[3].data, (std::vector<uint8_t>{ 0xf0, 0x01, 0x02, 0xf7 }));

    SeqEvent queueControl;
    queueControl.record.type = SNDRV_SEQ_EVENT_ECHO;
    EXPECT_TRUE (MidiEventCoder::decode (queueControl).empty()) << "not a MIDI message";
}
