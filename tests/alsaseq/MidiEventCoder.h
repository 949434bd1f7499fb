#pragma once

#include "tests/alsaseq/SeqEvent.h"

#include <array>
#include <cstdint>
#include <vector>

namespace Larkspur
{
/** The kernel's MIDI byte coder behind a hardware MIDI port (seq_midi_event.c,
    as the USB-MIDI driver uses it).

    encode() turns the bytes a device sends into sequencer events, one byte at
    a time with the kernel's state machine: a SysEx is cut into SYSEX events
    of at most 256 bytes (the first with F0, the last with F7), real-time
    bytes become events of their own even inside a SysEx, channel messages
    become note, controller and similar events, and running status is
    understood.

    decode() is the other way, for events written to the device: a SYSEX
    event gives its data bytes as they are, any other known event one whole
    message; events a MIDI port cannot send give nothing. */
class MidiEventCoder
{
public:
    /** MAX_MIDI_EVENT_BUF in the kernel. */
    static constexpr size_t bufferSize = 256;

    MidiEventCoder();

    std::vector<SeqEvent> encode (const uint8_t* bytes, size_t size);

    /** Forgets a message half read. */
    void reset();

    static std::vector<uint8_t> decode (const SeqEvent& event);

private:
    bool encodeByte (uint8_t byte, SeqEvent& event);
    void fillFixed (SeqEvent& event) const;

    std::array<uint8_t, bufferSize> buffer{};
    int type;
    size_t read = 0;
    int remaining = 0;
};
} // namespace Larkspur
