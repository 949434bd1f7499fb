/*
 * Checks a firmware image held in memory, then serves its header fields and page records from that
 * same block. Both load functions clear the old state, take over the body and run check(), which
 * fills pageCount and pageNumbers on its way. A failure resets everything again, so after loading
 * a non-empty block means a checked file. The accessors depend on this: they test isLoaded() and
 * the record index, then read at fixed offsets without looking at the block's size.
 */
#include "firmware/FirmwareFile.h"

#include "firmware/Crc32.h"

#include <juce_cryptography/juce_cryptography.h>

#include <cstring>

namespace Larkspur
{
namespace Format = FirmwareFileFormat;

namespace
{
uint16_t readU16 (const uint8_t* p) noexcept { return juce::ByteOrder::littleEndianShort (p); }

// The byte order is fixed whatever the host: stored bytes 01 02 03 04 read as 0x04030201.
uint32_t readU32 (const uint8_t* p) noexcept { return juce::ByteOrder::littleEndianInt (p); }
} // namespace

FileFetchResult FirmwareFile::load (juce::MemoryBlock body, const FirmwareEntry& expected, int32_t listModel)
{
    // Page numbers must go as well as the data: check() appends to them, and leftovers from an
    // earlier file would count as duplicates.
    reset();
    data = std::move (body);

    const auto result = check (&expected, listModel);

    if (result != FileFetchResult::ok)
        reset();

    return result;
}

FileFetchResult FirmwareFile::loadUnlisted (juce::MemoryBlock body, int32_t deviceModel)
{
    reset();
    data = std::move (body);

    const auto result = check (nullptr, deviceModel);

    if (result != FileFetchResult::ok)
        reset();

    return result;
}

FileFetchResult FirmwareFile::check (const FirmwareEntry* expected, int32_t listModel)
{
    if (data.isEmpty())
        return FileFetchResult::downloadFailed;

    // From here on every header field can be read; the records have to wait for the exact size
    // check.
    if (data.getSize() < Format::headerSize)
        return FileFetchResult::invalidFile;

    // Nothing in the file is read before it is known to be the published one.
    if (expected != nullptr && digestOf (data) != expected->sha256)
        return FileFetchResult::invalidFile;

    const auto* bytes = static_cast<const uint8_t*> (data.getData());

    // The byte at formatVersionOffset is the low byte of the version, 0 in 0x0100. A non-zero one
    // makes the file invalid, while 0x0200, stored as 00 02, goes on to the next test and is
    // reported as newerFormat.
    if (std::memcmp (bytes, Format::magic, Format::magicSize) != 0 || bytes[Format::formatVersionOffset] != 0)
        return FileFetchResult::invalidFile;

    if (readU16 (bytes + Format::formatVersionOffset) != Format::formatVersion)
        return FileFetchResult::newerFormat;

    const uint32_t headerPageCount = readU32 (bytes + Format::pageCountOffset);

    // Two pages need exactly 32 + 2 * 1032 + 4 = 2100 bytes. Once this holds, each record and the
    // closing CRC lie inside the block, which the unchecked reads below rely on.
    if (data.getSize() != Format::fileSizeFor (headerPageCount))
        return FileFetchResult::invalidFile;

    // Any header model but the two known ones counts as none.
    const auto fileModel = normaliseModel (readU16 (bytes + Format::modelOffset));

    const auto headerVersion = readU16 (bytes + Format::versionCodeOffset);

    // Without a list the header alone names the version that will be written
    // to the device, so it must be one the device can report back.
    FirmwareVersion unlistedVersion;
    const auto versionMatches = expected != nullptr ? headerVersion == expected->version.getCode()
                                                    : unlistedVersion.fromCode (headerVersion) && unlistedVersion.isValid();

    if (! versionMatches || fileModel != normaliseModel (listModel))
        return FileFetchResult::invalidFile;

    // The exact size bounds the count: one beyond int would take terabytes.
    pageCount = static_cast<int> (headerPageCount);

    for (int i = 0; i < pageCount; ++i)
    {
        const auto* record = recordBytes (i);
        // The mask drops the flag in bit 31, so 0x80000005 names page 5 and the value always fits
        // a signed int. getPageWord() still returns the word with its flag.
        const auto pageNumber = static_cast<int32_t> (readU32 (record + Format::pageWordOffset) & Format::pageNumberMask);
        const auto computed = crc32OfLittleEndianWords (record + Format::pageDataOffset, Format::pageDataWords);

        // Records may come in any order, but each page just once. There are 124 allowed numbers,
        // so a longer file fails at its 125th record at the latest.
        if (pageNumber < static_cast<int32_t> (Format::firstPage) || pageNumber > static_cast<int32_t> (Format::lastPage) ||
            pageNumbers.contains (pageNumber) || computed != readU32 (record + Format::pageChecksumOffset))
            return FileFetchResult::invalidFile;

        pageNumbers.add (pageNumber);
    }

    // The CRC is carried from call to call, each result being the start value of the next. Page
    // data counts only through the stored page CRCs, which the loop above has already compared
    // with the data.
    auto fileCrc = crc32OfLittleEndianWords (bytes, Format::headerSize / 4);

    for (int i = 0; i < pageCount; ++i)
        fileCrc = crc32OfLittleEndianWords (recordBytes (i) + Format::pageChecksumOffset, 1, fileCrc);

    if (fileCrc != readU32 (bytes + data.getSize() - Format::fileChecksumSize))
        return FileFetchResult::invalidFile;

    return FileFetchResult::ok;
}

void FirmwareFile::reset()
{
    data.reset();
    currentPage = 0;
    pageCount = 0;
    pageNumbers.clearQuick();
}

uint16_t FirmwareFile::getVersionCode() const noexcept
{
    return isLoaded() ? readU16 (static_cast<const uint8_t*> (data.getData()) + Format::versionCodeOffset)
                      : FirmwareVersion::invalidCode;
}

int32_t FirmwareFile::getModel() const noexcept
{
    return isLoaded() ? normaliseModel (readU16 (static_cast<const uint8_t*> (data.getData()) + Format::modelOffset))
                      : static_cast<int32_t> (Invalid);
}

FirmwareFile::InitialisationVector FirmwareFile::getInitialisationVector() const noexcept
{
    InitialisationVector iv{};

    if (isLoaded())
    {
        const auto* bytes = static_cast<const uint8_t*> (data.getData()) + Format::ivOffset;

        for (size_t i = 0; i < iv.size(); ++i)
            iv[i] = readU32 (bytes + 4 * i);
    }

    return iv;
}

// Does no range check of its own, so the index must be below pageCount; record 1 starts at 32 +
// 1032 = 1064.
const uint8_t* FirmwareFile::recordBytes (int recordIndex) const noexcept
{
    return static_cast<const uint8_t*> (data.getData()) + Format::headerSize +
           Format::pageRecordSize * static_cast<size_t> (recordIndex);
}

// The checked way to a record for the public accessors, which turn null into zeros. The pointer
// leads into data and must not be kept across a reset or another load.
const uint8_t* FirmwareFile::recordAt (int recordIndex) const noexcept
{
    if (recordIndex < 0 || recordIndex >= pageCount || ! isLoaded())
        return nullptr;

    return recordBytes (recordIndex);
}

uint32_t FirmwareFile::getPageWord (int recordIndex) const noexcept
{
    const auto* record = recordAt (recordIndex);
    return record != nullptr ? readU32 (record + Format::pageWordOffset) : 0;
}

uint32_t FirmwareFile::getPageChecksum (int recordIndex) const noexcept
{
    const auto* record = recordAt (recordIndex);
    return record != nullptr ? readU32 (record + Format::pageChecksumOffset) : 0;
}

FirmwareFile::PageData FirmwareFile::getPageData (int recordIndex) const noexcept
{
    PageData words{};

    if (const auto* record = recordAt (recordIndex))
        for (size_t i = 0; i < words.size(); ++i)
            words[i] = readU32 (record + Format::pageDataOffset + 4 * i);

    return words;
}

juce::Array<int32_t> FirmwareFile::getEmptyPages() const
{
    juce::Array<int32_t> empty;

    if (! isLoaded())
        return empty;

    FirmwareVersion version, lastShortSpan;
    version.fromCode (getVersionCode());
    lastShortSpan.fromCode (lastShortSpanVersionCode);

    const auto end = version.isNewerThan (lastShortSpan) ? longSpanEnd : shortSpanEnd;

    // The end is exclusive: with the short span, a file filling pages 4 to 30 leaves just 31.
    // Pages at or beyond the end are not reported, whether filled or not.
    for (auto page = static_cast<int32_t> (Format::firstPage); page < end; ++page)
        if (! pageNumbers.contains (page))
            empty.add (page);

    return empty;
}

// fromListToken() lowers the listed digest to match these lower-case digits, so check() can
// compare the two as plain strings.
juce::String FirmwareFile::digestOf (const juce::MemoryBlock& block) { return juce::SHA256 (block).toHexString(); }
} // namespace Larkspur
