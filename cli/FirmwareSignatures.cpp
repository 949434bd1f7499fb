/*
 * Sorts the environment's firmware public key text into three cases: no key, a key that cannot be
 * read, or a printable id. describe and jsonValue both build on that one answer from keyId.
 */
#include "cli/FirmwareSignatures.h"

#include "signing/MinisignPublicKey.h"

namespace Larkspur::Cli::FirmwareSignatures
{
juce::String keyId (const UpdaterEnvironment& environment)
{
    const auto& text = environment.getFirmwarePublicKey();

    if (text.isEmpty())
        return {};

    if (const auto key = MinisignPublicKey::fromText (text.toStdString()))
        return juce::String (key->keyIdText());

    return unreadableKey;
}

juce::String describe (const UpdaterEnvironment& environment)
{
    const auto id = keyId (environment);

    if (id.isEmpty())
        return "Firmware signatures: not checked (this build has no maker's key)";

    // Has to come before the last return, which would otherwise print the marker as if it were a
    // key id.
    if (id == unreadableKey)
        return "Firmware signatures: checked, but the maker's key cannot be read, so no firmware is accepted";

    return "Firmware signatures: checked with the maker's key " + id;
}

juce::var jsonValue (const UpdaterEnvironment& environment)
{
    // An unreadable key reaches scripts as the marker text; null is left for a build or world
    // without a key.
    const auto id = keyId (environment);
    return id.isEmpty() ? juce::var() : juce::var (id);
}
} // namespace Larkspur::Cli::FirmwareSignatures
