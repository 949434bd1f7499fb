#include "demo/DemoWorld.h"

#include "firmware/FirmwareServerPaths.h"
#include "tools/FirmwareCatalogue.h"
#include "tools/FirmwareFileWriter.h"

namespace Larkspur
{
namespace
{
uint16_t codeOf (const char* text)
{
    FirmwareVersion version;
    version.fromText (text);
    return version.getCode();
}
} // namespace

DemoWorld::DemoWorld() : DemoWorld (std::vector<SimulatedDeviceSettings>{ installedDevice() }) {}

SimulatedDeviceSettings DemoWorld::installedDevice() { return SimulatedDeviceSettings::tempivox (codeOf (installedVersion)); }

DemoWorld::DemoWorld (const std::vector<SimulatedDeviceSettings>& devices)
{
    for (const auto& settings : devices)
        sim.addDevice (settings);

    if (! writeCatalogue())
        return;

    server = std::make_unique<CatalogueServer> (FirmwareCatalogue (catalogueFolder.getFile()));

    if (server->start (0) < 0)
        problem = "The demo's firmware server could not listen on " + juce::String (CatalogueServer::host);
}

DemoWorld::~DemoWorld()
{
    if (server != nullptr)
        server->stop();

    catalogueFolder.getFile().deleteRecursively();
}

bool DemoWorld::writeCatalogue()
{
    FirmwareVersion offered;
    offered.fromText (offeredVersion);

    FirmwareFileWriter writer;
    writer.setModel (static_cast<uint16_t> (Tempivox)).setVersionCode (offered.getCode());

    juce::MemoryBlock iv;
    for (uint8_t i = 0; i < 16; ++i)
        iv.append (&i, 1);
    writer.setInitialisationVector (iv);

    for (uint32_t page = firstPage; page < firstPage + pageCount; ++page)
        writer.addPage (page, FirmwareFileWriter::patternPage (page));

    const auto file = catalogueFolder.getFile().getChildFile (firmwareFilePath (Tempivox, offered));
    const auto content = writer.build();

    if (! file.getParentDirectory().createDirectory() || ! file.replaceWithData (content.getData(), content.getSize()))
    {
        problem = "The demo's firmware catalogue could not be written to " + file.getFullPathName();
        return false;
    }

    return true;
}

UpdaterEnvironment DemoWorld::environment()
{
    return UpdaterEnvironment (sim.midi(), sim.usb()).withFirmwareServerUrl (getServerUrl());
}
} // namespace Larkspur
