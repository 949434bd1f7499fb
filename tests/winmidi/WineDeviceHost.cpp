// The device side of the Windows program's tests under Wine: simulated
// devices behind the emulated ALSA sequencer of a umockdev testbed, and a
// firmware server on 127.0.0.1. The Windows program runs in another process
// (started by the test, with umockdev's preload and this testbed's folder),
// reaches the devices through winmm, winealsa and the real libasound, and
// fetches the firmware list from the server.
//
//   umockdev-wrapper larkspur_wine_device_host [--signing-key FILE] [DEVICE...]
//
// DEVICE is MODEL:VERSION, MODEL one of tempivox, tempivox-legacy (answers
// only the legacy info request, as the first Tempivox firmware did), quillo.
// No DEVICE: an empty sequencer. The server publishes Tempivox 1.5 and
// Quillo II 1.5, lists and files signed as the maker signs them, with the
// secret key FILE (minisign -G -W): the demo key of the build whose test
// programs trust it, the Windows build's under Wine. Without it, this build's
// own demo key.
//
// Lines on stdout:
//   ready url=URL umockdev_dir=DIR      once everything is up
//   device N mode MODE                  each time device N changes mode
//   report JSON                         the answer to "report"
// Commands on stdin, one a line: "report" (what each device received and
// where it is now), "quit" (or the end of stdin) to stop.

#include "common/DeviceModel.h"
#include "device/SysExProtocol.h"
#include "firmware/FirmwareServerPaths.h"
#include "firmware/FirmwareVersion.h"
#include "simulator/Simulation.h"
#include "tests/alsaseq/UmockdevSequencer.h"
#include "tests/support/FirmwareFixtures.h"
#include "tools/CatalogueServer.h"
#include "tools/CatalogueSignatures.h"

#include <LarkspurDemoSigningKey.h>
#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

namespace Larkspur
{
namespace
{
std::mutex outputLock;

void say (const juce::String& line)
{
    const std::lock_guard lock (outputLock);
    std::fputs ((line + "\n").toRawUTF8(), stdout);
    std::fflush (stdout);
}

template <size_t Size>
bool carries (const juce::MemoryBlock& message, const std::array<uint8_t, Size>& body)
{
    // F0, the body, F7: the requests the program sends are exactly these.
    return message.getSize() == Size + 2 &&
           std::memcmp (static_cast<const uint8_t*> (message.getData()) + 1, body.data(), Size) == 0;
}

/** What a MIDI message received by the device asks, as the test names it. */
juce::String requestName (const juce::MemoryBlock& message)
{
    if (carries (message, SysExProtocol::deviceInfoRequest))
        return "info";
    if (carries (message, SysExProtocol::legacyInfoRequest))
        return "legacy-info";
    if (carries (message, SysExProtocol::enterBootloaderRequest))
        return "enter-bootloader";
    return "other:" + juce::String::toHexString (message.getData(), static_cast<int> (message.getSize()), 0);
}

struct DeviceSpec
{
    juce::String kind;
    uint16_t versionCode = 0;
};

bool parseSpec (const juce::String& text, DeviceSpec& spec)
{
    const auto kind = text.upToFirstOccurrenceOf (":", false, false);
    const auto version = text.fromFirstOccurrenceOf (":", false, false);

    if (kind != "tempivox" && kind != "tempivox-legacy" && kind != "quillo")
        return false;

    FirmwareVersion parsed;

    if (! parsed.fromText (version) || ! parsed.isValid())
        return false;

    spec.kind = kind;
    spec.versionCode = parsed.getCode();
    return true;
}

SimulatedDeviceSettings settingsFor (const DeviceSpec& spec)
{
    return spec.kind == "quillo" ? SimulatedDeviceSettings::quilloII (spec.versionCode)
                                 : SimulatedDeviceSettings::tempivox (spec.versionCode);
}

juce::var reportOf (SimulatedDevice& device)
{
    auto* object = new juce::DynamicObject();
    juce::Array<juce::var> requests;

    for (const auto& message : device.midiMessages())
        requests.add (requestName (message));

    object->setProperty ("mode", deviceModeName (device.mode()));
    object->setProperty ("midi", requests);
    object->setProperty ("usbRequests", device.usbRequestCount());
    object->setProperty ("storedVersion", static_cast<int> (device.storedVersion()));
    return juce::var (object);
}

struct RemovedAfterwards
{
    juce::File folder;
    ~RemovedAfterwards() { folder.deleteRecursively(); }
};

/** The two files the host publishes, in a folder signed with the key; the
    reason on stderr and false when it cannot be written. */
bool writeSignedCatalogue (const juce::File& folder, const MinisignSecretKey& key)
{
    const auto publish = [&folder] (int32_t model, const char* versionText, std::initializer_list<uint32_t> pageWords)
    {
        const auto file = folder.getChildFile (firmwareFilePath (model, Testing::version (versionText)));
        const auto content = Testing::validWriter (model, versionText, pageWords).build();
        return file.replaceWithData (content.getData(), content.getSize());
    };

    juce::String problem;

    if (! folder.createDirectory() || ! publish (Tempivox, "1.5", { 4, 5, 0x80000006u, 9 }) ||
        ! publish (QuilloII, "1.5", { 7, 8, 0x80000009u, 1 }))
        problem = "cannot write the catalogue into " + folder.getFullPathName();
    else
        CatalogueSignatures::signAll (FirmwareCatalogue (folder), key, problem);

    if (problem.isNotEmpty())
        std::fprintf (stderr, "%s\n", problem.toRawUTF8());

    return problem.isEmpty();
}

int run (juce::StringArray arguments)
{
    std::vector<DeviceSpec> specs;
    juce::String keyText = DemoSigningKey::secretKey;

    if (arguments[0] == "--signing-key")
    {
        keyText = juce::File (arguments[1]).loadFileAsString();
        arguments.removeRange (0, 2);
    }

    const auto key = MinisignSecretKey::fromText (keyText.toStdString());

    if (! key)
    {
        std::fprintf (stderr, "--signing-key: not a minisign secret key without a password\n");
        return 2;
    }

    for (const auto& argument : arguments)
    {
        DeviceSpec spec;

        if (! parseSpec (argument, spec))
        {
            std::fprintf (stderr, "not a device: '%s' (tempivox:1.4, tempivox-legacy:1.4, quillo:1.4)\n", argument.toRawUTF8());
            return 2;
        }

        specs.push_back (spec);
    }

    Simulation sim; // for its devices only; its own ports and bus stay unused

    for (const auto& spec : specs)
    {
        auto& device = sim.addDevice (settingsFor (spec));

        if (spec.kind == "tempivox-legacy")
            device.faults().answerOnlyLegacyRequest();
    }

    UmockdevSequencer sequencer;

    if (const auto problem = sequencer.getProblem(); problem.isNotEmpty())
    {
        std::fprintf (stderr, "%s\n", problem.toRawUTF8());
        return 1;
    }

    for (int i = 0; i < sim.deviceCount(); ++i)
    {
        auto& device = sim.device (i);
        sequencer.attach (device);

        // Told on the device's thread; only the mode is read, which is safe
        // there.
        device.addPresenceListener ([i, &device]
                                    { say ("device " + juce::String (i) + " mode " + deviceModeName (device.mode())); });
    }

    // Outlives the server, which reads it on every request.
    const RemovedAfterwards catalogueFolder{ juce::File::createTempFile ("larkspur-wine-catalogue") };

    if (! writeSignedCatalogue (catalogueFolder.folder, *key))
        return 1;

    CatalogueServer server (FirmwareCatalogue (catalogueFolder.folder));

    if (server.start (0) < 0)
    {
        std::fprintf (stderr, "the firmware server cannot listen on %s\n", CatalogueServer::host);
        return 1;
    }

    const char* testbedDir = std::getenv ("UMOCKDEV_DIR");

    if (testbedDir == nullptr)
    {
        std::fprintf (stderr, "the testbed did not set UMOCKDEV_DIR\n");
        return 1;
    }

    say ("ready url=" + server.getBaseUrl() + " umockdev_dir=" + testbedDir);

    for (std::string line; std::getline (std::cin, line);)
    {
        if (line == "quit")
            break;

        if (line == "report")
        {
            juce::Array<juce::var> devices;

            for (int i = 0; i < sim.deviceCount(); ++i)
                devices.add (reportOf (sim.device (i)));

            say ("report " + juce::JSON::toString (juce::var (devices), true));
        }
        else if (! line.empty())
        {
            std::fprintf (stderr, "unknown command: '%s'\n", line.c_str());
        }
    }

    for (int i = 0; i < sim.deviceCount(); ++i)
        sim.device (i).waitUntilSettled (2000);

    return 0;
}
} // namespace
} // namespace Larkspur

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    return Larkspur::run (arguments);
}
