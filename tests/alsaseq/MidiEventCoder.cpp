/*
 * Turns MIDI bytes into sequencer events and back, with one table of status rows serving both
 * directions. encode() feeds each byte to encodeByte(), which collects a message in buffer, type,
 * read and remaining; once it is complete, fillFixed() moves its data into the event. That state
 * outlives the call, so a message may be split over several encode() calls. decode() is static and
 * uses none of it: it finds the row by event type and rebuilds the message.
 */
#include "tests/alsaseq/MidiEventCoder.h"

namespace Larkspur
{
namespace
{
constexpr uint8_t statusBit = 0x80;
constexpr uint8_t dataMask = 0x7f;
constexpr uint8_t channelMask = 0x0f;
constexpr uint8_t systemStatus = 0xf0;
constexpr uint8_t sysexEnd = 0xf7;
constexpr uint8_t firstRealTime = 0xf8;
constexpr int dataBits = 7;
constexpr int pitchBendCentre = 8192;

/** The kernel's status table: channel messages 0x80 to 0xe0 by their high
    nibble (rows 0 to 6), system messages 0xf0 to 0xff from row 8. */
constexpr int firstSystemRow = 8;
constexpr int sysexRow = firstSystemRow;
constexpr int noRow = -1;
constexpr int noDataBytes = -1;

// Which fields of the event record hold the data bytes, and in what order; fillFixed() and
// decode() must treat each value as mirror images.
enum class Layout
{
    none,
    note,         // channel, note, velocity
    oneControl,   // channel, value
    twoControl,   // channel, parameter, value
    pitchBend,    // channel, value - 8192
    oneValue,     // value
    songPosition, // 14-bit value
};

struct Row
{
    int eventType;
    // Data bytes after the status: 0 completes the event at once, while noDataBytes never lets
    // remaining reach 0, so such a status gives no event. The count for SysEx only has to stay
    // above 0, as its length is open.
    int dataBytes;
    Layout layout;
};

constexpr Row rows[] = {
    { SNDRV_SEQ_EVENT_NOTEOFF, 2, Layout::note },
    { SNDRV_SEQ_EVENT_NOTEON, 2, Layout::note },
    { SNDRV_SEQ_EVENT_KEYPRESS, 2, Layout::note },
    { SNDRV_SEQ_EVENT_CONTROLLER, 2, Layout::twoControl },
    { SNDRV_SEQ_EVENT_PGMCHANGE, 1, Layout::oneControl },
    { SNDRV_SEQ_EVENT_CHANPRESS, 1, Layout::oneControl },
    { SNDRV_SEQ_EVENT_PITCHBEND, 2, Layout::pitchBend },
    { SNDRV_SEQ_EVENT_NONE, noDataBytes, Layout::none }, // 0xf0 is not a channel status
    { SNDRV_SEQ_EVENT_SYSEX, 1, Layout::none },
    { SNDRV_SEQ_EVENT_QFRAME, 1, Layout::oneValue },
    { SNDRV_SEQ_EVENT_SONGPOS, 2, Layout::songPosition },
    { SNDRV_SEQ_EVENT_SONGSEL, 1, Layout::oneValue },
    { SNDRV_SEQ_EVENT_NONE, noDataBytes, Layout::none },
    { SNDRV_SEQ_EVENT_NONE, noDataBytes, Layout::none },
    { SNDRV_SEQ_EVENT_TUNE_REQUEST, 0, Layout::none },
    { SNDRV_SEQ_EVENT_NONE, noDataBytes, Layout::none }, // 0xf7
    { SNDRV_SEQ_EVENT_CLOCK, 0, Layout::none },
    { SNDRV_SEQ_EVENT_NONE, noDataBytes, Layout::none },
    { SNDRV_SEQ_EVENT_START, 0, Layout::none },
    { SNDRV_SEQ_EVENT_CONTINUE, 0, Layout::none },
    { SNDRV_SEQ_EVENT_STOP, 0, Layout::none },
    { SNDRV_SEQ_EVENT_NONE, noDataBytes, Layout::none },
    { SNDRV_SEQ_EVENT_SENSING, 0, Layout::none },
    { SNDRV_SEQ_EVENT_RESET, 0, Layout::none },
};

// Row 7 is never reached from a status byte; it keeps the system rows at 8.
static_assert (std::size (rows) == firstSystemRow + 16);

// 0x92 gives (0x92 >> 4) & 7 = row 1, note on; 0xf8 gives 8 + 8 = row 16, the clock. Pass status
// bytes only: a data byte would land on a channel row too.
int rowOf (uint8_t status)
{
    return (status & systemStatus) == systemStatus ? firstSystemRow + (status & channelMask) : (status >> 4) & 0x07;
}

int rowForEvent (int eventType)
{
    // NONE fills several rows, so it must not match the first of them.
    for (int row = 0; row < static_cast<int> (std::size (rows)); ++row)
        if (rows[row].eventType == eventType && eventType != SNDRV_SEQ_EVENT_NONE)
            return row;

    return noRow;
}

// The inverse of rowOf(): row 1 on channel 2 gives 0x80 | 0x10 | 0x02 = 0x92. System rows ignore
// the channel.
uint8_t statusForRow (int row, int channel)
{
    if (row >= firstSystemRow)
        return static_cast<uint8_t> (systemStatus + (row - firstSystemRow));

    return static_cast<uint8_t> (statusBit | (row << 4) | (channel & channelMask));
}

void setFixed (SeqEvent& event, int eventType)
{
    event.record.type = static_cast<snd_seq_event_type_t> (eventType);
    event.record.flags =
        static_cast<unsigned char> ((event.record.flags & ~SNDRV_SEQ_EVENT_LENGTH_MASK) | SNDRV_SEQ_EVENT_LENGTH_FIXED);
}
} // namespace

MidiEventCoder::MidiEventCoder() { reset(); }

void MidiEventCoder::reset()
{
    type = noRow;
    read = 0;
    remaining = 0;
}

std::vector<SeqEvent> MidiEventCoder::encode (const uint8_t* bytes, size_t size)
{
    std::vector<SeqEvent> events;

    for (size_t i = 0; i < size; ++i)
    {
        SeqEvent event;

        if (encodeByte (bytes[i], event))
            events.push_back (std::move (event));
    }

    return events;
}

bool MidiEventCoder::encodeByte (uint8_t byte, SeqEvent& event)
{
    if (byte >= firstRealTime)
    {
        // Real-time bytes pass through anything, a SysEx included.
        const auto& row = rows[rowOf (byte)];
        setFixed (event, row.eventType);
        return row.eventType != SNDRV_SEQ_EVENT_NONE;
    }

    // A new status drops whatever was half collected, a SysEx included. Only an F7 that ends a
    // running SysEx goes on to be stored as its last byte.
    if ((byte & statusBit) != 0 && (byte != sysexEnd || type != sysexRow))
    {
        buffer[0] = byte;
        type = rowOf (byte);
        read = 1;
        remaining = rows[type].dataBytes;
    }
    else if (type == noRow)
    {
        return false; // data with no status to belong to
    }
    else if (remaining > 0)
    {
        buffer[read++] = byte;

        // SysEx keeps remaining at 1, so its bytes are added until F7 or a full buffer.
        if (type != sysexRow)
            --remaining;
    }
    else
    {
        // Running status: the last status byte again.
        buffer[1] = byte;
        // After 90 3c 40, the bytes 3e 40 make a second note on: buffer[0] still holds 90 and one
        // byte remains after 3e. For a message with one data byte, remaining is 0 here and the
        // event is complete.
        remaining = rows[type].dataBytes - 1;
        read = 2;
    }

    if (remaining == 0)
    {
        setFixed (event, rows[type].eventType);
        fillFixed (event);

        // System messages have no running status; a channel status stays in type for the next data
        // byte.
        if (type >= firstSystemRow)
            type = noRow;

        return event.record.type != SNDRV_SEQ_EVENT_NONE;
    }

    // A SysEx of 300 bytes gives events of 256 and 44 bytes. One of exactly 256 has its F7 in the
    // last place of the buffer and takes the reset() path, so no further event follows.
    if (type == sysexRow && (byte == sysexEnd || read >= bufferSize))
    {
        event = SeqEvent::sysex (buffer.data(), read);

        if (byte == sysexEnd)
            reset();
        else
            read = 0; // the SysEx goes on in the next event

        return true;
    }

    return false;
}

void MidiEventCoder::fillFixed (SeqEvent& event) const
{
    auto& note = event.record.data.note;
    auto& control = event.record.data.control;
    const auto channel = static_cast<unsigned char> (buffer[0] & channelMask);

    switch (rows[type].layout)
    {
        case Layout::note:
            note.channel = channel;
            note.note = buffer[1];
            note.velocity = buffer[2];
            break;
        case Layout::oneControl:
            control.channel = channel;
            control.value = buffer[1];
            break;
        case Layout::twoControl:
            control.channel = channel;
            control.param = buffer[1];
            control.value = buffer[2];
            break;
        case Layout::pitchBend:
            control.channel = channel;
            // The low 7 bits come first: 00 40 gives (64 << 7) + 0 - 8192 = 0, the centre; 7f 7f
            // gives 8191.
            control.value = (buffer[2] << dataBits) + buffer[1] - pitchBendCentre;
            break;
        case Layout::oneValue:
            control.value = buffer[1];
            break;
        case Layout::songPosition:
            control.value = (buffer[2] << dataBits) + buffer[1];
            break;
        case Layout::none:
            break;
    }
}

std::vector<uint8_t> MidiEventCoder::decode (const SeqEvent& event)
{
    if (event.record.type == SNDRV_SEQ_EVENT_SYSEX)
        return event.isVariable() ? event.data : std::vector<uint8_t>{};

    const int row = rowForEvent (event.record.type);

    if (row == noRow || row == sysexRow)
        return {};

    // note.channel also serves the control layouts, since both record structs begin with the
    // channel byte.
    const auto& note = event.record.data.note;
    const auto& control = event.record.data.control;
    std::vector<uint8_t> bytes{ statusForRow (row, note.channel) };
    // Keeps the top bit clear, which would turn a data byte into a status byte: 200 becomes 72.
    const auto low7 = [] (int value) { return static_cast<uint8_t> (value & dataMask); };

    switch (rows[row].layout)
    {
        case Layout::note:
            bytes.push_back (low7 (note.note));
            bytes.push_back (low7 (note.velocity));
            break;
        case Layout::oneControl:
        case Layout::oneValue:
            bytes.push_back (low7 (control.value));
            break;
        case Layout::twoControl:
            bytes.push_back (low7 (static_cast<int> (control.param)));
            bytes.push_back (low7 (control.value));
            break;
        case Layout::pitchBend:
            bytes.push_back (low7 (control.value + pitchBendCentre));
            bytes.push_back (low7 ((control.value + pitchBendCentre) >> dataBits));
            break;
        case Layout::songPosition:
            bytes.push_back (low7 (control.value));
            bytes.push_back (low7 (control.value >> dataBits));
            break;
        case Layout::none:
            break;
    }

    return bytes;
}
} // namespace Larkspur
