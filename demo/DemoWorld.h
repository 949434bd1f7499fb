#pragma once

#include "simulator/Simulation.h"
#include "tools/CatalogueServer.h"
#include "update/UpdaterEnvironment.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

namespace Larkspur
{
/** Everything the demo stands in for: a Tempivox with firmware 1.4 on
    simulated MIDI ports and USB bus, with the simulator's own timing (its
    restarts take as long as a real device's), and a firmware server on
    127.0.0.1 that offers 1.5 from a catalogue folder written at start. */
class DemoWorld
{
public:
    static constexpr const char* installedVersion = "1.4";
    static constexpr const char* offeredVersion = "1.5";

    DemoWorld();

    /** The same world with other devices plugged in (none, several, one in
        its bootloader), in this order. */
    explicit DemoWorld (const std::vector<SimulatedDeviceSettings>& devices);

    ~DemoWorld();

    /** False when the catalogue could not be written or served; the reason
        is in getProblem(). */
    bool isReady() const noexcept { return problem.isEmpty(); }
    const juce::String& getProblem() const noexcept { return problem; }

    /** The update task's way to the simulated device and the local server,
        with the program's own poll steps. Valid while this object lives. */
    UpdaterEnvironment environment();

    juce::String getServerUrl() const { return server != nullptr ? server->getBaseUrl() : juce::String(); }

    Simulation& simulation() noexcept { return sim; }

    /** The Tempivox the demo starts with. */
    static SimulatedDeviceSettings installedDevice();

private:
    bool writeCatalogue();

    // The pages the offered firmware fills; the rest of its span is erased.
    static constexpr uint32_t firstPage = 4;
    static constexpr uint32_t pageCount = 24;

    Simulation sim;
    juce::TemporaryFile catalogueFolder;
    std::unique_ptr<CatalogueServer> server;
    juce::String problem;

    JUCE_DECLARE_NON_COPYABLE (DemoWorld)
};
} // namespace Larkspur
