#pragma once

#include "firmware/FirmwareEntry.h"
#include "firmware/FirmwareFileFormat.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>

namespace Larkspur
{
/** Outcome of a firmware file download. */
enum class FileFetchResult : int32_t
{
    ok = 0,             ///< the file passed every check and is held in the FirmwareFile
    downloadFailed = 1, ///< nothing could be downloaded, or the download was empty
    invalidFile = 2,    ///< the file failed a check
    newerFormat = 3,    ///< the magic is right but the format version is not 0x0100
    notSigned = 4,      ///< the maker's signature is missing or does not verify; the file was not read
};

/** A downloaded firmware image that has passed every check, with what
    programming needs from it. Holds nothing (no data, no pages) unless the
    last check succeeded. The page data is encrypted for the device and is
    passed on exactly as stored. */
class FirmwareFile
{
public:
    using InitialisationVector = std::array<uint32_t, FirmwareFileFormat::ivWords>;
    using PageData = std::array<uint32_t, FirmwareFileFormat::pageDataWords>;

    /** Runs the checks on a downloaded body, in this order: size floor,
        digest (before any header field is trusted), magic, format version,
        exact size, version and model, each page record, the file CRC. Keeps
        the body only on ok. */
    FileFetchResult load (juce::MemoryBlock body, const FirmwareEntry& expected, int32_t listModel);

    /** The same checks for a file that comes from no list, such as one the
        user has on disk: no digest to compare, and the version is the one
        the header carries, which must be a valid version code. Every other
        check (magic, format, size, model, pages, file CRC) is the same. */
    FileFetchResult loadUnlisted (juce::MemoryBlock body, int32_t deviceModel);

    /** Forgets the file: no data, no pages, cursor at the first record. */
    void reset();

    bool isLoaded() const noexcept { return ! data.isEmpty(); }
    const juce::MemoryBlock& getData() const noexcept { return data; }

    int getPageCount() const noexcept { return pageCount; }
    const juce::Array<int32_t>& getPageNumbers() const noexcept { return pageNumbers; }
    uint16_t getVersionCode() const noexcept;
    int32_t getModel() const noexcept;

    /** The AES initialisation vector as four words in stored order. */
    InitialisationVector getInitialisationVector() const noexcept;

    /** Page record accessors for a record index from 0 to getPageCount() - 1;
        an index outside that range gives zeros. */
    uint32_t getPageWord (int recordIndex) const noexcept;
    uint32_t getPageChecksum (int recordIndex) const noexcept;
    PageData getPageData (int recordIndex) const noexcept;

    /** Cursor over the page records, owned by the programming passes. */
    int getCurrentPage() const noexcept { return currentPage; }
    void setCurrentPage (int recordIndex) noexcept { currentPage = recordIndex; }

    /** Ascending page numbers from 4 up to the firmware's span that the file
        does not fill: pages 4-31 for versions up to 4.0, pages 4-47 after. */
    juce::Array<int32_t> getEmptyPages() const;

    /** SHA-256 of a block as 64 lower-case hex digits, as the list gives it. */
    static juce::String digestOf (const juce::MemoryBlock& block);

    /** Last version whose pages end below page 32; later ones span 4-47. */
    static constexpr uint16_t lastShortSpanVersionCode = 0x0200; // 4.0
    static constexpr int32_t shortSpanEnd = 32;
    static constexpr int32_t longSpanEnd = 48;

private:
    /** expected is null for an unlisted file. */
    FileFetchResult check (const FirmwareEntry* expected, int32_t listModel);
    const uint8_t* recordBytes (int recordIndex) const noexcept;
    const uint8_t* recordAt (int recordIndex) const noexcept;

    juce::MemoryBlock data;
    int currentPage = 0;
    int pageCount = 0;
    juce::Array<int32_t> pageNumbers;
};
} // namespace Larkspur
