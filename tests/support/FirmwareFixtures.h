#pragma once

#include "firmware/FirmwareEntry.h"
#include "tools/FirmwareFileWriter.h"

#include <juce_core/juce_core.h>

#include <initializer_list>

namespace Larkspur::Testing
{
/** A version parsed from canonical text; fails the test on bad text. */
FirmwareVersion version (const char* text);

/** A writer for a valid file of the model and version, with the given page
    words in record order, each page filled from its own pattern. */
FirmwareFileWriter validWriter (int32_t model, const char* versionText, std::initializer_list<uint32_t> pageWords);

/** The list entry that publishes exactly this file under this version. */
FirmwareEntry entryFor (const char* versionText, const juce::MemoryBlock& file);

/** A digest of 64 hex digits that no test file has. */
juce::String unrelatedDigest();
} // namespace Larkspur::Testing
