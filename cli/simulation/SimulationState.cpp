/*
 * Builds the simulated devices of a named scenario, and turns a set of devices into JSON and back.
 * load and save share the key names below and have to change together. load and fromScenario fill
 * a state the caller passes in and may leave it half filled when they return false, so it must not
 * be used then. SimulatedWorld calls one of them at the start of a command and save at its end.
 */
#include "cli/simulation/SimulationState.h"

#include "demo/DemoWorld.h"
#include "device/BootloaderProtocol.h"
#include "signing/MinisignPublicKey.h"

namespace Larkspur::Cli
{
namespace
{
// These names are the file format. Renaming one makes load refuse the files already written, or
// drop the value without a word where the entry is optional.
const juce::Identifier devicesKey{ "devices" }, modelKey{ "model" }, portKey{ "portName" }, modeKey{ "mode" },
    versionCodeKey{ "versionCode" }, versionKey{ "version" }, pagesKey{ "pages" }, slowFlashKey{ "slowFlashMs" },
    heldKey{ "heldByAnotherProgram" }, unplugKey{ "unplugAtCommand" }, keyKey{ "firmwarePublicKey" };

const char* const normalMode = "normal";
const char* const bootloaderMode = "bootloader";

/** A reply later than the read's time-out (1000 ms) would fail the exchange. */
constexpr int maxSlowFlashMs = 500;

/** A command is one byte. */
constexpr int maxCommandByte = 0xFF;

SimulatedDeviceSettings demoTempivox() { return DemoWorld::installedDevice(); }

// Any mode but the bootloader is written as normal, so the file holds only the two names load
// accepts.
juce::String modeName (DeviceMode mode) { return mode == DeviceMode::bootloader ? bootloaderMode : normalMode; }

// Leaves page as it was unless the text decodes to exactly one full flash page; a shorter one is
// refused and not padded.
bool pageFromBase64 (const juce::String& text, juce::MemoryBlock& page)
{
    juce::MemoryOutputStream decoded;

    if (! juce::Base64::convertFromBase64 (decoded, text) ||
        decoded.getDataSize() != static_cast<size_t> (BootloaderProtocol::pageBytes))
        return false;

    page = decoded.getMemoryBlock();
    return true;
}
} // namespace

// False means an unknown name. The scenario none is a known one that leaves the list empty, so an
// empty list is no sign of failure.
bool SimulationState::fromScenario (const juce::String& name, SimulationState& state)
{
    state.devices.clear();
    const auto scenario = name.isEmpty() ? juce::String (defaultScenario) : name;

    if (scenario == "normal")
        state.devices.push_back ({ demoTempivox(), {} });
    else if (scenario == "two")
    {
        state.devices.push_back ({ demoTempivox(), {} });
        // The second device gets port names of its own, as both start from the same settings.
        state.devices.push_back ({ demoTempivox().withPortNames ("Tempivox 2", "Tempivox 2"), {} });
    }
    else if (scenario == "bootloader")
        state.devices.push_back ({ demoTempivox().inMode (DeviceMode::bootloader), {} });
    else if (scenario == "bootloader-empty")
    {
        // Combines a running bootloader with the version code that stands for no valid firmware,
        // which leads an update to install and a downgrade to stop.
        auto settings = demoTempivox().inMode (DeviceMode::bootloader);
        settings.firmwareVersion = invalidVersionCode;
        state.devices.push_back ({ settings, {} });
    }
    else if (scenario != "none")
        return false;

    return true;
}

bool SimulationState::load (const juce::File& file, SimulationState& state, juce::String& problem)
{
    // Text that is no JSON parses to a void var, and looking up a key in that gives no array, so
    // broken JSON and a missing device list both end at the check below.
    const auto parsed = juce::JSON::parse (file.loadFileAsString());
    const auto* devices = parsed[devicesKey].getArray();
    // Set before the checks, so that each early return below already carries its reason; only a
    // full success clears it.
    problem = "The simulation state file '" + file.getFullPathName() + "' is not one this program wrote";

    if (devices == nullptr)
        return false;

    state.devices.clear();

    for (const auto& entry : *devices)
    {
        const auto model = normaliseModel (static_cast<int> (entry[modelKey]));
        const auto code = static_cast<int> (entry[versionCodeKey]);
        const auto mode = entry[modeKey].toString();

        // The upper bound itself is allowed, since save writes invalidVersionCode for a device
        // without firmware. The range is checked before the casts to uint16_t below could cut the
        // number. A missing version code reads as 0 and passes, while a missing mode is refused.
        if (model == Invalid || code < 0 || code > invalidVersionCode || (mode != normalMode && mode != bootloaderMode))
            return false;

        Device device;
        // Any accepted model other than QuilloII becomes a Tempivox, so a further model needs a
        // branch of its own here.
        device.settings = model == QuilloII ? SimulatedDeviceSettings::quilloII (static_cast<uint16_t> (code))
                                            : SimulatedDeviceSettings::tempivox (static_cast<uint16_t> (code));
        device.settings.inMode (mode == bootloaderMode ? DeviceMode::bootloader : DeviceMode::normal);

        // save writes only the output port's name, so it serves for both directions here.
        if (const auto port = entry[portKey].toString(); port.isNotEmpty())
            device.settings.withPortNames (port, port);

        // Below the read's time-out: slow, never failing.
        device.slowFlashMs = juce::jlimit (0, maxSlowFlashMs, static_cast<int> (entry[slowFlashKey]));
        device.heldByAnotherProgram = static_cast<bool> (entry[heldKey]);

        // The type is tested because a missing entry would convert to 0, which is a command as
        // well. A number out of range is clamped, 300 to 255 for example.
        if (const auto& unplug = entry[unplugKey]; unplug.isInt() || unplug.isInt64() || unplug.isDouble())
            device.unplugAtCommand = juce::jlimit (0, maxCommandByte, static_cast<int> (unplug));

        if (auto* pages = entry[pagesKey].getDynamicObject())
        {
            for (const auto& property : pages->getProperties())
            {
                const auto number = property.name.toString().getIntValue();
                juce::MemoryBlock page;

                // One bad page refuses the whole file, so a device is never simulated with part of
                // its saved flash missing.
                if (number < 0 || number >= static_cast<int> (BootloaderProtocol::flashPageCount) ||
                    ! pageFromBase64 (property.value.toString(), page))
                    return false;

                device.pages[number] = page;
            }
        }

        state.devices.push_back (std::move (device));
    }

    // The caller's state may hold a key from before, which must not outlive a file that names
    // none.
    state.firmwarePublicKey.reset();

    // A key the program cannot read would refuse everything for a reason no
    // test means: such a state is refused itself.
    if (const auto* root = parsed.getDynamicObject(); root != nullptr && root->hasProperty (keyKey))
    {
        const auto key = parsed[keyKey].toString();

        if (key.isNotEmpty() && ! MinisignPublicKey::fromText (key.toStdString()))
            return false;

        state.firmwarePublicKey = key;
    }

    problem.clear();
    return true;
}

bool SimulationState::save (const juce::File& file, juce::String& problem) const
{
    juce::Array<juce::var> list;

    for (const auto& device : devices)
    {
        // The raw pointer is owned once it is wrapped in a juce::var, which counts references; the
        // same goes for pages and root.
        auto* entry = new juce::DynamicObject();
        entry->setProperty (modelKey, static_cast<int> (device.settings.model));
        entry->setProperty (portKey, device.settings.effectiveOutputPortName());
        entry->setProperty (modeKey, modeName (device.settings.initialMode));
        entry->setProperty (versionCodeKey, static_cast<int> (device.settings.firmwareVersion));
        // Written for people reading the file: load goes by the version code alone, so editing
        // this text changes nothing.
        entry->setProperty (versionKey, formatVersionCode (device.settings.firmwareVersion));

        auto* pages = new juce::DynamicObject();

        // JSON property names are text, so page 12 is stored under "12" and load turns it back
        // into a number.
        for (const auto& [number, data] : device.pages)
            pages->setProperty (juce::String (number), juce::Base64::toBase64 (data.getData(), data.getSize()));

        entry->setProperty (pagesKey, juce::var (pages));

        // This and the next two entries are written only when set; load reads their absence as no
        // delay, not held and no unplugging.
        if (device.slowFlashMs > 0)
            entry->setProperty (slowFlashKey, device.slowFlashMs);

        if (device.heldByAnotherProgram)
            entry->setProperty (heldKey, true);

        if (device.unplugAtCommand)
            entry->setProperty (unplugKey, *device.unplugAtCommand);

        list.add (juce::var (entry));
    }

    auto* root = new juce::DynamicObject();
    root->setProperty (devicesKey, list);

    if (firmwarePublicKey)
        root->setProperty (keyKey, *firmwarePublicKey);

    // replaceWithText writes a temporary file and then swaps it in, so a failed write leaves the
    // earlier state in place.
    if (! file.replaceWithText (juce::JSON::toString (juce::var (root))))
    {
        problem = "The simulation state could not be written to '" + file.getFullPathName() + "'";
        return false;
    }

    return true;
}
} // namespace Larkspur::Cli
