#pragma once

#include "common/DeviceModel.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace Larkspur
{
/** Text to version code: never fails, answers 0xFFFF for text it cannot read.
    Lenient on purpose; FirmwareVersion::fromText accepts canonical text only. */
uint16_t parseVersionCode (const juce::String& text);

/** Version code to its canonical text ("1.4", "1.5-beta", "Invalid firmware"). */
juce::String formatVersionCode (uint16_t code);

/** A firmware version in both its forms: the 16-bit code the devices and
    files carry (bits 0-6 minor, 7-13 major, 14-15 tag: 0 release, 1 beta,
    2 alpha) and the text the server lists and the user reads. A default
    value is the invalid version, 0xFFFF. */
class FirmwareVersion
{
public:
    static constexpr uint16_t invalidCode = invalidVersionCode;

    enum Tag : uint16_t
    {
        release = 0,
        beta = 1,
        alpha = 2,
    };

    static constexpr int minorBits = 7;
    static constexpr int majorShift = 7;
    static constexpr int tagShift = 14;
    static constexpr uint16_t numberMask = 0x7F;
    static constexpr uint32_t maxNumber = 127;

    FirmwareVersion() = default;

    /** Sets the value from a version code; false (value unchanged) for codes
        that do not survive a format/parse round trip (tag 3, except 0xFFFF). */
    bool fromCode (uint16_t code);

    /** Sets the value from text; true only for the canonical text of some code,
        after trimming and lower-casing. False leaves the value unchanged. */
    bool fromText (const juce::String& text);

    uint16_t getCode() const noexcept { return code; }
    const juce::String& getText() const noexcept { return text; }
    bool isBeta() const noexcept { return betaFlag; }
    bool isAlpha() const noexcept { return alphaFlag; }
    bool isValid() const noexcept { return code != invalidCode; }

    /** Newer by major, then minor, then tag (release > beta > alpha), on the
        raw fields: 0xFFFF orders above any version with major below 127. */
    bool isNewerThan (const FirmwareVersion& other) const noexcept;

    bool operator== (const FirmwareVersion& other) const noexcept { return code == other.code; }
    bool operator!= (const FirmwareVersion& other) const noexcept { return code != other.code; }

    static uint16_t majorOf (uint16_t c) noexcept { return static_cast<uint16_t> ((c >> majorShift) & numberMask); }
    static uint16_t minorOf (uint16_t c) noexcept { return static_cast<uint16_t> (c & numberMask); }
    static uint16_t tagOf (uint16_t c) noexcept { return static_cast<uint16_t> (c >> tagShift); }

private:
    void store (uint16_t newCode, const juce::String& newText);

    uint16_t code = invalidCode;
    juce::String text{ "Invalid firmware" };
    bool betaFlag = false;
    bool alphaFlag = false;
};
} // namespace Larkspur
