/*
 * Turns one list token into an entry and orders entries by version, newest first. Parsing works on
 * local values and writes the members last, so a rejected token cannot leave a half-filled entry.
 */
#include "firmware/FirmwareEntry.h"

namespace Larkspur
{
namespace
{
const char* const hexDigits = "0123456789abcdef";
const char* const fieldSeparator = ":";
} // namespace

bool FirmwareEntry::fromListToken (const juce::String& token)
{
    // Every ":" splits, so a token with a second colon has three parts and fails.
    const auto parts = juce::StringArray::fromTokens (token, fieldSeparator, "");

    if (parts.size() != 2)
        return false;

    const auto digest = parts[1].trim().toLowerCase();

    // The length test also refuses an empty digest, for which containsOnly() alone would answer
    // true.
    if (digest.length() != digestLength || ! digest.containsOnly (hexDigits))
        return false;

    FirmwareVersion parsed;

    if (! parsed.fromText (parts[0]))
        return false;

    version = parsed;
    sha256 = digest;
    return true;
}

int NewestFirst::compareElements (const FirmwareEntry& a, const FirmwareEntry& b) noexcept
{
    if (a.version.isNewerThan (b.version))
        return -1;

    if (b.version.isNewerThan (a.version))
        return 1;

    return 0;
}
} // namespace Larkspur
