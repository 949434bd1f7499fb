#pragma once

#include "cli/Report.h"

namespace Larkspur::Cli
{
/** Asks before anything is written to the device: true with --yes, or when
    the person at the terminal answers yes. Without a terminal on stdin and
    without --yes, or with --json, it refuses at once (a script must not hang
    on a question), and says so through the report. */
/** The answers that go ahead: "y" and "yes" in any case, nothing else. */
bool isYes (const juce::String& answer);

bool confirmWrite (Report& report, bool assumeYes, const juce::String& question);
} // namespace Larkspur::Cli
