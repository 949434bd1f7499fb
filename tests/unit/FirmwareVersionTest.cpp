/*
 * Pins down how versions pass between text and a 16-bit code, and how they are ordered. The top
 * two bits of the code are the tag (0 release, 1 beta, 2 alpha), the next seven the major number
 * and the low seven the minor. Tag 3 is valid only in 0xFFFF, the invalid version.
 * parseVersionCode reads loosely and answers 0xFFFF on failure, while fromText takes just the
 * canonical spelling, apart from letter case and outer blanks, and otherwise leaves the object as
 * it was.
 */
#include "firmware/FirmwareVersion.h"

#include <gtest/gtest.h>

using Larkspur::FirmwareVersion;
using Larkspur::formatVersionCode;
using Larkspur::parseVersionCode;

namespace
{
// A text that is refused is reported here but does not stop the test; the caller then goes on with
// the invalid version.
FirmwareVersion fromText (const char* text)
{
    FirmwareVersion v;
    EXPECT_TRUE (v.fromText (text)) << text;
    return v;
}

struct TextCase
{
    const char* input;
    uint16_t code;
    // The text getText() must give back: trimmed, and with the tag in lower case.
    const char* stored;
    bool beta, alpha;
};

// The largest numbers fill all 14 low bits: 127 * 128 + 127 = 0x3FFF, and the alpha tag 0x8000 on
// top gives 0xBFFF.
const TextCase acceptedTexts[] = {
    { "1.4", 0x0084, "1.4", false, false },
    { "  1.4 \t", 0x0084, "1.4", false, false },
    { "1.5-BETA", 0x4085, "1.5-beta", true, false },
    { "1.5-Beta ", 0x4085, "1.5-beta", true, false },
    { "2.0-alpha", 0x8100, "2.0-alpha", false, true },
    { "4.0", 0x0200, "4.0", false, false },
    { "0.0", 0x0000, "0.0", false, false },
    { "127.127", 0x3FFF, "127.127", false, false },
    { "127.127-alpha", 0xBFFF, "127.127-alpha", false, true },
};

// Several of these do parse loosely: "1.04" reads as 0x0084, but that code is written "1.4", so
// the spelling is not canonical. The text shown for the invalid version is refused as input too.
const char* const rejectedTexts[] = {
    "1.04",
    "1.05",
    "+1.4",
    "-1.4",
    "1.4.2",
    "1.5.1",
    "1.4-rc",
    "1.4-beta2",
    "1.4beta",
    "128.0",
    "1.128",
    "14",
    "",
    "Invalid firmware",
    "invalid firmware",
    ".",
    "1.",
    "99999999999999999999.1",
};
} // namespace

TEST (FirmwareVersion, DefaultIsTheInvalidVersion)
{
    FirmwareVersion v;
    EXPECT_EQ (v.getCode(), 0xFFFF);
    EXPECT_EQ (v.getText(), "Invalid firmware");
    // 0xFFFF has both tag bits set, yet tag 3 counts as neither beta nor alpha.
    EXPECT_FALSE (v.isBeta());
    EXPECT_FALSE (v.isAlpha());
}

TEST (FirmwareVersion, FromTextAcceptsExactlyTheCanonicalTexts)
{
    for (const auto& c : acceptedTexts)
    {
        FirmwareVersion v;
        EXPECT_TRUE (v.fromText (c.input)) << c.input;
        EXPECT_EQ (v.getCode(), c.code) << c.input;
        EXPECT_EQ (v.getText(), c.stored) << c.input;
        EXPECT_EQ (v.isBeta(), c.beta) << c.input;
        EXPECT_EQ (v.isAlpha(), c.alpha) << c.input;
    }

    for (const auto* text : rejectedTexts)
    {
        FirmwareVersion v;
        ASSERT_TRUE (v.fromCode (0x0101)); // not the default, so "unchanged" is visible
        EXPECT_FALSE (v.fromText (text)) << juce::String (text).quoted();
        EXPECT_EQ (v.getCode(), 0x0101) << text;
        EXPECT_EQ (v.getText(), "2.1") << text;
    }
}

TEST (FirmwareVersion, ParsingIsLenientWhereFromTextIsStrict)
{
    // A number above 127 does not fit its seven bits and fails the whole text instead of being
    // cut, and so does a missing dot. 4294967300 is 2^32 + 4, which would pass as 4 if it were cut
    // to 32 bits before the range check.
    const std::pair<const char*, uint16_t> cases[] = {
        { "1.04", 0x0084 },            // leading zero still reads as 4
        { "+1.4", 0x0084 },            // a sign is read
        { " 1. 4", 0x0084 },           // blanks before digits are skipped
        { "1.4.2", 0x0084 },           // the rest after the minor is ignored
        { "1.4-rc", 0x0004 + 0x0080 }, // '-' without beta/alpha: release
        { "1.4-beta2", 0x4084 },
        { "1.4-xalphay", 0x8084 },
        { "1.4-alpha-beta", 0x4084 }, // beta wins when both appear
        { "1.4beta", 0x0084 },        // no '-', so no tag
        { "a.b", 0x0000 },            // no digits give 0
        { "-1.4", 0xFFFF },           // negative is out of range as unsigned
        { "4294967296.0", 0xFFFF },   // 2^32 must not wrap to 0
        { "4294967300.5", 0xFFFF },
        { "1.4294967297", 0xFFFF },
        { "99999999999999.4", 0xFFFF },
        { "128.0", 0xFFFF },
        { "1.128", 0xFFFF },
        { "1", 0xFFFF },
        { "", 0xFFFF },
    };

    for (const auto& [text, code] : cases)
        EXPECT_EQ (parseVersionCode (text), code) << text;
}

TEST (FirmwareVersion, FromCodeRoundTripsEveryCodeExceptTagThree)
{
    int accepted = 0;

    // The counter is wider than the code: a 16-bit one would wrap from 0xFFFF to 0 and the loop
    // would never end.
    for (uint32_t code = 0; code <= 0xFFFF; ++code)
    {
        FirmwareVersion v;
        const auto c = static_cast<uint16_t> (code);
        const bool tagThree = (c >> 14) == 3;
        const bool ok = v.fromCode (c);

        ASSERT_EQ (ok, ! tagThree || c == 0xFFFF) << std::hex << code;

        if (! ok)
        {
            // The object was new, so unchanged here means still the invalid version.
            EXPECT_EQ (v.getCode(), 0xFFFF);
            continue;
        }

        ++accepted;
        EXPECT_EQ (v.getText(), formatVersionCode (c));

        // The invalid version is left out of the way back, since fromText refuses its text.
        if (c != 0xFFFF)
        {
            FirmwareVersion back;
            ASSERT_TRUE (back.fromText (v.getText())) << v.getText();
            EXPECT_EQ (back.getCode(), c);
            EXPECT_EQ (back.isBeta(), (c >> 14) == 1);
            EXPECT_EQ (back.isAlpha(), (c >> 14) == 2);
        }
    }

    // Three tags with 2^14 number pairs each, plus 0xFFFF: 49153 codes.
    EXPECT_EQ (accepted, 3 * 0x4000 + 1);
}

TEST (FirmwareVersion, FromCodeExamples)
{
    FirmwareVersion v;
    EXPECT_TRUE (v.fromCode (0x4085));
    EXPECT_EQ (v.getText(), "1.5-beta");
    EXPECT_TRUE (v.isBeta());

    EXPECT_FALSE (v.fromCode (0xC084));
    EXPECT_EQ (v.getCode(), 0x4085) << "a rejected code leaves the value unchanged";

    EXPECT_TRUE (v.fromCode (0xFFFF));
    EXPECT_EQ (v.getText(), "Invalid firmware");
    EXPECT_FALSE (v.isBeta());
    EXPECT_FALSE (v.isAlpha());

    EXPECT_EQ (formatVersionCode (0x0084), "1.4");
    EXPECT_EQ (formatVersionCode (0xC084), "1.4") << "tag 3 formats without a suffix";
}

// Among equal numbers the lower tag is the newer one, so codes cannot be compared as plain
// integers: 1.5-beta is 0x4085 and larger than the 0x0085 of 1.5, but older.
TEST (FirmwareVersion, OrderingComparesNumbersThenTag)
{
    // Each row: a is newer than b (and never the other way round).
    const std::pair<const char*, const char*> newer[] = {
        { "1.10", "1.9" },           { "2.0-alpha", "1.9" }, { "2.0", "2.0-beta" },  { "1.5", "1.5-beta" },
        { "1.5-beta", "1.5-alpha" }, { "1.5-alpha", "1.4" }, { "1.5", "1.5-alpha" }, { "10.0", "9.127" },
        { "4.1-alpha", "4.0" },      { "0.1", "0.0" },
    };

    for (const auto& [a, b] : newer)
    {
        EXPECT_TRUE (fromText (a).isNewerThan (fromText (b))) << a << " > " << b;
        EXPECT_FALSE (fromText (b).isNewerThan (fromText (a))) << b << " > " << a;
    }

    const auto same = fromText ("1.5");
    // The comparison is strict: equal versions are not newer than each other.
    EXPECT_FALSE (same.isNewerThan (fromText ("1.5")));
    EXPECT_TRUE (same == fromText (" 1.5 "));
    EXPECT_TRUE (same != fromText ("1.5-beta"));
}

TEST (FirmwareVersion, InvalidOrdersAsItsRawFields)
{
    // 0xFFFF gets no special treatment in the ordering. It reads as 127.127 with tag 3, so it
    // beats 126.127 by its major number. Code that looks for the newest version has to rule out
    // the invalid one itself.
    const FirmwareVersion invalid;
    EXPECT_TRUE (invalid.isNewerThan (fromText ("126.127")));
    // Same numbers as 127.127-alpha, but tag 3 is "older" than tag 2.
    EXPECT_FALSE (invalid.isNewerThan (fromText ("127.127-alpha")));
    EXPECT_TRUE (fromText ("127.127-alpha").isNewerThan (invalid));
    EXPECT_FALSE (invalid.isNewerThan (invalid));
    EXPECT_FALSE (fromText ("126.0").isNewerThan (invalid));
}
