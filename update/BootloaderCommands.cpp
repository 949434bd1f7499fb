#include "device/BootloaderProtocol.h"
#include "update/FirmwareUpgrader.h"
#include "update/PollBudget.h"
#include "update/UpdateMessages.h"

#include <initializer_list>

namespace Larkspur
{
namespace BP = BootloaderProtocol;

namespace
{
/** A named command is tried this often in a row before it counts as failed. */
constexpr int commandAttempts = 3;

/** Waiting loops for the device to show up after a mode change. */
constexpr int modeChangeAttempts = 30;

// Progress while the device restarts into its bootloader: 0.02 per attempt
// for the first five attempts, then it stays; 0.1 once it is identified.
constexpr double bootloaderAttemptStep = 0.02;
constexpr double bootloaderAttemptProgressLimit = 0.1;
constexpr double bootloaderConnectedProgress = 0.1;

// Progress while the device restarts into its firmware: 0.1 up to about 0.96.
constexpr double restartProgressStart = 0.1;
constexpr double restartProgressSpan = 0.89;

constexpr int32_t noBootloaderDevice = 1;

/** Whether an exchange got the status its command expects. A reply that came
    but says something else may be a late one to an earlier request: the link
    then drops whatever else arrives before the retry's request, or every
    later exchange would read its predecessor's reply. */
bool expectStatus (BootloaderLink& link, CommResult exchanged, uint32_t response, std::initializer_list<uint32_t> expected)
{
    if (exchanged != Ok)
        return false;

    for (const auto status : expected)
        if (response == status)
            return true;

    link.noteReplyOutOfStep();
    return false;
}
} // namespace

bool FirmwareUpgrader::runBootloaderCommand (const juce::String& label, CommandBody body)
{
    // The label names the command for diagnostics only; nothing shows it.
    juce::ignoreUnused (label);

    bool ok = false;

    for (int attempt = 0; attempt < commandAttempts && ! ok; ++attempt)
        ok = body();

    return ok;
}

//==============================================================================
FirmwareUpgrader::CommandBody FirmwareUpgrader::wordCommandBody (int& result, uint8_t command)
{
    return [this, &result, command]
    {
        uint32_t response = 0;
        const auto exchanged = bootloaderLink->exchangeWord (command, response);
        result = exchanged;
        return expectStatus (*bootloaderLink, exchanged, response, { BP::done });
    };
}

FirmwareUpgrader::CommandBody FirmwareUpgrader::argumentCommandBody (int& result, uint8_t command, uint32_t argument)
{
    return [this, &result, command, argument]
    {
        uint32_t response = 0;
        const auto exchanged = bootloaderLink->exchangeWithArgument (command, argument, response);
        result = exchanged;
        return expectStatus (*bootloaderLink, exchanged, response, { BP::done });
    };
}

FirmwareUpgrader::CommandBody FirmwareUpgrader::restartBody (int& result)
{
    return wordCommandBody (result, BP::restartToFirmware);
}

FirmwareUpgrader::CommandBody FirmwareUpgrader::erasePageBody (int& result, uint32_t pageNumber)
{
    return argumentCommandBody (result, BP::erasePage, pageNumber);
}

FirmwareUpgrader::CommandBody FirmwareUpgrader::eraseVersionBody (int& result)
{
    return wordCommandBody (result, BP::eraseFirmwareVersion);
}

FirmwareUpgrader::CommandBody FirmwareUpgrader::writeVersionBody (int& result, uint16_t versionCode)
{
    return argumentCommandBody (result, BP::writeFirmwareVersion, versionCode);
}

FirmwareUpgrader::CommandBody FirmwareUpgrader::checkCrcBody (int& result, int& status, uint32_t crc)
{
    return [this, &result, &status, crc]
    {
        uint32_t response = 0;
        const auto exchanged = bootloaderLink->exchangeWithArgument (BP::checkCrc, crc, response);
        result = exchanged;

        if (! expectStatus (*bootloaderLink, exchanged, response, { BP::crcMatches, BP::crcDiffers }))
            return false;

        // A mismatch is an answer, not a failure: the caller decides.
        status = static_cast<int> (response);
        return true;
    };
}

FirmwareUpgrader::CommandBody FirmwareUpgrader::programPageBody (int& result, uint32_t pageWord)
{
    return argumentCommandBody (result, BP::programPage, pageWord);
}

FirmwareUpgrader::CommandBody FirmwareUpgrader::sendIvBody (int& result, const FirmwareFile::InitialisationVector& iv)
{
    return [this, &result, iv]
    {
        uint32_t response = 0;
        const auto exchanged = bootloaderLink->exchangeFourWords (iv, response);
        result = exchanged;
        return expectStatus (*bootloaderLink, exchanged, response, { BP::done });
    };
}

FirmwareUpgrader::CommandBody FirmwareUpgrader::sendPageDataBody (int& result, const FirmwareFile::PageData& page)
{
    return [this, &result, page]
    {
        for (int chunk = 0; chunk < BP::pageDataChunks; ++chunk)
        {
            const auto command = static_cast<uint8_t> (BP::firstPageData + chunk);
            const auto expected = command == BP::lastPageData ? BP::done : BP::chunkAccepted;
            uint32_t response = 0;
            const auto exchanged = bootloaderLink->exchangeBlock (command, page.data() + chunk * BP::chunkWords, response);
            result = exchanged;

            if (! expectStatus (*bootloaderLink, exchanged, response, { expected }))
                return false;
        }

        return true;
    };
}

//==============================================================================
bool FirmwareUpgrader::connectToBootloader()
{
    setProgress (0.0);

    if (deviceInfo.inBootloader)
        return true;

    // A bootloader this process may not open could be neither updated nor
    // restarted by the program: refuse while the device still runs its
    // firmware, before anything is sent to it.
    if (! environment.mayOpenBootloader())
    {
        lastError = UpdateMessages::bootloaderAccessDenied;
        return false;
    }

    sysExComm->requestBootloader();
    bootloaderOnItsWay = true;

    // The step's own status line comes back once the device is there.
    const auto stepStatus = getStatusMessage();
    setStatusMessage (UpdateMessages::waitingForBootloader);
    PollBudget budget (modeChangeAttempts, environment.getPollIntervalMs());

    for (int attempt = 0;; ++attempt)
    {
        // Stopped here, the device is still on its way: the recovery waits
        // for it (bootloaderOnItsWay stays set).
        if (! pollWait())
            return false;

        if (attempt * bootloaderAttemptStep < bootloaderAttemptProgressLimit)
            setProgress (attempt * bootloaderAttemptStep);

        const auto lookStart = PollBudget::Clock::now();
        const auto connected = bootloaderLink->connect();
        budget.charge (PollBudget::Clock::now() - lookStart);

        if (connected == Ok)
        {
            bootloaderOnItsWay = false;
            setStatusMessage (stepStatus);
            break;
        }

        const bool lastAttempt = budget.isSpent();

        // A bootloader that is listed but cannot be opened yet (its driver or
        // its access still on the way) is waited for like one not listed yet;
        // only the last attempt reports why it could not be opened, and the
        // recovery does not wait for it all over again.
        if (connected != noBootloaderDevice && (lastAttempt || ! bootloaderLink->isOpenRefusedForNow()))
        {
            bootloaderRefusedThroughWait = bootloaderLink->isOpenRefusedForNow();
            lastError = connectFailureMessage (connected);
            return false;
        }

        if (lastAttempt)
        {
            lastError = UpdateMessages::bootloaderNotFound;
            return false;
        }
    }

    // The bootloader must belong to the device the user chose: a bootloader
    // that names another model would be sent the wrong firmware.
    const auto knownModel = normaliseModel (deviceInfo.model);
    deviceInfo.reset();

    if (detectOverUsb())
        deviceInfo.found = true;

    if (! deviceInfo.found)
        return false;

    if (deviceInfo.model != knownModel)
    {
        lastError = UpdateMessages::bootloaderCorrupt;
        return false;
    }

    if (threadShouldExit())
        return false;

    setProgress (bootloaderConnectedProgress);
    return true;
}

bool FirmwareUpgrader::restartToNormalFirmware (bool showProgress, int* result)
{
    if (showProgress)
        setProgress (0.0);

    if (result != nullptr)
        *result = Ok;

    int restartResult = Ok;

    // The device's own MIDI ports left with it for its bootloader: any
    // listed now belong to another instrument, plugged in during the job.
    // Until the job ends, the device is waited for and read back through
    // its own ports only.
    sysExComm->passOverPortsListedNow();

    // A bootloader may reset on the restart command before its reply is
    // read, or stall or answer late as it goes: the read then fails although
    // the device is on its way back. Only a device that answered something
    // else than "done" is known not to restart; every other failure is
    // settled by whether the device comes back.
    const bool restarted = runBootloaderCommand ("restart to normal firmware", restartBody (restartResult));

    if (! restarted && restartResult == Ok)
        return false;

    for (int attempt = 0; attempt < modeChangeAttempts; ++attempt)
    {
        if (showProgress)
            setProgress (attempt / static_cast<double> (modeChangeAttempts) * restartProgressSpan + restartProgressStart);

        if (! pollWait())
            break;

        // The lists the link opens from are refreshed by the device-list
        // notice, which comes on the message thread; that thread may be held
        // (a lost display waits there for this job to end), so each look asks
        // the system itself.
        sysExComm->refreshDeviceLists();

        if (sysExComm->open())
            return true;
    }

    if (result != nullptr)
        *result = restartResult;

    return false;
}

juce::String FirmwareUpgrader::commandFailureMessage (int result) const
{
    return messageForResult (result, bootloaderLink->getSupportInfo());
}

std::chrono::milliseconds FirmwareUpgrader::modeChangeBudget() const
{
    return std::chrono::milliseconds (modeChangeAttempts * environment.getPollIntervalMs());
}

juce::String FirmwareUpgrader::connectFailureMessage (int32_t connected) const
{
    if (bootloaderLink->wasOpenDenied())
        return UpdateMessages::bootloaderAccessDenied;

    if (bootloaderLink->wasHeldElsewhere())
        return UpdateMessages::bootloaderInUse;

    if (bootloaderLink->wasOpenWithoutDriver())
        return UpdateMessages::bootloaderDriverMissing;

    return messageForResult (connected, bootloaderLink->getSupportInfo());
}
} // namespace Larkspur
