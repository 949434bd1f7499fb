/*
 * Finds out what is connected and, for a single ready device, ranks its firmware against the
 * fetched list. The Result is passed along by value and filled in stages: inspectDevice() sets the
 * status and a first outcome, and compareWithList() replaces deviceReady with a final one. The
 * upgrader does the device and network work.
 */
#include "update/UpdateCheck.h"

#include "update/FirmwareUpgrader.h"

namespace Larkspur::UpdateCheck
{
bool Result::reachedList() const noexcept
{
    return outcome == Outcome::noValidFirmware || outcome == Outcome::upToDate || outcome == Outcome::upgradeAvailable ||
           outcome == Outcome::downgradeAvailable;
}

Result inspectDevice (FirmwareUpgrader& upgrader)
{
    Result result;
    result.status = upgrader.getDeviceStatus();

    if (result.status.model == Invalid)
    {
        result.outcome = result.status.detectedWithErrors ? Outcome::communicationFailed : Outcome::noDevice;

        if (result.status.detectedWithErrors)
            result.reason = upgrader.getLastError();

        return result;
    }

    // Several devices first: one of them having an old bootloader does not
    // make the other one the device to talk about.
    if (result.status.multipleDevices)
        result.outcome = Outcome::multipleDevices;
    else if (result.status.hasOldBootloader)
        result.outcome = Outcome::oldBootloader;
    else
        result.outcome = Outcome::deviceReady;

    return result;
}

Result compareWithList (FirmwareUpgrader& upgrader, Result result, Releases releases)
{
    // Any other outcome is final and passes through untouched, which lets run() chain the two
    // calls without a test between them.
    if (result.outcome != Outcome::deviceReady)
        return result;

    // Public firmware unless betas were asked for, whatever the flags held;
    // alphas are never offered.
    upgrader.includeBeta = releases == Releases::withBeta;
    upgrader.includeAlpha = false;

    // The fetch is skipped when the device has changed, so the reason read below belongs to the
    // step that failed.
    if (! upgrader.checkDeviceUnchanged() || ! upgrader.fetchFirmwareList())
    {
        result.outcome = Outcome::listFailed;
        result.reason = upgrader.getLastError();
        return result;
    }

    const auto versions = upgrader.getFirmwareList().getVersionStrings();
    result.deviceName = modelName (result.status.model);
    result.current.fromCode (result.status.firmwareVersion.getCode());
    result.latest.fromText (versions[0]);

    // The invalid code is no version to rank, so it is tested first. Equal codes come next, which
    // leaves isNewerThan() to decide only between two that differ.
    if (result.current.getCode() == FirmwareVersion::invalidCode)
        result.outcome = Outcome::noValidFirmware;
    else if (result.current.getCode() == result.latest.getCode())
        result.outcome = Outcome::upToDate;
    else if (result.current.isNewerThan (result.latest))
        result.outcome = Outcome::downgradeAvailable;
    else
        result.outcome = Outcome::upgradeAvailable;

    return result;
}

Result run (FirmwareUpgrader& upgrader) { return compareWithList (upgrader, inspectDevice (upgrader)); }
} // namespace Larkspur::UpdateCheck
