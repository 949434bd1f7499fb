/*
 * Builds matching firmware test data: validWriter prepares a file, and entryFor pairs a version
 * with that file's digest. Both parse their text through version().
 */
#include "tests/support/FirmwareFixtures.h"

#include "firmware/FirmwareFile.h"

#include <gtest/gtest.h>

namespace Larkspur::Testing
{
FirmwareVersion version (const char* text)
{
    FirmwareVersion v;
    // EXPECT records the failure but lets the test run on with v as it stands.
    EXPECT_TRUE (v.fromText (text)) << text;
    return v;
}

FirmwareFileWriter validWriter (int32_t model, const char* versionText, std::initializer_list<uint32_t> pageWords)
{
    FirmwareFileWriter writer;
    juce::MemoryBlock iv (FirmwareFileFormat::ivSize);

    // Gives a fixed, repeatable vector counting up from 0xA0: 0xA0, 0xA1, 0xA2 and so on.
    for (size_t i = 0; i < iv.getSize(); ++i)
        iv[i] = static_cast<char> (0xA0 + i);

    writer.setModel (static_cast<uint16_t> (model)).setVersionCode (version (versionText).getCode()).setInitialisationVector (iv);

    for (auto word : pageWords)
        writer.addPage (word, FirmwareFileWriter::patternPage (word));

    return writer;
}

FirmwareEntry entryFor (const char* versionText, const juce::MemoryBlock& file)
{
    return { version (versionText), FirmwareFile::digestOf (file) };
}

juce::String unrelatedDigest() { return juce::String::repeatedString ("0123456789abcdef", 4); }
} // namespace Larkspur::Testing
