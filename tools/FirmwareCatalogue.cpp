/*
 * Works out what a catalogue folder offers and turns it into list text and servable files. scan()
 * finds the firmware files whose names and places agree, and listFor() hashes those that match a
 * model and its flags into one line of text. listNames() gives the fixed set of list names that
 * writeLists(), storedList() and fileAt() share. A request enters at fileAt(), which looks the
 * path up in these two sets. Results are not kept between calls, so a call works from the folder
 * as it is at that moment.
 */
#include "tools/FirmwareCatalogue.h"

#include "common/DeviceModel.h"
#include "firmware/FirmwareFile.h"
#include "firmware/FirmwareServerPaths.h"

namespace Larkspur
{
namespace
{
const char* const namePrefix = "firmware-";
const char* const nameSuffix = ".fw";
const char* const subfolders[] = { "", "beta", "alpha" };
const int64_t knownModels[] = { Tempivox, QuilloII };

/** Reads "firmware-<device>-<version>.fw" back into a model and version;
    false for a name that is not the canonical name of any firmware. */
bool parseFileName (const juce::String& name, int32_t& model, FirmwareVersion& version)
{
    if (! name.startsWith (namePrefix) || ! name.endsWith (nameSuffix))
        return false;

    // For "firmware-quillo2-1.5-beta.fw" the stem is "quillo2-1.5-beta". Cutting at the first
    // hyphen gives "quillo2" and "1.5-beta", so a device name must not hold a hyphen itself.
    const auto stem = name.substring (juce::String (namePrefix).length(), name.length() - juce::String (nameSuffix).length());
    const auto device = stem.upToFirstOccurrenceOf ("-", false, false);
    const auto versionText = stem.fromFirstOccurrenceOf ("-", false, false);

    // The model is overwritten even when the name is refused; the version is set only on success.
    model = Invalid;

    for (auto candidate : knownModels)
        if (firmwareDeviceName (candidate) == device)
            model = static_cast<int32_t> (candidate);

    FirmwareVersion parsed;

    // Writing the parsed version back must give the same text, so a second spelling of a version
    // cannot stand for the same firmware.
    if (model == Invalid || ! parsed.fromText (versionText) || parsed.getText() != versionText)
        return false;

    version = parsed;
    return true;
}
} // namespace

FirmwareCatalogue::FirmwareCatalogue (juce::File rootFolder) : root (std::move (rootFolder)) {}

juce::Array<FirmwareCatalogue::Item> FirmwareCatalogue::scan (juce::StringArray* skipped) const
{
    juce::Array<Item> items;

    for (const auto* sub : subfolders)
    {
        // The empty entry stands for the root itself, where paths have no prefix; "beta" gives
        // paths starting with "beta/".
        const auto folder = juce::String (sub).isEmpty() ? root : root.getChildFile (sub);
        const auto prefix = juce::String (sub).isEmpty() ? juce::String() : juce::String (sub) + "/";

        for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*.fw"))
        {
            Item item;
            item.file = file;
            item.path = prefix + file.getFileName();

            // The list text must lead the updater back to exactly this path.
            if (! parseFileName (file.getFileName(), item.model, item.version) ||
                firmwareFilePath (item.model, item.version) != item.path)
            {
                if (skipped != nullptr)
                    skipped->add (item.path + ": not a firmware file name for this folder");

                continue;
            }

            items.add (item);
        }
    }

    // The folder search promises no order. Sorting keeps the list text the same for the same
    // files, which matters because a list's signature covers its exact bytes.
    std::sort (items.begin(), items.end(), [] (const Item& a, const Item& b) { return a.path < b.path; });
    return items;
}

juce::String FirmwareCatalogue::listFor (int64_t model, bool includeBeta, bool includeAlpha) const
{
    juce::StringArray entries;

    for (const auto& item : scan())
    {
        if (item.model != model || (item.version.isBeta() && ! includeBeta) || (item.version.isAlpha() && ! includeAlpha))
            continue;

        juce::MemoryBlock content;

        // A file that cannot be read, perhaps removed since the scan, is left out and the other
        // entries still stand.
        if (! item.file.loadFileAsData (content))
            continue;

        entries.add (item.version.getText() + ":" + FirmwareFile::digestOf (content));
    }

    return "FWLIST:" + entries.joinIntoString (";");
}

std::vector<FirmwareCatalogue::ListName> FirmwareCatalogue::listNames()
{
    std::vector<ListName> names;

    // Two models with four flag combinations each give eight lists.
    for (auto model : knownModels)
        for (bool beta : { false, true })
            for (bool alpha : { false, true })
                names.push_back ({ model, beta, alpha, firmwareListName (model, beta, alpha) });

    return names;
}

bool FirmwareCatalogue::writeLists (juce::String& problem) const
{
    for (const auto& list : listNames())
    {
        const auto file = root.getChildFile (list.name);

        // The text goes out as UTF-8 without a byte order mark or changed line endings, so the
        // stored bytes equal what listFor() returned. Lists written before a failure stay in
        // place.
        if (! file.replaceWithText (listFor (list.model, list.includeBeta, list.includeAlpha), false, false, nullptr))
        {
            problem = "cannot write " + file.getFullPathName();
            return false;
        }
    }

    return true;
}

juce::File FirmwareCatalogue::storedList (int64_t model, bool includeBeta, bool includeAlpha) const
{
    for (const auto& list : listNames())
        if (list.model == model && list.includeBeta == includeBeta && list.includeAlpha == includeAlpha)
            return root.getChildFile (list.name);

    return {};
}

juce::File FirmwareCatalogue::fileAt (const juce::String& relativePath) const
{
    // Only names the catalogue publishes are served: nothing else in or
    // around the folder can be reached by a crafted path.
    const auto published = [this] (const juce::String& path)
    {
        // A list's signature is served only with the list itself.
        for (const auto& list : listNames())
            if (list.name == path)
                return root.getChildFile (list.name).existsAsFile() ? root.getChildFile (list.name) : juce::File();

        for (const auto& item : scan())
            if (item.path == path)
                return item.file;

        return juce::File();
    };

    // A signature is found through the file it signs: "x.fw.minisig" is looked up as "x.fw", then
    // named as its sibling. The signature's own existence is not checked, so the File returned may
    // not exist.
    if (relativePath.endsWith (signatureSuffix))
    {
        const auto signedFile = published (relativePath.dropLastCharacters (juce::String (signatureSuffix).length()));
        return signedFile == juce::File() ? juce::File() : signedFile.getSiblingFile (signedFile.getFileName() + signatureSuffix);
    }

    return published (relativePath);
}
} // namespace Larkspur
