#include "cli/Confirmation.h"

#include "cli/Terminal.h"

namespace Larkspur::Cli
{
bool confirmWrite (Report& report, bool assumeYes, const juce::String& question)
{
    if (assumeYes)
        return true;

    if (! Terminal::isTerminal (stdin))
    {
        report.error ("Not confirmed: this writes to the device, and there is no terminal to ask on. "
                      "Add --yes to go ahead without a question.");
        return false;
    }

    // The question goes to the terminal even beside JSON: stdout stays the
    // object alone.
    Terminal::write (report.isJson() ? stderr : stdout, question + " [y/N] ");

    juce::String answer;

    if (Terminal::readLine (answer) && (answer.equalsIgnoreCase ("y") || answer.equalsIgnoreCase ("yes")))
        return true;

    report.error ("Not confirmed: nothing was written.");
    return false;
}
} // namespace Larkspur::Cli
