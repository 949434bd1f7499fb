#pragma once

#include "cli/CliOptions.h"
#include "cli/Session.h"

#include <functional>
#include <memory>

namespace Larkspur::Cli
{
/** Makes the simulated world for --simulate; null with the reason and the
    exit code when it cannot. Empty in a build without the simulator. */
using SimulationFactory =
    std::function<std::unique_ptr<EnvironmentSource> (const CliOptions&, juce::String& problem, int& exitCode)>;

/** Makes the environment of a run without --simulate. */
using SystemSourceFactory = std::function<std::unique_ptr<EnvironmentSource>()>;

/** The whole program after JUCE is set up, on the message thread: parses
    the arguments, runs the command and answers the exit code. The program
    reaches the computer's own devices and the build settings' server; a
    test build may hand over another source for them. */
int runCommandLine (const juce::StringArray& arguments,
                    const SimulationFactory& simulation,
                    const SystemSourceFactory& system = makeSystemEnvironmentSource);
} // namespace Larkspur::Cli
