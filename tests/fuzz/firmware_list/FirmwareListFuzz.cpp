// The firmware list body as the server sends it: decoded, prefix checked,
// tokens parsed into entries and sorted newest first.
//
// Input: the response body.

#include "firmware/BodyText.h"
#include "firmware/FirmwareList.h"
#include "tests/fuzz/FuzzCheck.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace
{
using namespace Larkspur;

// Never contacted: only the body is judged.
const char* const unusedServer = "https://firmware.invalid/";

std::vector<std::pair<uint16_t, juce::String>> sortedPairs (const FirmwareList& list)
{
    std::vector<std::pair<uint16_t, juce::String>> pairs;

    for (const auto& entry : list.getEntries())
        pairs.emplace_back (entry.version.getCode(), entry.sha256);

    std::sort (pairs.begin(), pairs.end());
    return pairs;
}

void checkEntries (const FirmwareList& list)
{
    const auto& entries = list.getEntries();
    LARKSPUR_FUZZ_CHECK (list.getVersionStrings().size() == entries.size());

    for (int i = 0; i < entries.size(); ++i)
    {
        const auto& entry = entries.getReference (i);
        LARKSPUR_FUZZ_CHECK (entry.version.isValid());
        LARKSPUR_FUZZ_CHECK (entry.version.getText() == formatVersionCode (entry.version.getCode()));
        LARKSPUR_FUZZ_CHECK (list.getVersionStrings()[i] == entry.version.getText());
        LARKSPUR_FUZZ_CHECK (entry.sha256.length() == FirmwareEntry::digestLength);
        LARKSPUR_FUZZ_CHECK (entry.sha256.containsOnly ("0123456789abcdef"));

        // Newest first: no entry is newer than the one before it.
        if (i > 0)
            LARKSPUR_FUZZ_CHECK (! entry.version.isNewerThan (entries.getReference (i - 1).version));
    }
}

/** The entries written back as a list read as the same entries. */
void checkRoundTrip (const FirmwareList& list)
{
    juce::StringArray tokens;

    for (const auto& entry : list.getEntries())
        tokens.add (entry.version.getText() + ":" + entry.sha256);

    const auto text = juce::String (FirmwareList::listPrefix) + tokens.joinIntoString (";");
    const juce::MemoryBlock body (text.toRawUTF8(), text.getNumBytesAsUTF8());

    FirmwareList again (unusedServer);
    LARKSPUR_FUZZ_CHECK (again.readListBody (body) == ListFetchResult::ok);
    LARKSPUR_FUZZ_CHECK (again.getVersionStrings() == list.getVersionStrings());
    LARKSPUR_FUZZ_CHECK (sortedPairs (again) == sortedPairs (list));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    FirmwareList list (unusedServer);
    const juce::MemoryBlock body (data, size);
    const auto result = list.readListBody (body);

    checkEntries (list);

    switch (result)
    {
        case ListFetchResult::ok:
            LARKSPUR_FUZZ_CHECK (list.getNumEntries() > 0);
            checkRoundTrip (list);
            break;
        case ListFetchResult::downloadFailed:
            // Only a body that decodes to no text at all.
            LARKSPUR_FUZZ_CHECK (textOfBody (body).isEmpty());
            LARKSPUR_FUZZ_CHECK (list.getNumEntries() == 0);
            break;
        case ListFetchResult::invalidList:
            break;
        case ListFetchResult::notSigned:
            // Signatures are judged before a body is read, never by it.
            LARKSPUR_FUZZ_CHECK (false);
            break;
    }

    // The text after the prefix parses the same way on its own.
    const auto text = textOfBody (body);

    if (text.startsWith (FirmwareList::listPrefix))
    {
        FirmwareList direct (unusedServer);
        const bool parsed = direct.parse (text.substring (juce::String (FirmwareList::listPrefix).length()));
        checkEntries (direct);
        LARKSPUR_FUZZ_CHECK ((result == ListFetchResult::ok) == (parsed && direct.getNumEntries() > 0));
        LARKSPUR_FUZZ_CHECK (direct.getVersionStrings() == list.getVersionStrings());
    }

    return 0;
}
