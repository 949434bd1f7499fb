#include "cli/CommandLine.h"
#include "common/StopSignals.h"

#if LARKSPUR_CLI_WITH_SIMULATION
#include "cli/simulation/SimulatedWorld.h"
#endif

#include <juce_events/juce_events.h>

int main (int argc, char* argv[])
{
    // From the start: a reader that goes away (`| head -1`) must not end the
    // program before its job has even begun.
    Larkspur::StopSignals::install();

    // The message manager on this thread: the engine's device-list notices
    // arrive as messages, which the job's wait runs.
    juce::ScopedJuceInitialiser_GUI juce;

    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

#if LARKSPUR_CLI_WITH_SIMULATION
    const Larkspur::Cli::SimulationFactory simulation = Larkspur::Cli::SimulatedWorld::create;
#else
    const Larkspur::Cli::SimulationFactory simulation;
#endif

    return Larkspur::Cli::runCommandLine (arguments, simulation);
}
