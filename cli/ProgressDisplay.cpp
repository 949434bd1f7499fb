/*
 * Shows a job's steps as a bar redrawn in place on a terminal, or as separate lines elsewhere.
 * show remembers what it wrote last, to overwrite it or to leave out repeats, and finish has to
 * follow the last step so that later output starts on a fresh line.
 */
#include "cli/ProgressDisplay.h"

#include "cli/Terminal.h"

namespace Larkspur::Cli
{
namespace
{
constexpr int percent = 100;
} // namespace

ProgressDisplay::ProgressDisplay (std::FILE* s, bool isTerminal) : stream (s), terminal (isTerminal) {}

juce::String ProgressDisplay::barLine (const juce::String& status, double progress)
{
    // Some steps count a little past 1.0 before they settle on it.
    const auto clamped = juce::jlimit (0.0, 1.0, progress);
    // With 30 cells, 0.5 gives 15 hashes and 15 dashes; the clamping keeps both counts from going
    // negative.
    const auto filled = juce::roundToInt (clamped * barWidth);

    return "[" + juce::String::repeatedString ("#", filled) + juce::String::repeatedString ("-", barWidth - filled) + "] " +
           juce::String (juce::roundToInt (clamped * percent)).paddedLeft (' ', 3) + "% " + status;
}

void ProgressDisplay::show (const juce::String& status, double progress)
{
    if (stream == nullptr)
        return;

    if (terminal)
    {
        const auto text = barLine (status, progress);
        // Blanks out the tail of a longer line before: 40 characters after 52 get 12 spaces.
        const auto padding = juce::jmax (0, lastLineLength - text.length());
        Terminal::write (stream, "\r" + text + juce::String::repeatedString (" ", padding));
        lastLineLength = text.length();
        drawn = true;
        return;
    }

    // Cuts down to whole quarters: 0.6 * 4 = 2.4 gives step 2, printed as 50%.
    const auto step = juce::jlimit (0, plainSteps, static_cast<int> (progress * plainSteps));

    if (status != lastStatus)
    {
        lastStatus = status;
        lastStep = step;

        if (status.isNotEmpty())
            Terminal::writeLine (stream, status);

        return;
    }

    // A jump over several quarters prints only the one reached, and a step back prints nothing.
    if (step > lastStep && status.isNotEmpty())
        Terminal::writeLine (stream, "  " + juce::String (step * percent / plainSteps) + "%");

    lastStep = juce::jmax (lastStep, step);
}

void ProgressDisplay::note (const juce::String& text)
{
    finish();
    Terminal::writeLine (stderr, text);
}

void ProgressDisplay::finish()
{
    // Clearing drawn below makes a second call harmless: it adds no empty line.
    if (terminal && drawn)
        Terminal::write (stream, "\n");

    drawn = false;
}
} // namespace Larkspur::Cli
