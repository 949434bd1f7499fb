#pragma once

#include <juce_core/juce_core.h>

#include <map>

namespace Larkspur::RealStack
{
/** One program run to its end in the guest, as a script runs it: stdin from
    /dev/null, stdout and stderr captured apart, killed by its process id
    when it outlives its time. Both outputs are also written to the test's
    log, so a failing case shows what the program said. */
struct GuestProgram
{
    int exitCode = -1;
    bool timedOut = false;
    juce::String out;
    juce::String err;

    /** argv[0] is the program's path. Environment entries are added to this
        process's own, replacing any of the same name. */
    static GuestProgram
    run (const juce::StringArray& argv, int timeoutMs, const std::map<juce::String, juce::String>& environment = {});

    /** stdout parsed as JSON (a void var when it is not). */
    juce::var json() const;
};
} // namespace Larkspur::RealStack
