#pragma once

#include "cli/ExitCode.h"

#include <juce_core/juce_core.h>

namespace Larkspur::Cli
{
/** The exit code for a failure the update task reported in its own words:
    the task answers texts, so the class is found by comparing with the
    same texts it builds. subject is the version (or file label) the job
    worked on. Anything not recognised is a failure on the device. */
ExitCode exitCodeForTaskError (const juce::String& error, const juce::String& subject);

/** The exit code for a job that failed with this error, given whether it
    had begun writing: a device that left before anything was written still
    holds its firmware, and starting over is all it takes; one that left
    while being written is half-written and needs recover, a failure on the
    device. */
ExitCode exitCodeForJobError (const juce::String& error, const juce::String& subject, bool beganWriting);
} // namespace Larkspur::Cli
