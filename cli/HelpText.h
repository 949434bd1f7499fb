#pragma once

#include <juce_core/juce_core.h>

namespace Larkspur::Cli
{
/** What --help prints: commands, options and the exit codes. */
juce::String helpText (bool simulationBuiltIn);

/** What --version prints. */
juce::String versionText();
} // namespace Larkspur::Cli
