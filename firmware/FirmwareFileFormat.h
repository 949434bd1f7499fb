#pragma once

#include <cstddef>
#include <cstdint>

/** Layout of a firmware file ("Vex FW", format 0x0100). All multi-byte fields
    are little-endian.

      header (32 bytes): magic "Vex FW" | format version u16 | page count u32 |
                         model u16 | version code u16 | AES IV (16 bytes)
      page records (1032 bytes each): page word u32 | page CRC u32 | 1024 data bytes
      file CRC u32: over the header followed by every record's page CRC

    The page word carries the flash page number in bits 0-30 and a flag in bit
    31 that only the bootloader interprets. */
namespace Larkspur::FirmwareFileFormat
{
inline constexpr char magic[] = "Vex FW";
inline constexpr size_t magicSize = 6;
inline constexpr uint16_t formatVersion = 0x0100;

inline constexpr size_t formatVersionOffset = 6;
inline constexpr size_t pageCountOffset = 8;
inline constexpr size_t modelOffset = 12;
inline constexpr size_t versionCodeOffset = 14;
inline constexpr size_t ivOffset = 16;
inline constexpr size_t ivSize = 16;
inline constexpr int ivWords = 4;
inline constexpr size_t headerSize = 32;

inline constexpr size_t pageWordOffset = 0;
inline constexpr size_t pageChecksumOffset = 4;
inline constexpr size_t pageDataOffset = 8;
inline constexpr size_t pageDataSize = 1024;
inline constexpr int pageDataWords = 256;
inline constexpr size_t pageRecordSize = pageDataOffset + pageDataSize;

inline constexpr size_t fileChecksumSize = 4;

inline constexpr uint32_t pageFlagBit = 0x80000000u;
inline constexpr uint32_t pageNumberMask = 0x7FFFFFFFu;

/** Flash pages a file may name; pages 0-3 hold the bootloader. */
inline constexpr uint32_t firstPage = 4;
inline constexpr uint32_t lastPage = 127;
inline constexpr uint32_t maxPageCount = lastPage - firstPage + 1;

/** Exact size of a file with the given page count; 64-bit so that any page
    count a header can carry gives the true size. */
constexpr uint64_t fileSizeFor (uint64_t pageCount) noexcept
{
    return headerSize + pageRecordSize * pageCount + fileChecksumSize;
}

/** The largest file that can pass the checks: every page 4-127 once. */
inline constexpr size_t maxFileSize = static_cast<size_t> (fileSizeFor (maxPageCount));
} // namespace Larkspur::FirmwareFileFormat
