#pragma once

#include "update/UpdaterEnvironment.h"

#include <juce_core/juce_core.h>

namespace Larkspur::Cli
{
/** How the program tells which maker's key, if any, the firmware list and
    files must be signed with: the environment's, so that a simulated world
    that trusts its own key shows that one. */
namespace FirmwareSignatures
{
/** The key id as minisign prints it (16 hexadecimal digits); empty when
    firmware is not checked by signature, unreadableKey for a key text the
    program cannot read (which lets no firmware through). */
juce::String keyId (const UpdaterEnvironment& environment);

inline constexpr const char* unreadableKey = "unreadable";

/** The line --version prints under the program's version. */
juce::String describe (const UpdaterEnvironment& environment);

/** "firmwareSignatureKey" as scripts read it: the key id, or null. */
juce::var jsonValue (const UpdaterEnvironment& environment);
} // namespace FirmwareSignatures
} // namespace Larkspur::Cli
