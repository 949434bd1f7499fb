#pragma once

#include <sys/ioctl.h>

#include <sound/asequencer.h>
#include <sound/asound.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace Larkspur
{
struct ParsedSeqEvent;

/** One sequencer event as the kernel holds it: the fixed 28-byte record and,
    for a variable-length event (SysEx), its data. Knows the two layouts a
    client sees: what write() takes and what read() gives. */
struct SeqEvent
{
    /** The size of one event record, which is also the kernel's pool cell. */
    static constexpr size_t recordSize = sizeof (snd_seq_event);

    /** Flag bits the kernel keeps in the top of data.ext.len for itself
        (user or kernel pointer, chained cells); not in the public header. */
    static constexpr uint32_t kernelLengthFlags = 0xc0000000u;

    snd_seq_event record{};
    std::vector<uint8_t> data;

    bool isVariable() const noexcept;

    /** Pool cells the event takes in a client's input FIFO: one for the
        record, and as many again as its data fills. */
    int cells() const noexcept;

    /** Cells the data alone takes; the kernel refuses an event whose data
        needs as many cells as the whole pool has. */
    int dataCells() const noexcept;

    /** Bytes read() gives for this event: the record, then the data padded
        to whole records. */
    size_t readSize() const noexcept;

    /** Writes the read() layout at dest, which has readSize() bytes. */
    void writeReadLayout (uint8_t* dest) const;

    /** Reads one event in write() layout (record, then unpadded data). */
    static ParsedSeqEvent parseWritten (const uint8_t* buffer, size_t size);

    /** A variable-length SysEx event carrying these bytes. */
    static SeqEvent sysex (const uint8_t* bytes, size_t size);
};

/** What write() found at the start of a buffer: the event and how many bytes
    it took, or the errno the kernel answers. */
struct ParsedSeqEvent
{
    std::optional<SeqEvent> event;
    size_t bytes = 0;
    int error = 0;
};
} // namespace Larkspur
