#pragma once

#include "firmware/FirmwareVersion.h"
#include "update/DeviceStatus.h"

#include <juce_core/juce_core.h>

namespace Larkspur
{
class FirmwareUpgrader;

/** The update check without its dialogs: what the one connected device is,
    and how its firmware compares with the newest public firmware. The window
    turns the answer into a message box, the command line into text; both
    decide nothing of their own. Runs synchronously on the caller's thread,
    while no job runs. */
namespace UpdateCheck
{
enum class Outcome
{
    noDevice,            ///< nothing answered
    communicationFailed, ///< something answered but was not identified; reason holds why
    multipleDevices,
    oldBootloader,   ///< answered only the legacy request: its bootloader must be upgraded first
    deviceReady,     ///< one identified device; the list was not asked for (inspectDevice only)
    listFailed,      ///< the device changed, or the list could not be had; reason holds why
    noValidFirmware, ///< the device holds no valid firmware: install latest without a question
    upToDate,
    upgradeAvailable,
    downgradeAvailable, ///< the device runs something newer than the newest public firmware
};

struct Result
{
    Outcome outcome = Outcome::noDevice;
    DeviceStatus status;

    /** The task's lastError for communicationFailed and listFailed. */
    juce::String reason;

    /** Filled once the list was fetched (noValidFirmware to downgradeAvailable). */
    juce::String deviceName;
    FirmwareVersion current;
    FirmwareVersion latest;

    /** The list was fetched: deviceName, current and latest describe it. */
    bool reachedList() const noexcept;
};

/** A fresh detection, summarised: noDevice, communicationFailed,
    multipleDevices, oldBootloader, or deviceReady. */
Result inspectDevice (FirmwareUpgrader& upgrader);

/** inspectDevice(), then for a single ready device the change check and the
    public list (beta and alpha never offered), and the comparison. */
Result run (FirmwareUpgrader& upgrader);

/** Which firmware the list holds: the window only ever offers public
    releases; the command line may ask for betas too. */
enum class Releases
{
    publicOnly,
    withBeta,
};

/** The rest of run() for a result of inspectDevice() that is deviceReady.
    The task keeps the list, and asks for the same releases in its job. */
Result compareWithList (FirmwareUpgrader& upgrader, Result device, Releases releases = Releases::publicOnly);
} // namespace UpdateCheck
} // namespace Larkspur
