/*
 * Converts sequencer events between the form held in memory and the two byte layouts of a client's
 * read() and write(). Both begin with the 28-byte record; written data follows unpadded, while
 * read data is padded with zeros to whole records. The length flags in the record decide whether
 * data counts at all, and sizes come from the data vector.
 */
#include "tests/alsaseq/SeqEvent.h"

#include <cerrno>
#include <cstring>

namespace Larkspur
{
namespace
{
/** Types 130 to 139 are the variable-length ones. */
constexpr int firstAfterVariableTypes = 140;

// Rounds up to a multiple of 28: 0 stays 0, 28 stays 28, and 29 gives (29 + 27) / 28 * 28 = 56.
size_t roundUpToRecords (size_t size) { return (size + SeqEvent::recordSize - 1) / SeqEvent::recordSize * SeqEvent::recordSize; }
} // namespace

bool SeqEvent::isVariable() const noexcept
{
    return (record.flags & SNDRV_SEQ_EVENT_LENGTH_MASK) == SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
}

int SeqEvent::dataCells() const noexcept
{
    return isVariable() ? static_cast<int> (roundUpToRecords (data.size()) / recordSize) : 0;
}

int SeqEvent::cells() const noexcept { return 1 + dataCells(); }

size_t SeqEvent::readSize() const noexcept { return recordSize + (isVariable() ? roundUpToRecords (data.size()) : 0); }

// Works on a copy, so the held event is unchanged and can be delivered to several readers.
void SeqEvent::writeReadLayout (uint8_t* dest) const
{
    auto out = record;

    // The reader learns the length; the pointer means nothing in its memory.
    if (isVariable())
    {
        out.data.ext.len = static_cast<unsigned int> (data.size());
        out.data.ext.ptr = nullptr;
    }

    std::memcpy (dest, &out, recordSize);

    if (! isVariable())
        return;

    // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
    if (! data.empty())
        std::memcpy (dest + recordSize, data.data(), data.size());
    // Three data bytes leave 56 - 28 - 3 = 25 bytes to clear, so no old buffer contents reach the
    // reader.
    std::memset (dest + recordSize + data.size(), 0, readSize() - recordSize - data.size());
}

// On failure, event stays empty, but bytes may already be 28, so look at error first.
ParsedSeqEvent SeqEvent::parseWritten (const uint8_t* buffer, size_t size)
{
    ParsedSeqEvent parsed;

    if (size < recordSize)
    {
        parsed.error = EINVAL;
        return parsed;
    }

    SeqEvent event;
    std::memcpy (&event.record, buffer, recordSize);
    parsed.bytes = recordSize;

    // The length kind must suit the type: only the SysEx-like types carry data.
    const bool variableType = event.record.type >= SNDRV_SEQ_EVENT_SYSEX && event.record.type < firstAfterVariableTypes;
    const auto lengthKind = event.record.flags & SNDRV_SEQ_EVENT_LENGTH_MASK;

    if ((lengthKind == SNDRV_SEQ_EVENT_LENGTH_FIXED && variableType) ||
        (lengthKind == SNDRV_SEQ_EVENT_LENGTH_VARIABLE && ! variableType) ||
        lengthKind == SNDRV_SEQ_EVENT_LENGTH_VARUSR) // data left in the writer's memory: not modelled
    {
        parsed.error = EINVAL;
        return parsed;
    }

    if (event.isVariable())
    {
        // Drops the two top bits, so 0x4000000a means 10 bytes. The subtraction below cannot wrap,
        // as size is at least one record here.
        const size_t length = event.record.data.ext.len & ~kernelLengthFlags;

        // The data must follow in the same write().
        if (length > size - recordSize)
        {
            parsed.error = EINVAL;
            return parsed;
        }

        event.data.assign (buffer + recordSize, buffer + recordSize + length);
        event.record.data.ext.len = static_cast<unsigned int> (length);
        event.record.data.ext.ptr = nullptr;
        // Ten data bytes give 38, where the next event in the buffer begins.
        parsed.bytes += length;
    }

    parsed.event = std::move (event);
    return parsed;
}

SeqEvent SeqEvent::sysex (const uint8_t* bytes, size_t size)
{
    SeqEvent event;
    event.record.type = SNDRV_SEQ_EVENT_SYSEX;
    event.record.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
    event.data.assign (bytes, bytes + size);
    event.record.data.ext.len = static_cast<unsigned int> (size);
    return event;
}
} // namespace Larkspur
