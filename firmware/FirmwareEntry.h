#pragma once

#include "firmware/FirmwareVersion.h"

#include <juce_core/juce_core.h>

namespace Larkspur
{
/** One published firmware: its version and the SHA-256 digest of its file
    (64 lower-case hex digits). */
struct FirmwareEntry
{
    FirmwareVersion version;
    juce::String sha256;

    /** Parses one list token "<version>:<digest>"; white space around either
        part and an upper-case digest are accepted. False leaves the entry
        unchanged. */
    bool fromListToken (const juce::String& token);

    static constexpr int digestLength = 64;
};

/** Comparator for juce::Array::addSorted that keeps entries newest first;
    entries of the same version compare equal and stay next to each other. */
struct NewestFirst
{
    static int compareElements (const FirmwareEntry& a, const FirmwareEntry& b) noexcept;
};
} // namespace Larkspur
