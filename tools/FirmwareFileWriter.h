#pragma once

#include "firmware/FirmwareFileFormat.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>

namespace Larkspur
{
/** Builds firmware files from their parts: header fields, the initialisation
    vector and page records, with the page and file CRCs computed. It writes
    whatever it is given; problems() says what the updater would reject.
    The fault setters produce deliberately broken files for tests. */
class FirmwareFileWriter
{
public:
    FirmwareFileWriter& setModel (uint16_t modelCode);
    FirmwareFileWriter& setVersionCode (uint16_t versionCode);

    /** 16 bytes in file order; fewer are zero-padded, more are cut. */
    FirmwareFileWriter& setInitialisationVector (const juce::MemoryBlock& iv);

    /** Appends a page record; the data is zero-padded or cut to 1024 bytes
        (problems() names a page whose data had another size). */
    FirmwareFileWriter& addPage (uint32_t pageWord, const juce::MemoryBlock& pageData);

    /** Deliberate faults. */
    FirmwareFileWriter& setMagic (const juce::MemoryBlock& sixBytes);
    FirmwareFileWriter& setFormatVersion (uint16_t formatVersion);
    FirmwareFileWriter& setHeaderPageCount (uint32_t pageCount);
    FirmwareFileWriter& corruptPageChecksum (int recordIndex);
    FirmwareFileWriter& corruptFileChecksum();
    FirmwareFileWriter& appendBytes (size_t count);
    FirmwareFileWriter& truncateBytes (size_t count);

    /** Reasons the input itself would not make a valid file: unknown model,
        invalid version, page numbers outside 4-127 or repeated, page data of
        the wrong size. Faults set on purpose are not listed. */
    juce::StringArray problems() const;

    int getNumPages() const noexcept { return pages.size(); }

    /** The whole file. */
    juce::MemoryBlock build() const;

    /** A page of deterministic filler bytes, handy for tests and benchmarks. */
    static juce::MemoryBlock patternPage (uint32_t seed);

private:
    struct PageRecord
    {
        uint32_t pageWord = 0;
        juce::MemoryBlock data;
        size_t givenSize = 0;
    };

    uint16_t model = 0;
    uint16_t versionCode = 0xFFFF;
    juce::MemoryBlock initialisationVector{ FirmwareFileFormat::ivSize, true };
    juce::Array<PageRecord> pages;

    juce::MemoryBlock magic{ FirmwareFileFormat::magic, FirmwareFileFormat::magicSize };
    uint16_t formatVersion = FirmwareFileFormat::formatVersion;
    std::optional<uint32_t> headerPageCount;
    juce::Array<int> corruptedPageChecksums;
    bool fileChecksumCorrupted = false;
    size_t extraBytes = 0;
    size_t missingBytes = 0;
};
} // namespace Larkspur
