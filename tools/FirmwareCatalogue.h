#pragma once

#include "firmware/FirmwareVersion.h"

#include <juce_core/juce_core.h>

#include <cstdint>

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

    explicit FirmwareCatalogue (juce::File rootFolder);

    /** Every well-named firmware file, ordered by path. Files that look like
        firmware but whose name does not fit their folder are described in
        skipped, when given. */
    juce::Array<Item> scan (juce::StringArray* skipped = nullptr) const;

    /** The list the server answers for a model: "FWLIST:" and one
        "<version>:<sha256>" per release, plus betas and alphas when asked for,
        separated by ";". An unknown model has no firmware and an empty list. */
    juce::String listFor (int64_t model, bool includeBeta, bool includeAlpha) const;

    /** The file published at a path below the base URL, or a non-existent
        File when nothing is published there. */
    juce::File fileAt (const juce::String& relativePath) const;

    const juce::File& getRootFolder() const noexcept { return root; }

private:
    juce::File root;
};
} // namespace Larkspur
