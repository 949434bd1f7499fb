#pragma once

#include "cli/CliOptions.h"
#include "cli/Session.h"
#include "cli/simulation/SimulationState.h"
#include "demo/DemoWorld.h"

#include <memory>

namespace Larkspur::Cli
{
/** --simulate: the demo's world (simulated devices with a real device's
    timing, a firmware server on 127.0.0.1 offering FW 1.5) in place of the
    computer's own ports and bus. With a state file the devices are made from
    it when it exists (otherwise from the scenario) and written back to it
    once the command is done. */
class SimulatedWorld final : public EnvironmentSource
{
public:
    /** Null with the reason and an exit code when the state file or the
        scenario is bad or the world cannot be set up. */
    static std::unique_ptr<EnvironmentSource> create (const CliOptions& options, juce::String& problem, int& exitCode);

    UpdaterEnvironment environment() override;
    bool close (juce::String& problem) override;

private:
    SimulatedWorld (SimulationState initial, juce::File stateFile);

    SimulationState state;
    juce::File stateFile;
    std::unique_ptr<DemoWorld> world;
};
} // namespace Larkspur::Cli
