#include "cli/Confirmation.h"

#include "cli/Terminal.h"

namespace Larkspur::Cli
{
bool isYes (const juce::String& answer) { return answer.equalsIgnoreCase ("y") || answer.equalsIgnoreCase ("yes"); }

bool confirmWrite (Report& report, bool assumeYes, const juce::String& question)
{
    if (assumeYes)
        return true;

    // A script that reads JSON reads it from our stdout; a question would
    // wait for an answer nobody reads for.
    if (report.isJson())
    {
        report.error ("Not confirmed: this writes to the device, and --json never asks. Add --yes to go ahead.");
        return false;
    }

    if (! Terminal::isTerminal (stdin))
    {
        report.error ("Not confirmed: this writes to the device, and there is no terminal to ask on. "
                      "Add --yes to go ahead without a question.");
        return false;
    }

    Terminal::write (stdout, question + " [y/N] ");

    if (juce::String answer; Terminal::readLine (answer) && isYes (answer))
        return true;

    report.error ("Not confirmed: nothing was written.");
    return false;
}
} // namespace Larkspur::Cli
