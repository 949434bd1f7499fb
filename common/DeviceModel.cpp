/*
 * Maps raw model codes to known models and display names, and matches MIDI port names against
 * those names.
 */
#include "common/DeviceModel.h"

namespace Larkspur
{
namespace
{
/** What Windows puts between its number and a repeated port name. */
constexpr const char* windowsPortNumberSeparator = "- ";
} // namespace

int32_t normaliseModel (int64_t code) noexcept
{
    // Compared at 64 bits before narrowing, so 4294967297 gives Invalid instead of wrapping round
    // to 1.
    return (code == Tempivox || code == QuilloII) ? static_cast<int32_t> (code) : Invalid;
}

juce::String modelName (int64_t code)
{
    switch (normaliseModel (code))
    {
        case Tempivox:
            return "Tempivox";
        case QuilloII:
            return "Quillo II";
        default:
            return "Invalid";
    }
}

bool isPortOfModel (const juce::String& portName, int64_t code)
{
    const auto name = modelName (code);

    if (portName.startsWith (name))
        return true;

    const auto separator = portName.indexOf (windowsPortNumberSeparator);

    // Not found is -1. A separator at 0 must stop here too, because containsOnly accepts the empty
    // number it would leave.
    if (separator <= 0)
        return false;

    const auto number = portName.substring (0, separator);
    const auto rest = portName.substring (separator + juce::String (windowsPortNumberSeparator).length());
    return number.containsOnly ("0123456789") && rest.startsWith (name);
}
} // namespace Larkspur
