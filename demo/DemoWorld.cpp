/*
 * Builds a self-contained demo from simulated devices and a temporary folder of generated firmware
 * files, which a local server publishes. The constructor adds the devices, writes and signs the
 * catalogue, and only then starts the server. The first failure leaves its reason in problem and
 * skips the steps after it. environment() joins the simulated ports, the server's address and the
 * demo's public key for the updater.
 */
#include "demo/DemoWorld.h"

#include "firmware/FirmwareServerPaths.h"
#include "tools/CatalogueSignatures.h"
#include "tools/FirmwareCatalogue.h"
#include "tools/FirmwareFileWriter.h"

#include <LarkspurDemoSigningKey.h>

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

juce::MemoryBlock DemoFirmware::pageData (uint32_t page) const { return FirmwareFileWriter::patternPage (page + patternOffset); }

DemoWorld::DemoWorld() : DemoWorld (std::vector<SimulatedDeviceSettings>{ installedDevice() }) {}

SimulatedDeviceSettings DemoWorld::installedDevice() { return SimulatedDeviceSettings::tempivox (codeOf (installedVersion)); }

DemoWorld::DemoWorld (const std::vector<SimulatedDeviceSettings>& devices)
{
    for (const auto& settings : devices)
        sim.addDevice (settings);

    // On failure server stays null, so getServerUrl() returns an empty string and the destructor
    // has nothing to stop.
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

    // TemporaryFile's own destructor deletes a plain file or an empty folder, not a filled one, so
    // the contents have to go here, after the server has stopped.
    catalogueFolder.getFile().deleteRecursively();
}

bool DemoWorld::writeCatalogue()
{
    for (const auto& firmware : catalogue)
        if (! writeFirmware (firmware))
            return false;

    // Published as the maker publishes: lists written, everything signed.
    const auto key = MinisignSecretKey::fromText (DemoSigningKey::secretKey);
    juce::String signingProblem;

    if (! key)
        problem = "The demo's signing key cannot be read";
    else if (! CatalogueSignatures::signAll (FirmwareCatalogue (catalogueFolder.getFile()), *key, signingProblem))
        problem = "The demo's firmware catalogue could not be signed: " + signingProblem;

    // Still empty only if the key was read and signing succeeded.
    return problem.isEmpty();
}

bool DemoWorld::writeFirmware (const DemoFirmware& firmware)
{
    FirmwareVersion version;
    version.fromText (firmware.version);

    FirmwareFileWriter writer;
    writer.setModel (static_cast<uint16_t> (firmware.model)).setVersionCode (version.getCode());

    juce::MemoryBlock iv;
    for (uint8_t i = 0; i < 16; ++i)
        iv.append (&i, 1);
    writer.setInitialisationVector (iv);

    // lastPage() is inclusive, hence <=: first page 4 with 24 pages ends at 27.
    for (auto page = firmware.firstPage; page <= firmware.lastPage(); ++page)
        writer.addPage (page, firmware.pageData (page));

    // The path puts a beta in beta/, where only a list asked with betas
    // names it.
    const auto file = catalogueFolder.getFile().getChildFile (firmwareFilePath (firmware.model, version));
    const auto content = writer.build();

    // TemporaryFile only picks a name, so this creates the catalogue folder itself as well as the
    // subfolders in the file's path.
    if (! file.getParentDirectory().createDirectory() || ! file.replaceWithData (content.getData(), content.getSize()))
    {
        problem = "The demo's firmware catalogue could not be written to " + file.getFullPathName();
        return false;
    }

    return true;
}

UpdaterEnvironment DemoWorld::environment()
{
    return UpdaterEnvironment (sim.midi(), sim.usb())
        .withFirmwareServerUrl (getServerUrl())
        .withFirmwarePublicKey (DemoSigningKey::publicKey);
}
} // namespace Larkspur
