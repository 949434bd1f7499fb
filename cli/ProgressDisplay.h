#pragma once

#include <juce_core/juce_core.h>

#include <cstdio>

namespace Larkspur::Cli
{
/** Shows a running job's status line and progress: on a terminal one line
    redrawn in place with a text bar, otherwise a plain line for every new
    status and for every quarter of progress within it. */
class ProgressDisplay
{
public:
    /** A null stream shows no progress (--quiet); notes still go to stderr. */
    ProgressDisplay (std::FILE* stream, bool isTerminal);

    void show (const juce::String& status, double progress);

    /** Ends the redrawn line. */
    void finish();

    /** A line on stderr between two progress steps, after the redrawn line
        is ended. */
    void note (const juce::String& text);

    /** The redrawn line for a status and a progress from 0 to 1. */
    static juce::String barLine (const juce::String& status, double progress);

    static constexpr int barWidth = 30;
    static constexpr int plainSteps = 4;

private:
    std::FILE* stream;
    bool terminal;
    juce::String lastStatus;
    int lastStep = -1;
    int lastLineLength = 0;
    bool drawn = false;
};
} // namespace Larkspur::Cli
