#pragma once

#include "signing/MinisignPublicKey.h"
#include "tools/FirmwareCatalogue.h"
#include "tools/MinisignSecretKey.h"

#include <juce_core/juce_core.h>

namespace Larkspur
{
/** A catalogue's signatures: a ".minisig" next to every firmware file and
    every list file, each naming its own file, as `minisign -S -m` leaves
    them. */
namespace CatalogueSignatures
{
/** Writes the lists afresh and signs them and every firmware file with the
    key, in-process, as the demo and the tests publish. False, with the
    reason in problem, when a file could not be read or written. */
bool signAll (const FirmwareCatalogue& catalogue, const MinisignSecretKey& key, juce::String& problem);

/** What keeps the catalogue from being published for this key, one line per
    offending file ("<name>: <what is wrong>"): a firmware file without a
    valid signature, a list file that is missing, stale (not what the
    folder's firmware files give today) or without a valid signature. Empty
    when an updater with the key would accept every list and file. */
juce::StringArray problems (const FirmwareCatalogue& catalogue, const MinisignPublicKey& key);
} // namespace CatalogueSignatures
} // namespace Larkspur
