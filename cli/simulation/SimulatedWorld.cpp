/*
 * Runs a command against simulated devices in place of real ones. create takes the state from a
 * file or a scenario, the constructor builds a DemoWorld from it and puts the saved pages and
 * faults into its devices, and close reads the devices back and saves them. Throughout, device i
 * of the simulation is entry i of state.devices, and all copying between the two relies on that
 * order.
 */
#include "cli/simulation/SimulatedWorld.h"

#include "cli/ExitCode.h"
#include "device/BootloaderProtocol.h"

namespace Larkspur::Cli
{
namespace
{
/** A restart under way when the command ends is let finish before the
    device is written down: a real device would finish it too. */
constexpr int settleTimeoutMs = 10000;
// Erased flash reads as 0xFF, so a page holding nothing else need not be saved.
constexpr uint8_t blankByte = 0xFF;

bool isBlank (const juce::MemoryBlock& page)
{
    for (size_t i = 0; i < page.getSize(); ++i)
        if (static_cast<uint8_t> (page[i]) != blankByte)
            return false;

    return true;
}

// Keeps the order of the devices, which the constructor and close need to match them by index.
std::vector<SimulatedDeviceSettings> settingsOf (const SimulationState& state)
{
    std::vector<SimulatedDeviceSettings> settings;

    for (const auto& device : state.devices)
        settings.push_back (device.settings);

    return settings;
}
} // namespace

std::unique_ptr<EnvironmentSource> SimulatedWorld::create (const CliOptions& options, juce::String& problem, int& exitCode)
{
    SimulationState state;
    juce::File file;

    // Without the option the file stays a default juce::File, which close takes to mean that
    // nothing is to be saved.
    if (options.stateFile.isNotEmpty())
        file = juce::File::getCurrentWorkingDirectory().getChildFile (options.stateFile);

    // An existing state file wins and the scenario is not even looked at. A named file that does
    // not exist yet starts from the scenario, and close then creates it.
    if (file.existsAsFile())
    {
        if (! SimulationState::load (file, state, problem))
        {
            exitCode = exitDataError;
            return nullptr;
        }
    }
    else if (! SimulationState::fromScenario (options.scenario, state))
    {
        problem = "Unknown scenario '" + options.scenario + "': use normal, none, two, bootloader or bootloader-empty";
        exitCode = exitUsage;
        return nullptr;
    }

    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<SimulatedWorld> world (new SimulatedWorld (std::move (state), file));

    if (! world->world->isReady())
    {
        problem = world->world->getProblem();
        exitCode = exitSoftware;
        return nullptr;
    }

    return world;
}

// Members are initialised in the order of their declaration, so state is already filled when
// settingsOf reads it. Moving world ahead of state in the class would break this.
SimulatedWorld::SimulatedWorld (SimulationState initial, juce::File file)
    : state (std::move (initial)), stateFile (std::move (file)), world (std::make_unique<DemoWorld> (settingsOf (state)))
{
    auto& sim = world->simulation();

    for (int i = 0; i < sim.deviceCount(); ++i)
    {
        const auto& saved = state.devices[static_cast<size_t> (i)];

        for (const auto& [number, data] : saved.pages)
            sim.device (i).setFlashPage (number, data);

        // Both commands reply late every time, not just once; a loaded state has the delay capped
        // below the read's time-out.
        if (saved.slowFlashMs > 0)
            for (const auto command : { BootloaderProtocol::checkCrc, BootloaderProtocol::programPage })
                sim.device (i).faults().failCommand (command, Fault::lateReply (saved.slowFlashMs), Times::always);

        sim.usb().setHeldByAnotherProgram (sim.device (i), saved.heldByAnotherProgram);

        // Tests whether a command is set and not its value, as 0 is a command too.
        if (saved.unplugAtCommand)
            sim.device (i).faults().failCommand (static_cast<uint8_t> (*saved.unplugAtCommand), Fault::disconnect);
    }
}

UpdaterEnvironment SimulatedWorld::environment()
{
    auto environment = world->environment();
    return state.firmwarePublicKey ? environment.withFirmwarePublicKey (*state.firmwarePublicKey) : environment;
}

bool SimulatedWorld::close (juce::String& problem)
{
    if (stateFile == juce::File())
        return true;

    auto& sim = world->simulation();

    for (int i = 0; i < sim.deviceCount(); ++i)
    {
        auto& device = sim.device (i);
        auto& saved = state.devices[static_cast<size_t> (i)];
        device.waitUntilSettled (settleTimeoutMs);

        saved.settings.firmwareVersion = device.storedVersion();

        // An absent device has no mode to start in, so the one saved before is kept for the next
        // command.
        if (const auto mode = device.mode(); mode != DeviceMode::absent)
            saved.settings.initialMode = mode;

        // Emptied first, so that pages erased during the command also vanish from the file.
        saved.pages.clear();

        for (int page = 0; page < static_cast<int> (BootloaderProtocol::flashPageCount); ++page)
            if (const auto data = device.flashPage (page); ! isBlank (data))
                saved.pages[page] = data;
    }

    // The fault settings were not touched above, so slow flash, a held device and an unplugging
    // are saved as they came and apply to the next command too.
    return state.save (stateFile, problem);
}
} // namespace Larkspur::Cli
