#include "device/BootloaderProtocol.h"
#include "update/FirmwareUpgrader.h"
#include "update/UpdateMessages.h"

namespace Larkspur
{
namespace
{
/** Replies that do not identify the device are asked again this often before
    the link is given up as mute. */
constexpr int midiQueryAttempts = 3;

/** BootloaderLink::connect() answers this when no bootloader-mode device is
    present. */
constexpr int32_t noBootloaderDevice = 1;
} // namespace

bool FirmwareUpgrader::detectOverUsb()
{
    const auto connected = bootloaderLink->connect();

    if (connected == noBootloaderDevice)
    {
        lastError = UpdateMessages::noDevice;
        return false;
    }

    if (connected != Ok)
    {
        // A bootloader refused for want of a driver is still being set up by
        // Windows (which binds a driver it has within seconds of first seeing
        // a device) for as long as a mode change is given, counted from the
        // first refusal at its place on the bus, which the stack remembers
        // across windows; refused for longer, its driver is missing. The place
        // counts rather than the device: Windows sets up a device without a
        // serial number anew for each port it is plugged into.
        const bool beingSetUp =
            bootloaderLink->wasOpenWithoutDriver() && bootloaderLink->refusedWithoutDriverFor() < modeChangeBudget();
        lastError = beingSetUp ? juce::String (UpdateMessages::bootloaderBeingSetUp) : connectFailureMessage (connected);
        return false;
    }

    uint16_t modelCode = 0;
    const auto modelResult = bootloaderLink->exchangeHalfWord (BootloaderProtocol::queryModel, modelCode);

    if (modelResult != Ok)
    {
        lastError = messageForResult (modelResult, bootloaderLink->getSupportInfo());
        return false;
    }

    const auto model = normaliseModel (modelCode);

    if (model == Invalid)
    {
        deviceInfo.model = Invalid;
        lastError = UpdateMessages::unknownDevice;
        return false;
    }

    deviceInfo.model = model;
    const auto versionResult =
        bootloaderLink->exchangeHalfWord (BootloaderProtocol::queryFirmwareVersion, deviceInfo.firmwareVersion);

    if (versionResult != Ok)
    {
        lastError = messageForResult (versionResult, bootloaderLink->getSupportInfo());
        return false;
    }

    deviceInfo.inBootloader = true;
    return true;
}

bool FirmwareUpgrader::detectOverMidi()
{
    if (! sysExComm->open())
    {
        lastError = UpdateMessages::noDevice;
        return false;
    }

    for (int attempt = 0; attempt < midiQueryAttempts; ++attempt)
        if (sysExComm->queryDeviceInfo (deviceInfo.firmwareVersion, deviceInfo.model))
            return true;

    lastError = UpdateMessages::midiCommunicationFailed;
    return false;
}

bool FirmwareUpgrader::detectDevice (bool skipMidi)
{
    deviceInfo.reset();

    // Bootloader mode first: a device waiting in its bootloader is the one to
    // deal with, whatever else answers on MIDI.
    if (detectOverUsb())
    {
        deviceInfo.found = true;
        return true;
    }

    // There is a device, one this process could not open: why is what the
    // user needs, not that MIDI found nothing.
    const auto bootloaderFinding = bootloaderLink->foundUnopenedBootloader() ? lastError : juce::String();

    if (! skipMidi && detectOverMidi())
        deviceInfo.found = true;
    else if (bootloaderFinding.isNotEmpty())
        lastError = bootloaderFinding;

    return deviceInfo.found;
}

bool FirmwareUpgrader::checkDeviceUnchanged()
{
    const auto previousModel = normaliseModel (deviceInfo.model);
    const auto previousVersion = deviceInfo.firmwareVersion;
    const auto previousInBootloader = deviceInfo.inBootloader;

    detectDevice (false);

    const char* difference = nullptr;

    if (! deviceInfo.found)
        difference = UpdateMessages::deviceDisconnected;
    else if (normaliseModel (deviceInfo.model) != previousModel)
        difference = UpdateMessages::deviceChanged;
    else if (deviceInfo.firmwareVersion != previousVersion)
        difference = UpdateMessages::versionChanged;
    else if (deviceInfo.inBootloader != previousInBootloader)
        difference = UpdateMessages::deviceRestarted;

    if (difference == nullptr)
        return true;

    lastError = difference;
    return false;
}

DeviceStatus FirmwareUpgrader::getDeviceStatus()
{
    DeviceStatus status;

    if (! detectDevice (false))
    {
        status.detectedWithErrors = lastError != UpdateMessages::noDevice;
        return status;
    }

    status.model = normaliseModel (deviceInfo.model);
    status.hasOldBootloader = checkOldBootloader();
    status.firmwareVersion.fromCode (deviceInfo.firmwareVersion);
    status.inBootloader = deviceInfo.inBootloader;
    // Last: it may run a MIDI detection that rewrites the model and version.
    status.multipleDevices = checkMultipleDevices();
    return status;
}

bool FirmwareUpgrader::checkOldBootloader()
{
    return deviceInfo.found && ! deviceInfo.inBootloader && sysExComm->isLegacyProtocol();
}

bool FirmwareUpgrader::checkMultipleDevices()
{
    if (! deviceInfo.inBootloader)
        return sysExComm->getMatchingPortCount() > 1;

    return bootloaderLink->getMatchCount() > 1 || detectOverMidi();
}
} // namespace Larkspur
