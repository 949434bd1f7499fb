#include "firmware/FirmwareVersion.h"

namespace Larkspur
{
namespace
{
const char* const invalidText = "Invalid firmware";
const char* const betaSuffix = "-beta";
const char* const alphaSuffix = "-alpha";

/** Reads a decimal integer the way atoi does: leading blanks, an optional
    sign, digits up to the first non-digit; no digits gives 0. Saturates
    instead of overflowing, which keeps out-of-range numbers out of range. */
int64_t leadingInteger (const juce::String& s)
{
    auto p = s.getCharPointer();

    while (! p.isEmpty() && juce::CharacterFunctions::isWhitespace (*p))
        ++p;

    bool negative = false;

    if (*p == '+' || *p == '-')
    {
        negative = (*p == '-');
        ++p;
    }

    int64_t value = 0;

    for (; ! p.isEmpty() && juce::CharacterFunctions::isDigit (*p); ++p)
        value = juce::jmin<int64_t> (value * 10 + (*p - '0'), int64_t{ 1 } << 40);

    return negative ? -value : value;
}

bool fitsNumberField (int64_t n)
{
    // Negative numbers are out of range as well as large ones; the value is
    // compared whole, so a huge number cannot wrap into the range.
    return n >= 0 && n <= static_cast<int64_t> (FirmwareVersion::maxNumber);
}
} // namespace

uint16_t parseVersionCode (const juce::String& text)
{
    if (! text.containsChar ('.'))
        return FirmwareVersion::invalidCode;

    const auto major = leadingInteger (text.upToFirstOccurrenceOf (".", false, false));
    auto rest = text.fromFirstOccurrenceOf (".", false, false);

    uint16_t tag = FirmwareVersion::release;

    if (rest.containsChar ('-'))
    {
        if (rest.contains ("beta"))
            tag = FirmwareVersion::beta;
        else if (rest.contains ("alpha"))
            tag = FirmwareVersion::alpha;

        rest = rest.upToFirstOccurrenceOf ("-", false, false);
    }

    const auto minor = leadingInteger (rest);

    if (! fitsNumberField (major) || ! fitsNumberField (minor))
        return FirmwareVersion::invalidCode;

    return static_cast<uint16_t> ((tag << FirmwareVersion::tagShift) | (major << FirmwareVersion::majorShift) | minor);
}

juce::String formatVersionCode (uint16_t code)
{
    if (code == FirmwareVersion::invalidCode)
        return invalidText;

    juce::String text;
    text << FirmwareVersion::majorOf (code) << "." << FirmwareVersion::minorOf (code);

    switch (FirmwareVersion::tagOf (code))
    {
        case FirmwareVersion::beta:
            text << betaSuffix;
            break;
        case FirmwareVersion::alpha:
            text << alphaSuffix;
            break;
        default:
            break;
    }

    return text;
}

bool FirmwareVersion::fromCode (uint16_t newCode)
{
    const auto t = formatVersionCode (newCode);

    if (parseVersionCode (t) != newCode)
        return false;

    store (newCode, t);
    return true;
}

bool FirmwareVersion::fromText (const juce::String& newText)
{
    const auto t = newText.trim().toLowerCase();

    if (! t.containsChar ('.'))
        return false;

    const auto parsed = parseVersionCode (t);

    // Only canonical text is a version: this rejects "1.04", "+1.4", "1.4-rc".
    if (formatVersionCode (parsed) != t)
        return false;

    store (parsed, t);
    return true;
}

bool FirmwareVersion::isNewerThan (const FirmwareVersion& other) const noexcept
{
    if (code == other.code)
        return false;

    if (majorOf (code) != majorOf (other.code))
        return majorOf (code) > majorOf (other.code);

    if (minorOf (code) != minorOf (other.code))
        return minorOf (code) > minorOf (other.code);

    return tagOf (code) < tagOf (other.code);
}

void FirmwareVersion::store (uint16_t newCode, const juce::String& newText)
{
    code = newCode;
    text = newText;
    betaFlag = newText.contains (betaSuffix);
    alphaFlag = newText.contains (alphaSuffix);
}
} // namespace Larkspur
