#pragma once

#include "cli/Report.h"

namespace Larkspur::Cli
{
/** Asks before anything is written to the device: true with --yes, or when
    the person at the terminal answers yes. Without a terminal on stdin and
    without --yes it refuses at once (a script must not hang on a question),
    and says so through the report. */
bool confirmWrite (Report& report, bool assumeYes, const juce::String& question);
} // namespace Larkspur::Cli
