/*
 * Feeds list texts to FirmwareList::parse and checks the order, the digests and what remains after
 * a bad token. A list text is a row of version:digest pairs joined by semicolons, which listOf
 * builds with a different digest for each entry. The parse tests work on text alone and request
 * nothing from the address they pass. The last tests cover the default server and which server
 * addresses are accepted.
 */
#include "firmware/FirmwareList.h"
#include "LarkspurBuildSettings.h"
#include "firmware/FirmwareServerPaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace Larkspur;

namespace
{
// Pads to 64 hex digits, the length of a SHA-256 digest: 0xAB becomes 62 zeros followed by "ab".
juce::String digest (int seed) { return juce::String::toHexString (seed).paddedLeft ('0', 64); }

juce::String listOf (const std::vector<const char*>& versions)
{
    juce::StringArray entries;

    for (size_t i = 0; i < versions.size(); ++i)
        entries.add (juce::String (versions[i]) + ":" + digest ((int) i));

    return entries.joinIntoString (";");
}
} // namespace

TEST (FirmwareList, ParseKeepsEntriesNewestFirstWhateverTheirOrder)
{
    std::vector<const char*> versions{ "1.4", "1.5-beta", "1.5", "1.10", "1.9", "2.0-alpha", "1.5-alpha", "0.1", "2.0" };
    // Numbers compare as numbers, so 1.10 comes before 1.9. Among equal numbers the release comes
    // first, then beta, then alpha.
    const juce::StringArray expected{ "2.0", "2.0-alpha", "1.10", "1.9", "1.5", "1.5-beta", "1.5-alpha", "1.4", "0.1" };

    // Both this sort and next_permutation compare the pointers, not the texts. The sorted start is
    // what lets the loop run through all 720 arrangements of the first six entries; the last three
    // stay in place.
    std::sort (versions.begin(), versions.end());

    do
    {
        FirmwareList list ("http://127.0.0.1:1/");
        ASSERT_TRUE (list.parse (listOf (versions)));
        ASSERT_EQ (list.getVersionStrings(), expected) << listOf (versions);
    } while (std::next_permutation (versions.begin(), versions.begin() + 6));
}

TEST (FirmwareList, ParseKeepsRepeatedVersionsNextToEachOther)
{
    juce::Random random (7);
    const char* pool[] = { "1.0", "1.1", "1.1-beta", "2.0" };

    for (int round = 0; round < 200; ++round)
    {
        std::vector<const char*> versions;

        // The start value is drawn once, so the loop runs 1 to 12 times. With four versions to
        // pick from, more than four entries must contain a repeat.
        for (int i = random.nextInt (12) + 1; --i >= 0;)
            versions.push_back (pool[random.nextInt (4)]);

        FirmwareList list ("http://127.0.0.1:1/");
        ASSERT_TRUE (list.parse (listOf (versions)));
        ASSERT_EQ (list.getNumEntries(), (int) versions.size());

        // Asks only that no entry is newer than the one before it, because equal versions are
        // newer in neither direction.
        for (int i = 1; i < list.getNumEntries(); ++i)
            ASSERT_FALSE (list.getEntry (i).version.isNewerThan (list.getEntry (i - 1).version)) << listOf (versions);
    }
}

TEST (FirmwareList, ParseStoresDigestsInLowerCaseWithTheirVersion)
{
    FirmwareList list ("http://127.0.0.1:1/");
    ASSERT_TRUE (list.parse ("1.4:" + digest (0xAB).toUpperCase() + ";1.5:" + digest (0xCD)));
    EXPECT_EQ (list.getEntry (0).version.getText(), "1.5");
    EXPECT_EQ (list.getEntry (0).sha256, digest (0xCD));
    EXPECT_EQ (list.getEntry (1).sha256, digest (0xAB));
}

TEST (FirmwareList, ParseStopsAtTheFirstBadTokenKeepingWhatCameBefore)
{
    FirmwareList list ("http://127.0.0.1:1/");
    // The leading zero in 1.04 makes that token bad. The 1.6 after it is well formed but never
    // reached, so it must not show up although it would be the newest.
    EXPECT_FALSE (list.parse ("1.4:" + digest (1) + ";1.04:" + digest (2) + ";1.6:" + digest (3)));
    EXPECT_EQ (list.getVersionStrings(), juce::StringArray ({ "1.4" }));

    // An empty text is a valid list of no entries, and parsing it drops the 1.4 left from the call
    // before.
    EXPECT_TRUE (list.parse (""));
    EXPECT_EQ (list.getNumEntries(), 0);
}

TEST (FirmwareList, DefaultsToTheConfiguredServer)
{
    EXPECT_EQ (FirmwareList().getBaseUrl(), juce::String (BuildSettings::firmwareServerBaseUrl));
}

TEST (FirmwareList, AcceptsOnlyHttpsOrPlainHttpOn127001)
{
    struct Case
    {
        const char* url;
        bool accepted;
    };

    const Case cases[] = {
        { "https://firmware.larkspur.example/", true },
        { "https://192.0.2.7:8443/fw/", true },
        { "http://127.0.0.1:8080/", true },
        { "http://127.0.0.1/", true },
        { "http://127.0.0.1", true },
        { "http://firmware.larkspur.example/", false },
        { "HTTPS://firmware.larkspur.example/", false },
        { "ftp://firmware.larkspur.example/", false },
        { "file:///srv/firmware/", false },
        { "firmware.larkspur.example/", false },
        { "", false },
        { "http://localhost:8080/", false },
        { "http://127.0.0.2:8080/", false },
        { "http://127.0.0.1:/", false },
        { "http://127.0.0.1:123456/", false },
        { "http://127.0.0.1.larkspur.example/", false },
        { "http://127.0.0.1:80@firmware.larkspur.example/", false },
        { "http://127.0.0.1@firmware.larkspur.example/", false },
        { " https://firmware.larkspur.example/", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (isAcceptedServerUrl (c.url), c.accepted) << c.url;
}
