// Version texts as the firmware list carries them and version codes as
// devices and files carry them: parse, format, canonical text and ordering.
//
// Input: the whole input is decoded as the list body is and split at line
// breaks into up to three texts; its first six bytes are also read as three
// raw version codes.

#include "firmware/BodyText.h"
#include "firmware/FirmwareVersion.h"
#include "tests/fuzz/FuzzCheck.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>

namespace
{
using Larkspur::FirmwareVersion;

bool isDefaultValue (const FirmwareVersion& v)
{
    const FirmwareVersion fresh;
    return v.getCode() == fresh.getCode() && v.getText() == fresh.getText() && ! v.isBeta() && ! v.isAlpha();
}

void checkCode (uint16_t code)
{
    using namespace Larkspur;

    const auto text = formatVersionCode (code);
    FirmwareVersion version;
    const bool accepted = version.fromCode (code);

    // Tag 3 has no text of its own, so only 0xFFFF of those survives.
    const bool representable = FirmwareVersion::tagOf (code) != 3 || code == FirmwareVersion::invalidCode;
    LARKSPUR_FUZZ_CHECK (accepted == representable);

    if (! accepted)
    {
        LARKSPUR_FUZZ_CHECK (isDefaultValue (version));
        return;
    }

    LARKSPUR_FUZZ_CHECK (parseVersionCode (text) == code);
    LARKSPUR_FUZZ_CHECK (version.getCode() == code && version.getText() == text);
    LARKSPUR_FUZZ_CHECK (version.isBeta() == (FirmwareVersion::tagOf (code) == FirmwareVersion::beta && version.isValid()));
    LARKSPUR_FUZZ_CHECK (version.isAlpha() == (FirmwareVersion::tagOf (code) == FirmwareVersion::alpha && version.isValid()));

    // The canonical text of a version reads back as that version.
    if (version.isValid())
    {
        FirmwareVersion again;
        LARKSPUR_FUZZ_CHECK (again.fromText (text) && again == version);
    }
}

FirmwareVersion checkText (const juce::String& text)
{
    using namespace Larkspur;

    // The lenient parser never fails, but what it answers is always a code
    // whose text parses back to it.
    const auto code = parseVersionCode (text);
    LARKSPUR_FUZZ_CHECK (FirmwareVersion::tagOf (code) != 3 || code == FirmwareVersion::invalidCode);
    LARKSPUR_FUZZ_CHECK (parseVersionCode (formatVersionCode (code)) == code);

    FirmwareVersion version;

    if (! version.fromText (text))
    {
        LARKSPUR_FUZZ_CHECK (isDefaultValue (version));
        return version;
    }

    // Accepted text is canonical once trimmed and lower-cased.
    const auto normalised = text.trim().toLowerCase();
    LARKSPUR_FUZZ_CHECK (version.isValid());
    LARKSPUR_FUZZ_CHECK (version.getText() == normalised);
    LARKSPUR_FUZZ_CHECK (version.getCode() == parseVersionCode (normalised));
    LARKSPUR_FUZZ_CHECK (formatVersionCode (version.getCode()) == normalised);

    FirmwareVersion fromItsCode;
    LARKSPUR_FUZZ_CHECK (fromItsCode.fromCode (version.getCode()) && fromItsCode.getText() == version.getText());
    LARKSPUR_FUZZ_CHECK (fromItsCode.isBeta() == version.isBeta() && fromItsCode.isAlpha() == version.isAlpha());
    return version;
}

std::tuple<int, int, int> orderKey (const FirmwareVersion& v)
{
    const auto c = v.getCode();
    return { FirmwareVersion::majorOf (c), FirmwareVersion::minorOf (c), -FirmwareVersion::tagOf (c) };
}

/** "Newer" is a strict total order over the codes ... */
void checkOrder (const std::array<FirmwareVersion, 3>& v)
{
    for (const auto& a : v)
    {
        LARKSPUR_FUZZ_CHECK (! a.isNewerThan (a));

        for (const auto& b : v)
        {
            const bool aNewer = a.isNewerThan (b);
            const bool bNewer = b.isNewerThan (a);
            LARKSPUR_FUZZ_CHECK (! (aNewer && bNewer));
            LARKSPUR_FUZZ_CHECK ((a == b) == (! aNewer && ! bNewer));

            for (const auto& c : v)
                if (aNewer && b.isNewerThan (c))
                    LARKSPUR_FUZZ_CHECK (a.isNewerThan (c));

            // ... and the one users read: major, then minor, then a release
            // before its beta before its alpha.
            if (a.isValid() && b.isValid())
                LARKSPUR_FUZZ_CHECK (aNewer == (orderKey (a) > orderKey (b)));
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto whole = Larkspur::textOfBody (juce::MemoryBlock (data, size));
    auto texts = juce::StringArray::fromLines (whole);
    texts.removeRange (3, texts.size());

    std::array<FirmwareVersion, 3> fromTexts;

    for (int i = 0; i < texts.size(); ++i)
        fromTexts[static_cast<size_t> (i)] = checkText (texts[i]);

    checkOrder (fromTexts);

    if (size >= 6)
    {
        std::array<FirmwareVersion, 3> fromCodes;

        for (size_t i = 0; i < fromCodes.size(); ++i)
        {
            const auto code = static_cast<uint16_t> (data[2 * i] | (data[2 * i + 1] << 8));
            checkCode (code);
            fromCodes[i].fromCode (code);
        }

        checkOrder (fromCodes);
    }

    return 0;
}
