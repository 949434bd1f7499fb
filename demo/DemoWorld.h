#pragma once

#include "common/DeviceModel.h"
#include "simulator/Simulation.h"
#include "tools/CatalogueServer.h"
#include "update/UpdaterEnvironment.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace Larkspur
{
/** One firmware file of the demo's catalogue: it fills the pages firstPage
    to lastPage(), page p with FirmwareFileWriter::patternPage (p +
    patternOffset), so a test can tell from a device's flash which file was
    written there. No page holds the same bytes in two files. Every range
    lies within the span an update of these versions writes (pages 4 to 31),
    whose other pages the update erases. */
struct DemoFirmware
{
    DeviceModel model;
    const char* version;
    uint32_t firstPage;
    uint32_t pageCount;
    uint32_t patternOffset;

    constexpr uint32_t lastPage() const noexcept { return firstPage + pageCount - 1; }

    /** What the file holds for a page of its range. */
    juce::MemoryBlock pageData (uint32_t page) const;
};

/** Everything the demo stands in for: a Tempivox with firmware 1.4 on
    simulated MIDI ports and USB bus, with the simulator's own timing (its
    restarts take as long as a real device's), and a firmware server on
    127.0.0.1 serving a catalogue folder written at start, its lists and
    files signed with the build's demo key, which environment() trusts, so
    that the demo runs the signed path a real build does. The newest public
    Tempivox firmware is 1.5, so the window offers 1.5 and then says "Up to
    date"; the catalogue also holds an older release, a beta (listed only
    when betas are asked for) and a Quillo II release, for the command
    line's versions, betas and downgrades. */
class DemoWorld
{
public:
    static constexpr const char* installedVersion = "1.4";
    static constexpr const char* offeredVersion = "1.5";

    /** The newest public Tempivox release: pages 4 to 27, each from its own
        number's pattern. */
    static constexpr DemoFirmware tempivoxLatest{ Tempivox, offeredVersion, 4, 24, 0 };

    /** An older Tempivox release, below the installed 1.4: pages 4 to 21. */
    static constexpr DemoFirmware tempivoxOlder{ Tempivox, "1.3", 4, 18, 1300 };

    /** A Tempivox beta newer than every release, in the catalogue's beta/
        folder: pages 4 to 31. */
    static constexpr DemoFirmware tempivoxBeta{ Tempivox, "1.6-beta", 4, 28, 1600 };

    /** The one Quillo II release: pages 4 to 15. */
    static constexpr DemoFirmware quilloIILatest{ QuilloII, "1.2", 4, 12, 1200 };

    /** Everything the server publishes. */
    static constexpr DemoFirmware catalogue[] = { tempivoxLatest, tempivoxOlder, tempivoxBeta, quilloIILatest };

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
        with the program's own poll steps, checking the demo key's
        signatures. Valid while this object lives. */
    UpdaterEnvironment environment();

    juce::String getServerUrl() const { return server != nullptr ? server->getBaseUrl() : juce::String(); }

    Simulation& simulation() noexcept { return sim; }

    /** The Tempivox the demo starts with. */
    static SimulatedDeviceSettings installedDevice();

private:
    bool writeCatalogue();
    bool writeFirmware (const DemoFirmware& firmware);

    Simulation sim;
    juce::TemporaryFile catalogueFolder;
    std::unique_ptr<CatalogueServer> server;
    juce::String problem;

    JUCE_DECLARE_NON_COPYABLE (DemoWorld)
};
} // namespace Larkspur
