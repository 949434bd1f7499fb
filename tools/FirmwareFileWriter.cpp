/*
 * Collects the parts of a firmware file through chained setters and lays them out as bytes when
 * asked. The setters only store values, so their order matters only for page records, which are
 * written in the order added. problems() judges the stored model, version and pages, while build()
 * writes them and applies the requested faults. Both leave the writer unchanged, so a caller can
 * check first, add faults and then build.
 */
#include "tools/FirmwareFileWriter.h"

#include "common/DeviceModel.h"
#include "firmware/Crc32.h"
#include "firmware/FirmwareVersion.h"

namespace Larkspur
{
namespace Format = FirmwareFileFormat;

namespace
{
// Flipping every bit guarantees the stored CRC differs from the computed one.
constexpr uint32_t corruptionMask = 0xFFFFFFFFu;

// Returns a copy of exactly the given size: 10 bytes resized to 16 gain six zeros, and 20 bytes
// lose their last four.
juce::MemoryBlock resized (const juce::MemoryBlock& block, size_t size)
{
    juce::MemoryBlock result (size, true);
    result.copyFrom (block.getData(), 0, juce::jmin (size, block.getSize()));
    return result;
}

// The stream takes signed values and writes them little-endian; the cast keeps the bit pattern.
void writeU16 (juce::MemoryOutputStream& out, uint16_t value) { out.writeShort (static_cast<short> (value)); }

void writeU32 (juce::MemoryOutputStream& out, uint32_t value) { out.writeInt (static_cast<int> (value)); }
} // namespace

FirmwareFileWriter& FirmwareFileWriter::setModel (uint16_t modelCode)
{
    model = modelCode;
    return *this;
}

FirmwareFileWriter& FirmwareFileWriter::setVersionCode (uint16_t code)
{
    versionCode = code;
    return *this;
}

FirmwareFileWriter& FirmwareFileWriter::setInitialisationVector (const juce::MemoryBlock& iv)
{
    initialisationVector = resized (iv, Format::ivSize);
    return *this;
}

FirmwareFileWriter& FirmwareFileWriter::addPage (uint32_t pageWord, const juce::MemoryBlock& pageData)
{
    // The size is noted before padding or cutting, since afterwards every page has the same size
    // and problems() could not tell.
    pages.add ({ pageWord, resized (pageData, Format::pageDataSize), pageData.getSize() });
    return *this;
}

FirmwareFileWriter& FirmwareFileWriter::setMagic (const juce::MemoryBlock& sixBytes)
{
    // build() reads a fixed number of bytes from the magic, so a shorter one must be padded here.
    magic = resized (sixBytes, Format::magicSize);
    return *this;
}

FirmwareFileWriter& FirmwareFileWriter::setFormatVersion (uint16_t version)
{
    formatVersion = version;
    return *this;
}

FirmwareFileWriter& FirmwareFileWriter::setHeaderPageCount (uint32_t count)
{
    headerPageCount = count;
    return *this;
}

FirmwareFileWriter& FirmwareFileWriter::corruptPageChecksum (int recordIndex)
{
    // The index counts records in the order added, from 0, and is not a page number. An index
    // without a record has no effect.
    corruptedPageChecksums.addIfNotAlreadyThere (recordIndex);
    return *this;
}

FirmwareFileWriter& FirmwareFileWriter::corruptFileChecksum()
{
    fileChecksumCorrupted = true;
    return *this;
}

FirmwareFileWriter& FirmwareFileWriter::appendBytes (size_t count)
{
    extraBytes = count;
    return *this;
}

FirmwareFileWriter& FirmwareFileWriter::truncateBytes (size_t count)
{
    missingBytes = count;
    return *this;
}

juce::StringArray FirmwareFileWriter::problems() const
{
    juce::StringArray found;

    if (normaliseModel (model) == Invalid)
        found.add ("model " + juce::String (model) + " is not a known device");

    FirmwareVersion version;

    if (versionCode == FirmwareVersion::invalidCode || ! version.fromCode (versionCode))
        found.add ("version code 0x" + juce::String::toHexString (versionCode) + " is not a valid version");

    if (pages.size() > static_cast<int> (Format::maxPageCount))
        found.add ("more than " + juce::String (Format::maxPageCount) + " pages");

    juce::Array<uint32_t> seen;

    for (int i = 0; i < pages.size(); ++i)
    {
        // Only the page number bits are compared, so a flagged and an unflagged record for the
        // same page count as a repeat.
        const auto number = pages.getReference (i).pageWord & Format::pageNumberMask;
        const auto where = "page record " + juce::String (i) + ": ";

        // A number out of range is reported for that alone, even when it is also repeated.
        if (number < Format::firstPage || number > Format::lastPage)
            found.add (where + "page number " + juce::String (number) + " is outside " + juce::String (Format::firstPage) + "-" +
                       juce::String (Format::lastPage));
        else if (seen.contains (number))
            found.add (where + "page " + juce::String (number) + " appears twice");

        seen.add (number);

        if (pages.getReference (i).givenSize != Format::pageDataSize)
            found.add (where + "data is " + juce::String (pages.getReference (i).givenSize) + " bytes, not " +
                       juce::String (Format::pageDataSize));
    }

    return found;
}

juce::MemoryBlock FirmwareFileWriter::build() const
{
    juce::MemoryOutputStream out;
    out.write (magic.getData(), Format::magicSize);
    writeU16 (out, formatVersion);
    writeU32 (out, headerPageCount.value_or (static_cast<uint32_t> (pages.size())));
    writeU16 (out, model);
    writeU16 (out, versionCode);
    out.write (initialisationVector.getData(), Format::ivSize);

    // This must run while the stream holds only the header: 6 + 2 + 4 + 2 + 2 + 16 = 32 bytes,
    // taken as eight words.
    auto fileCrc = crc32OfLittleEndianWords (out.getData(), Format::headerSize / 4);

    for (int i = 0; i < pages.size(); ++i)
    {
        const auto& page = pages.getReference (i);
        auto pageCrc = crc32OfLittleEndianWords (page.data.getData(), Format::pageDataWords);

        // The fault comes before the file CRC takes in this value, so the file checksum still
        // matches the stored bytes and only the page check fails.
        if (corruptedPageChecksums.contains (i))
            pageCrc ^= corruptionMask;

        writeU32 (out, page.pageWord);
        writeU32 (out, pageCrc);
        out.write (page.data.getData(), page.data.getSize());

        // The file CRC runs on over each page's stored CRC, not over its data or page word.
        fileCrc = crc32OfWords (&pageCrc, 1, fileCrc);
    }

    writeU32 (out, fileChecksumCorrupted ? fileCrc ^ corruptionMask : fileCrc);

    for (size_t i = 0; i < extraBytes; ++i)
        out.writeByte (static_cast<char> (i));

    juce::MemoryBlock file (out.getData(), out.getDataSize());
    // Cutting comes after appending, so equal counts of both give back the original file. The
    // limit keeps the unsigned size from wrapping: a count beyond the file's length leaves it
    // empty.
    file.setSize (file.getSize() - juce::jmin (missingBytes, file.getSize()));
    return file;
}

juce::MemoryBlock FirmwareFileWriter::patternPage (uint32_t seed)
{
    juce::MemoryBlock page (Format::pageDataSize);
    auto* bytes = static_cast<uint8_t*> (page.getData());

    // A xorshift stream: every page differs, and no page is all one byte.
    uint32_t x = seed * 2654435761u + 1u;

    for (size_t i = 0; i < page.getSize(); ++i)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<uint8_t> (x);
    }

    return page;
}
} // namespace Larkspur
