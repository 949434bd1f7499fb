/*
 * Builds firmware files in memory with FirmwareFileWriter and loads them with FirmwareFile. The
 * writer is held to a fixed digest and fixed checksums, the loader to the pages, version and model
 * that went in. Each load also takes an entry, made by entryFor from a version text and the file,
 * and the model expected. The remaining tests cover which pages count as empty and what state a
 * failed load leaves.
 */
#include "firmware/FirmwareFile.h"
#include "firmware/Crc32.h"
#include "tests/support/FirmwareFixtures.h"
#include "tools/FirmwareFileWriter.h"

#include "tests/support/TestBytes.h"

#include <gtest/gtest.h>

using namespace Larkspur;
using namespace Larkspur::Testing;

namespace
{
// The upper bound is left out, and exceptions outside the range have no effect: range (4, 32, { 5,
// 31, 40 }) gives 4 and 6 to 30.
juce::Array<int32_t> range (int32_t from, int32_t toExclusive, std::initializer_list<int32_t> except = {})
{
    juce::Array<int32_t> pages;

    for (auto p = from; p < toExclusive; ++p)
        if (std::find (except.begin(), except.end(), p) == except.end())
            pages.add (p);

    return pages;
}

} // namespace

TEST (FirmwareFileWriter, WritesTheFormatByteForByte)
{
    // Expected digest and CRCs built independently with Python's struct,
    // hashlib and zlib from the field table of the file format.
    juce::MemoryBlock iv, first, second;

    // Appends the first byte of the int in memory, which on a little-endian machine is its low
    // byte, so the vector becomes 0, 1, 2 up to 15.
    for (int i = 0; i < 16; ++i)
        iv.append (&i, 1);

    for (int i = 0; i < 1024; ++i)
    {
        const auto a = static_cast<uint8_t> (i * 7 + 3), b = static_cast<uint8_t> (255 - (i & 0xFF));
        first.append (&a, 1);
        second.append (&b, 1);
    }

    FirmwareFileWriter writer;
    // 0x0084 is major 1 times 128 plus minor 4, which matches the "1.4" of the entry used for
    // loading below. Records stay in the order they are added, so page 10 comes before page 4.
    writer.setModel (1).setVersionCode (0x0084).setInitialisationVector (iv).addPage (0x8000000Au, first).addPage (4, second);
    const auto file = writer.build();

    EXPECT_TRUE (writer.problems().isEmpty()) << writer.problems().joinIntoString ("; ");
    // A file without pages takes 36 bytes. Each record adds 1032, its 1024 bytes of data and 8
    // more: 36 + 2 * 1032 = 2100.
    EXPECT_EQ (file.getSize(), 2100u);
    EXPECT_EQ (FirmwareFile::digestOf (file), "10dfbbd11f3f1f932f247120c9194c1d17d344058a442d7aeee48da043437e49");

    FirmwareFile loaded;
    ASSERT_EQ (loaded.load (file, entryFor ("1.4", file), Tempivox), FileFetchResult::ok);
    // The first page holds the same 1024 pattern bytes as the one-page vector in the CRC tests, so
    // the same checksum must come out.
    EXPECT_EQ (loaded.getPageChecksum (0), 0xA2C21712u);
    EXPECT_EQ (loaded.getPageChecksum (1), 0x1F7BE303u);
    // Offset 2096 is where the last four bytes of the 2100 start.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (static_cast<const char*> (file.getData()) + 2096), 0xA19719D8u);
}

TEST (FirmwareFileWriter, NamesEveryProblemOfItsInput)
{
    FirmwareFileWriter writer;
    // The setters take bad values without complaint; problems() reports them all together
    // afterwards. 0xC084 carries tag 3, which is no version that can be released.
    writer.setModel (7).setVersionCode (0xC084);
    writer.addPage (3, FirmwareFileWriter::patternPage (1));
    writer.addPage (128, FirmwareFileWriter::patternPage (2));
    // This is page 9 with the flag bit set. The flag is not part of the page number, so the next
    // record repeats page 9, and the later record is the one named.
    writer.addPage (0x80000009u, FirmwareFileWriter::patternPage (3));
    writer.addPage (9, FirmwareFileWriter::patternPage (4));
    writer.addPage (10, Testing::bytes ({ 1, 2, 3 }));

    const auto problems = writer.problems().joinIntoString ("\n");
    EXPECT_TRUE (problems.contains ("model 7")) << problems;
    EXPECT_TRUE (problems.contains ("0xc084")) << problems;
    EXPECT_TRUE (problems.contains ("record 0: page number 3")) << problems;
    EXPECT_TRUE (problems.contains ("record 1: page number 128")) << problems;
    EXPECT_TRUE (problems.contains ("record 3: page 9 appears twice")) << problems;
    EXPECT_TRUE (problems.contains ("record 4: data is 3 bytes")) << problems;
    EXPECT_FALSE (problems.contains ("record 2")) << problems;
}

TEST (FirmwareFile, AccessorsReadTheRecordsAsStored)
{
    const auto file = validWriter (QuilloII, "1.5-beta", { 0x8000000Au, 4, 40 }).build();
    FirmwareFile f;
    ASSERT_EQ (f.load (file, entryFor ("1.5-beta", file), QuilloII), FileFetchResult::ok);

    EXPECT_EQ (f.getPageCount(), 3);
    // The page number comes without the top bit, in stored order rather than sorted: 0x8000000A
    // reads as 10.
    EXPECT_EQ (f.getPageNumbers(), juce::Array<int32_t> ({ 10, 4, 40 }));
    EXPECT_EQ (f.getPageWord (0), 0x8000000Au); // the flag goes to the device unchanged
    EXPECT_EQ (f.getPageWord (2), 40u);
    // 0x4085 is the beta tag 0x4000 plus 1 * 128 + 5.
    EXPECT_EQ (f.getVersionCode(), 0x4085);
    EXPECT_EQ (f.getModel(), QuilloII);

    const auto iv = f.getInitialisationVector();
    // Words are put together lowest byte first: the stored bytes A0 A1 A2 A3 read as 0xA3A2A1A0.
    EXPECT_EQ (iv[0], 0xA3A2A1A0u);
    EXPECT_EQ (iv[3], 0xAFAEADACu);

    const auto page = FirmwareFileWriter::patternPage (40);
    const auto words = f.getPageData (2);
    EXPECT_EQ (words[0], juce::ByteOrder::littleEndianInt (page.getData()));
    // A page is 256 words, so the last one starts at byte 255 * 4 = 1020.
    EXPECT_EQ (words[255], juce::ByteOrder::littleEndianInt (static_cast<const char*> (page.getData()) + 1020));
    EXPECT_EQ (f.getPageChecksum (2), crc32OfWords (words.data(), words.size()));

    // With three pages, -1 and 3 lie just outside the valid indices 0 to 2. The accessors answer
    // zeros there, and the page data still has a word to read.
    for (auto outside : { -1, 3 })
    {
        EXPECT_EQ (f.getPageWord (outside), 0u);
        EXPECT_EQ (f.getPageChecksum (outside), 0u);
        EXPECT_EQ (f.getPageData (outside)[0], 0u);
    }
}

TEST (FirmwareFile, EmptyPagesSpanFourToThirtyOneUpToVersionFourAndToFortySevenAfter)
{
    struct Case
    {
        const char* version;
        int32_t end;
    };

    // The tag does not move the limit: 4.0-beta is not after 4.0, while 4.1-alpha already is.
    const Case cases[] = {
        { "4.0", 32 }, { "4.0-beta", 32 }, { "3.127", 32 }, { "4.1-alpha", 48 }, { "4.1", 48 }, { "5.0", 48 }
    };

    for (const auto& c : cases)
    {
        // Pages above the span are programmed but not counted as empty.
        const auto file = validWriter (Tempivox, c.version, { 5, 31, 40, 100 }).build();
        FirmwareFile f;
        ASSERT_EQ (f.load (file, entryFor (c.version, file), Tempivox), FileFetchResult::ok) << c.version;
        // For 4.0 this expects 4 and 6 to 30. For 4.1 it expects 4, 6 to 30, 32 to 39 and 41 to
        // 47, because page 40 now lies inside the span. Page 100 is outside both.
        EXPECT_EQ (f.getEmptyPages(), range (4, c.end, { 5, 31, 40 })) << c.version;
    }
}

TEST (FirmwareFile, AFileWithoutPagesLeavesTheWholeSpanEmpty)
{
    const auto file = validWriter (Tempivox, "4.1", {}).build();
    ASSERT_EQ (file.getSize(), 36u);

    FirmwareFile f;
    ASSERT_EQ (f.load (file, entryFor ("4.1", file), Tempivox), FileFetchResult::ok);
    EXPECT_EQ (f.getPageCount(), 0);
    EXPECT_EQ (f.getEmptyPages(), range (4, 48));
}

TEST (FirmwareFile, AFailedCheckLeavesNothingBehind)
{
    const auto good = validWriter (Tempivox, "1.4", { 4, 5 }).build();
    FirmwareFile f;
    // A good load and a moved current page come first, so that the failed load below has something
    // to clear.
    ASSERT_EQ (f.load (good, entryFor ("1.4", good), Tempivox), FileFetchResult::ok);
    f.setCurrentPage (1);

    // The entry is made from the damaged file itself, so it describes these very bytes and the
    // checksum stored inside the file is left to refuse them.
    const auto bad = validWriter (Tempivox, "1.4", { 4, 5 }).corruptFileChecksum().build();
    EXPECT_EQ (f.load (bad, entryFor ("1.4", bad), Tempivox), FileFetchResult::invalidFile);

    EXPECT_FALSE (f.isLoaded());
    EXPECT_EQ (f.getData().getSize(), 0u);
    EXPECT_EQ (f.getPageCount(), 0);
    EXPECT_TRUE (f.getPageNumbers().isEmpty());
    EXPECT_EQ (f.getCurrentPage(), 0);
    EXPECT_TRUE (f.getEmptyPages().isEmpty());
    EXPECT_EQ (f.getPageWord (0), 0u);
}
