#include "common/MessagePump.h"
#include "firmware/FirmwareVersion.h"
#include "update/FirmwareUpgrader.h"
#include "update/PollBudget.h"
#include "update/UpdateMessages.h"

namespace Larkspur
{
namespace
{
/** BootloaderLink::connect() answers 0 when a bootloader-mode device is open. */
constexpr int32_t bootloaderOpen = 0;
constexpr int32_t noBootloaderDevice = 1;

/** Attempts to open a bootloader that is listed but not openable yet, as
    many as the job makes while a device changes mode, within the time those
    take. */
constexpr int recoveryOpenAttempts = 30;

/** How often pollJobWithoutWindow() hands on progress, as the window's timer
    does. */
constexpr juce::uint32 windowTimerIntervalMs = 100;

/** Steps in which pending messages are run while a job is waited for. */
constexpr int messagePumpIntervalMs = 5;
} // namespace

void FirmwareUpgrader::selectVersion (const juce::String& versionText)
{
    selectedVersionIndex = firmwareList.getVersionStrings().indexOf (versionText, false);
    selectedVersionText = versionText;
}

void FirmwareUpgrader::startFirmwareUpdate (const juce::String& versionText)
{
    selectVersion (versionText);
    launchJob (true);
}

void FirmwareUpgrader::startFirmwareUpdateWithoutWindow (const juce::String& versionText)
{
    selectVersion (versionText);
    launchJob (false);
}

void FirmwareUpgrader::startUnlistedFirmwareUpdateWithoutWindow (juce::MemoryBlock file,
                                                                 const juce::String& label,
                                                                 juce::MemoryBlock signature)
{
    firmwareJob = FirmwareJob::unlistedFile;
    unlistedFile = std::move (file);
    unlistedLabel = label;
    unlistedSignature = std::move (signature);
    launchJob (false);
}

void FirmwareUpgrader::startRestartFromBootloaderWithoutWindow()
{
    firmwareJob = FirmwareJob::restartOnly;
    launchJob (false);
}

bool FirmwareUpgrader::pollJobWithoutWindow()
{
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();

    if (messageManager != nullptr && messageManager->isThisTheMessageThread())
    {
        // Keep the message thread's work going while waiting, as the window's
        // modal loop would: the MIDI device-list notices arrive as messages.
        const auto end = juce::Time::getMillisecondCounter() + windowTimerIntervalMs;

        while (isThreadRunning() && juce::Time::getMillisecondCounter() < end)
        {
            dispatchPendingMessages();
            waitForThreadToExit (messagePumpIntervalMs);
        }
    }
    else
    {
        waitForThreadToExit (static_cast<int> (windowTimerIntervalMs));
    }

    if (isThreadRunning())
        return true;

    threadComplete (false);
    return false;
}

void FirmwareUpgrader::run()
{
    // The computer stays up for the whole job, recovery included; released on
    // this thread, as Windows' hold belongs to the thread that took it.
    const auto keepAwake = environment.takeKeepAwake();
    succeeded = false;
    const auto deviceUnchanged = runJob();

    // The job has succeeded or failed on its own: a stop request from here on
    // must not put "stopped" over its outcome.
    {
        const std::lock_guard lock (stopLock);
        jobBodyEnded = true;
    }

    if (deviceUnchanged && ! succeeded)
        runRecovery();

    // Every device is one the user may ask for again.
    sysExComm->stopPassingOver();

    // Whatever the step it cut short left in lastError, the user asked for
    // this end.
    if (! succeeded && wasStoppedBeforeWriting())
        lastError = UpdateMessages::stoppedBeforeWriting;
}

bool FirmwareUpgrader::runJob()
{
    if (! checkDeviceUnchanged())
        return false;

    if (customClickSlot != 0)
        uploadCustomClick();
    else if (firmwareJob == FirmwareJob::restartOnly)
        restartFromBootloader();
    else
        updateFirmware();

    return true;
}

void FirmwareUpgrader::runRecovery()
{
    // A device left in its bootloader is restarted into its firmware, also
    // when the job was asked to stop: the user must never be left with an
    // instrument that only shows "rdy". Whether it comes back is not looked
    // at; the first failure stays the message.
    const auto look = [this] (PollBudget& budget)
    {
        const auto start = PollBudget::Clock::now();
        const auto result = bootloaderLink->connect();
        budget.charge (PollBudget::Clock::now() - start);
        return result;
    };

    PollBudget budget (recoveryOpenAttempts, environment.getPollIntervalMs());
    auto connected = look (budget);

    // A bootloader that cannot be opened yet (its driver still being bound),
    // or one the job asked for and stopped waiting for, is given the time the
    // job gives a device to change mode; not when the connection step has
    // just spent that time on it in vain. One that another program holds is
    // left as it is: that program lets go only when it is closed.
    const auto worthWaitingFor = [&]
    {
        return ! bootloaderRefusedThroughWait &&
               (bootloaderLink->isOpenRefusedForNow() || (bootloaderOnItsWay && connected == noBootloaderDevice));
    };

    if (connected != bootloaderOpen && worthWaitingFor())
        setStatusMessage (UpdateMessages::waitingForBootloader);

    while (connected != bootloaderOpen && worthWaitingFor() && ! budget.isSpent())
    {
        // Not cut short by a stop request: this is what makes stopping safe.
        wait (environment.getPollIntervalMs());
        connected = look (budget);
    }

    if (connected != bootloaderOpen)
        return;

    restartToNormalFirmware (false, nullptr);
}

void FirmwareUpgrader::updateFirmware()
{
    juce::String version;

    if (firmwareJob == FirmwareJob::unlistedFile ? loadUnlistedFirmware (version) : downloadSelectedFirmware (version))
        installFirmware (version);
}

bool FirmwareUpgrader::downloadSelectedFirmware (juce::String& version)
{
    if (! fetchFirmwareList())
        return false;

    const auto versions = firmwareList.getVersionStrings();

    // The index chosen at check time picks from the list just fetched; if that
    // list changed in between, the position may hold another version than the
    // one the user accepted, possibly a downgrade. Only the accepted one is
    // installed.
    if (selectedVersionIndex < 0 || selectedVersionIndex >= versions.size() ||
        versions[selectedVersionIndex] != selectedVersionText)
    {
        lastError = UpdateMessages::invalidVersion;
        return false;
    }

    version = versions[selectedVersionIndex];

    if (threadShouldExit())
        return false;

    setStatusMessage (UpdateMessages::downloading (version));
    return downloadFirmware (version) && ! threadShouldExit();
}

bool FirmwareUpgrader::loadUnlistedFirmware (juce::String& version)
{
    if (threadShouldExit())
        return false;

    setStatusMessage (UpdateMessages::checkingFile (unlistedLabel));
    setProgress (0.0);

    auto& file = firmwareList.getFile();
    file.reset();

    // A file from the user's disk must carry the maker's signature as much
    // as one from the server, when the build checks signatures; its name is
    // the one the signature must be made for.
    if (firmwareList.checkSignature (unlistedFile, unlistedSignature, unlistedLabel) != SignatureVerdict::valid)
    {
        lastError = UpdateMessages::firmwareNotSigned (unlistedLabel);
        return false;
    }

    // Checked for the device found at the start of this job: a file for
    // another model never reaches it.
    switch (file.loadUnlisted (unlistedFile, deviceInfo.model))
    {
        case FileFetchResult::ok:
            break;
        case FileFetchResult::newerFormat:
            lastError = UpdateMessages::firmwareNewerFormat (unlistedLabel);
            return false;
        case FileFetchResult::downloadFailed:
        case FileFetchResult::invalidFile:
        default:
            lastError = UpdateMessages::firmwareInvalid (unlistedLabel);
            return false;
    }

    // As for a download: a file without pages would leave a device claiming
    // a firmware it does not hold.
    if (file.getPageCount() <= 0)
    {
        lastError = UpdateMessages::firmwareInvalid (unlistedLabel);
        return false;
    }

    FirmwareVersion headerVersion;
    headerVersion.fromCode (file.getVersionCode());
    version = headerVersion.getText();

    setProgress (1.0);
    return ! threadShouldExit();
}

void FirmwareUpgrader::installFirmware (const juce::String& version)
{
    succeeded = false;
    setStatusMessage (UpdateMessages::verifying (version));

    if (! verifyFirmware (version) || threadShouldExit())
        return;

    setStatusMessage (UpdateMessages::updating (version));

    if (! programFirmware (version) || threadShouldExit())
        return;

    setStatusMessage (UpdateMessages::waitingForRestart);

    if (! restartAndDetect (UpdateMessages::restartFailedPrefix, UpdateMessages::reconnectFailed))
        return;

    FirmwareVersion expected;
    expected.fromText (version);

    // Only the firmware itself running the new version is a success: a
    // device that fell back into its bootloader (or another one waiting in
    // its bootloader) still reports the version just written.
    if (deviceInfo.inBootloader || expected.getCode() != deviceInfo.firmwareVersion)
    {
        lastError = UpdateMessages::wrongVersionAfterRestart;
        return;
    }

    setProgress (1.0);
    succeeded = true;
}

void FirmwareUpgrader::restartFromBootloader()
{
    setStatusMessage (UpdateMessages::waitingForRestart);

    if (! deviceInfo.inBootloader)
    {
        lastError = UpdateMessages::notInBootloader;
        return;
    }

    if (! restartAndDetect (UpdateMessages::bootloaderRestartFailedPrefix, UpdateMessages::bootloaderReconnectFailed))
        return;

    if (deviceInfo.inBootloader)
    {
        lastError = UpdateMessages::bootloaderReconnectFailed;
        return;
    }

    setProgress (1.0);
    succeeded = true;
}

bool FirmwareUpgrader::restartAndDetect (const char* restartFailedPrefix, const char* reconnectFailed)
{
    int restartResult = Ok;

    if (! restartToNormalFirmware (true, &restartResult))
    {
        lastError =
            restartResult != Ok ? restartFailedPrefix + commandFailureMessage (restartResult) : juce::String (reconnectFailed);
        return false;
    }

    if (threadShouldExit())
        return false;

    if (! detectDevice (false) && ! threadShouldExit())
        detectDevice (false);

    return deviceInfo.found;
}

void FirmwareUpgrader::threadComplete (bool)
{
    const auto error = succeeded ? juce::String() : lastError;
    auto& callback = customClickSlot != 0 ? onCustomClickDone : onFirmwareUpdateDone;

    // The slot is reset first: the callback may start the next job.
    customClickSlot = 0;
    firmwareJob = FirmwareJob::fromList;
    unlistedFile.reset();
    unlistedSignature.reset();

    if (callback)
        callback (succeeded, error);
}
} // namespace Larkspur
