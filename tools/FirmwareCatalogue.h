#pragma once

#include "firmware/FirmwareVersion.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace Larkspur
{
/** A folder of firmware files laid out as the firmware server publishes
    them: releases at the top, betas in "beta/", alphas in "alpha/", each
    named "firmware-<device>-<version>.fw". The folder is read afresh on every
    call, so files can be added or replaced while a server runs. The files'
    contents are not checked: a maker (or a test) may serve broken ones. */
class FirmwareCatalogue
{
public:
    struct Item
    {
        int32_t model = 0;
        FirmwareVersion version;
        juce::String path; ///< relative to the base URL, e.g. "beta/firmware-quillo2-1.5-beta.fw"
        juce::File file;
    };

    /** One list the server answers: a known model and a flag combination,
        published as a file named firmwareListName (...) so that the maker
        can sign it. */
    struct ListName
    {
        int64_t model = 0;
        bool includeBeta = false;
        bool includeAlpha = false;
        juce::String name;
    };

    explicit FirmwareCatalogue (juce::File rootFolder);

    /** Every list a catalogue publishes, whether its folder has it or not. */
    static std::vector<ListName> listNames();

    /** Every well-named firmware file, ordered by path. Files that look like
        firmware but whose name does not fit their folder are described in
        skipped, when given. */
    juce::Array<Item> scan (juce::StringArray* skipped = nullptr) const;

    /** The list the server answers for a model: "FWLIST:" and one
        "<version>:<sha256>" per release, plus betas and alphas when asked for,
        separated by ";". An unknown model has no firmware and an empty list. */
    juce::String listFor (int64_t model, bool includeBeta, bool includeAlpha) const;

    /** Writes every list of listNames() into the folder as listFor()
        answers it now. False, with the file named in problem, when one
        could not be written. */
    bool writeLists (juce::String& problem) const;

    /** The list file stored for a model and its flags, or a non-existent
        File when the folder has none (or the model is unknown). Once the
        maker has written and signed the lists, these bytes are the list. */
    juce::File storedList (int64_t model, bool includeBeta, bool includeAlpha) const;

    /** The file published at a path below the base URL, or a non-existent
        File when nothing is published there: a firmware file, a stored list,
        or the ".minisig" of either. */
    juce::File fileAt (const juce::String& relativePath) const;

    const juce::File& getRootFolder() const noexcept { return root; }

private:
    juce::File root;
};
} // namespace Larkspur
