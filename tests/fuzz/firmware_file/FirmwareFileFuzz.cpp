// The downloaded firmware file's checks, given a list entry whose digest is
// the body's own SHA-256 (so the body is always "the published one"), and
// the accessors programming uses on an accepted file.
//
// Input: one option byte, then the body.
//   bit 0: recompute every page CRC and the file CRC in the body first, so
//          mutated headers and page words reach the checks behind the CRCs;
//   bits 1-2: the list's model: the header's own, 1, 16 or 0.
// The listed version is the header's version code (when it has a text).

#include "firmware/Crc32.h"
#include "firmware/FirmwareFile.h"
#include "tests/fuzz/FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{
using namespace Larkspur;
namespace Format = FirmwareFileFormat;

constexpr uint8_t repairChecksumsOption = 0x01;
constexpr int listModelShift = 1;
constexpr uint8_t listModelMask = 0x03;

uint16_t readU16 (const uint8_t* p) { return juce::ByteOrder::littleEndianShort (p); }
uint32_t readU32 (const uint8_t* p) { return juce::ByteOrder::littleEndianInt (p); }

void writeU32 (uint8_t* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t> (value >> (8 * i));
}

/** Page CRCs of every whole record, and the file CRC when the size fits the
    header's page count. */
void repairChecksums (juce::MemoryBlock& body)
{
    if (body.getSize() < Format::headerSize + Format::fileChecksumSize)
        return;

    auto* bytes = static_cast<uint8_t*> (body.getData());
    const auto records = (body.getSize() - Format::headerSize - Format::fileChecksumSize) / Format::pageRecordSize;

    for (size_t i = 0; i < records; ++i)
    {
        auto* record = bytes + Format::headerSize + i * Format::pageRecordSize;
        writeU32 (record + Format::pageChecksumOffset,
                  crc32OfLittleEndianWords (record + Format::pageDataOffset, Format::pageDataWords));
    }

    if (body.getSize() != Format::fileSizeFor (readU32 (bytes + Format::pageCountOffset)))
        return;

    auto crc = crc32OfLittleEndianWords (bytes, Format::headerSize / 4);

    for (size_t i = 0; i < records; ++i)
        crc = crc32OfLittleEndianWords (
            bytes + Format::headerSize + i * Format::pageRecordSize + Format::pageChecksumOffset, 1, crc);

    writeU32 (bytes + body.getSize() - Format::fileChecksumSize, crc);
}

int32_t listModelFor (uint8_t options, const juce::MemoryBlock& body)
{
    switch ((options >> listModelShift) & listModelMask)
    {
        case 0:
            if (body.getSize() < Format::headerSize)
                return Tempivox;

            return readU16 (static_cast<const uint8_t*> (body.getData()) + Format::modelOffset);
        case 1:
            return Tempivox;
        case 2:
            return QuilloII;
        default:
            return Invalid;
    }
}

void checkNothingHeld (const FirmwareFile& file)
{
    LARKSPUR_FUZZ_CHECK (! file.isLoaded());
    LARKSPUR_FUZZ_CHECK (file.getPageCount() == 0 && file.getPageNumbers().isEmpty());
    LARKSPUR_FUZZ_CHECK (file.getEmptyPages().isEmpty());
    LARKSPUR_FUZZ_CHECK (file.getVersionCode() == FirmwareVersion::invalidCode);
    LARKSPUR_FUZZ_CHECK (file.getModel() == Invalid);
    LARKSPUR_FUZZ_CHECK (file.getPageWord (0) == 0 && file.getPageChecksum (0) == 0);
    LARKSPUR_FUZZ_CHECK (file.getInitialisationVector() == FirmwareFile::InitialisationVector{});
}

void checkAccepted (const FirmwareFile& file, const juce::MemoryBlock& body, const FirmwareEntry& entry, int32_t listModel)
{
    const auto* bytes = static_cast<const uint8_t*> (body.getData());
    const int count = file.getPageCount();

    LARKSPUR_FUZZ_CHECK (file.isLoaded() && file.getData() == body);
    LARKSPUR_FUZZ_CHECK (count >= 0 && static_cast<uint32_t> (count) <= Format::maxPageCount);
    LARKSPUR_FUZZ_CHECK (body.getSize() == Format::fileSizeFor (static_cast<uint64_t> (count)));
    LARKSPUR_FUZZ_CHECK (std::memcmp (bytes, Format::magic, Format::magicSize) == 0);
    LARKSPUR_FUZZ_CHECK (readU16 (bytes + Format::formatVersionOffset) == Format::formatVersion);
    LARKSPUR_FUZZ_CHECK (file.getVersionCode() == entry.version.getCode());
    LARKSPUR_FUZZ_CHECK (file.getModel() == normaliseModel (listModel));
    LARKSPUR_FUZZ_CHECK (file.getPageNumbers().size() == count);

    const auto iv = file.getInitialisationVector();

    for (size_t i = 0; i < iv.size(); ++i)
        LARKSPUR_FUZZ_CHECK (iv[i] == readU32 (bytes + Format::ivOffset + 4 * i));

    for (int i = 0; i < count; ++i)
    {
        const auto page = file.getPageNumbers()[i];
        LARKSPUR_FUZZ_CHECK (page >= static_cast<int32_t> (Format::firstPage) && page <= static_cast<int32_t> (Format::lastPage));
        LARKSPUR_FUZZ_CHECK (file.getPageNumbers().indexOf (page) == i);
        LARKSPUR_FUZZ_CHECK (static_cast<int32_t> (file.getPageWord (i) & Format::pageNumberMask) == page);

        const auto words = file.getPageData (i);
        LARKSPUR_FUZZ_CHECK (crc32OfWords (words.data(), words.size()) == file.getPageChecksum (i));
    }

    // Outside the records: zeros, never a read beyond them.
    for (const int outside : { -1, count, count + 1 })
    {
        LARKSPUR_FUZZ_CHECK (file.getPageWord (outside) == 0 && file.getPageChecksum (outside) == 0);
        LARKSPUR_FUZZ_CHECK (file.getPageData (outside) == FirmwareFile::PageData{});
    }

    // The empty pages and the file's pages together fill 4 up to the span's
    // end exactly once; the span is the long one only after 4.0.
    FirmwareVersion lastShortSpan;
    lastShortSpan.fromCode (FirmwareFile::lastShortSpanVersionCode);
    const auto end = entry.version.isNewerThan (lastShortSpan) ? FirmwareFile::longSpanEnd : FirmwareFile::shortSpanEnd;
    const auto empty = file.getEmptyPages();

    for (int i = 1; i < empty.size(); ++i)
        LARKSPUR_FUZZ_CHECK (empty[i - 1] < empty[i]);

    for (auto page = static_cast<int32_t> (Format::firstPage); page < end; ++page)
        LARKSPUR_FUZZ_CHECK (empty.contains (page) != file.getPageNumbers().contains (page));

    for (const auto page : empty)
        LARKSPUR_FUZZ_CHECK (page >= static_cast<int32_t> (Format::firstPage) && page < end);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    const auto options = data[0];
    juce::MemoryBlock body (data + 1, size - 1);

    if ((options & repairChecksumsOption) != 0)
        repairChecksums (body);

    const auto listModel = listModelFor (options, body);

    FirmwareEntry entry;
    entry.sha256 = FirmwareFile::digestOf (body);

    if (body.getSize() >= Format::headerSize)
        entry.version.fromCode (readU16 (static_cast<const uint8_t*> (body.getData()) + Format::versionCodeOffset));

    FirmwareFile file;
    const auto result = file.load (body, entry, listModel);

    switch (result)
    {
        case FileFetchResult::ok:
            checkAccepted (file, body, entry, listModel);
            break;
        case FileFetchResult::downloadFailed:
            LARKSPUR_FUZZ_CHECK (body.isEmpty());
            checkNothingHeld (file);
            break;
        case FileFetchResult::newerFormat:
            LARKSPUR_FUZZ_CHECK (std::memcmp (body.getData(), Format::magic, Format::magicSize) == 0);
            LARKSPUR_FUZZ_CHECK (readU16 (static_cast<const uint8_t*> (body.getData()) + Format::formatVersionOffset) !=
                                 Format::formatVersion);
            checkNothingHeld (file);
            break;
        case FileFetchResult::invalidFile:
            LARKSPUR_FUZZ_CHECK (! body.isEmpty());
            checkNothingHeld (file);
            break;
        case FileFetchResult::notSigned:
            // Signatures are judged before a body is loaded, never by it.
            LARKSPUR_FUZZ_CHECK (false);
            break;
    }

    // A second load of the same body after a reset answers the same.
    file.reset();
    LARKSPUR_FUZZ_CHECK (file.load (body, entry, listModel) == result);
    return 0;
}
