#include "cli/CommandLine.h"
#include "common/StopSignals.h"

#if LARKSPUR_CLI_WITH_SIMULATION
#include "cli/simulation/SimulatedWorld.h"
#endif

#include <juce_events/juce_events.h>

#if JUCE_WINDOWS
// <shellapi.h> needs what <windows.h> declares.
#include <windows.h>

#include <shellapi.h>
#endif

namespace
{
/** The arguments after the program's name. On Windows main()'s argv is in
    the ANSI code page, which turns a file name outside it into '?' and
    one inside it into bytes that are not UTF-8: read the UTF-16 command
    line instead, split by the same rules. */
juce::StringArray commandLineArguments (int argc, char* argv[])
{
    juce::StringArray arguments;
#if JUCE_WINDOWS
    int count = 0;

    if (auto** wide = CommandLineToArgvW (GetCommandLineW(), &count))
    {
        for (int i = 1; i < count; ++i)
            arguments.add (juce::String (wide[i]));

        LocalFree (wide);
        return arguments;
    }
#endif

    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    return arguments;
}
} // namespace

int main (int argc, char* argv[])
{
    // From the start: a reader that goes away (`| head -1`) must not end the
    // program before its job has even begun.
    Larkspur::StopSignals::install();

    // The message manager on this thread: the engine's device-list notices
    // arrive as messages, which the job's wait runs.
    juce::ScopedJuceInitialiser_GUI juce;

#if LARKSPUR_CLI_WITH_SIMULATION
    const Larkspur::Cli::SimulationFactory simulation = Larkspur::Cli::SimulatedWorld::create;
#else
    const Larkspur::Cli::SimulationFactory simulation;
#endif

    return Larkspur::Cli::runCommandLine (commandLineArguments (argc, argv), simulation);
}
