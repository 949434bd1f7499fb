#include "update/FirmwareUpgrader.h"

#include "update/LayoutDisplay.h"
#include "update/UpdateMessages.h"

namespace Larkspur
{
namespace
{
const juce::Colour windowBackground{ 0xFF555555 };
const juce::Colour windowText{ 0xFFFFFFFF };
const juce::Colour progressBackground{ 0xFF90A0B0 };
const juce::Colour progressForeground{ 0xFFFFFFFF };

/** The framework's own default for how long it gives the thread when it stops
    it itself; this object never lets it come to that (see the destructor). */
constexpr int frameworkStopTimeoutMs = 10000;

/** The window title, once JUCE has a screen to lay the window out against:
    the base class builds its window before any of our code runs. */
juce::String titleWithLayoutDisplay()
{
    ensureLayoutDisplay();
    return UpdateMessages::windowTitle;
}
} // namespace

FirmwareUpgrader::FirmwareUpgrader (const UpdaterEnvironment& env,
                                    DoneCallback firmwareUpdateDone,
                                    DoneCallback customClickDone,
                                    std::unique_ptr<MIDISysExComm> comm)
    : juce::ThreadWithProgressWindow (titleWithLayoutDisplay(), true, false, frameworkStopTimeoutMs), environment (env),
      bootloaderLink (std::make_unique<BootloaderLink> (env.getUsbBus())),
      firmwareList (env.getFirmwareServerUrl(), env.getFirmwarePublicKey()), sysExComm (std::move (comm)),
      customClickSound (customClickSamples, true), onFirmwareUpdateDone (std::move (firmwareUpdateDone)),
      onCustomClickDone (std::move (customClickDone))
{
    if (auto* window = getAlertWindow())
    {
        window->setColour (juce::AlertWindow::backgroundColourId, windowBackground);
        window->setColour (juce::AlertWindow::textColourId, windowText);

        for (auto* child : window->getChildren())
        {
            if (auto* bar = dynamic_cast<juce::ProgressBar*> (child))
            {
                bar->setColour (juce::ProgressBar::backgroundColourId, progressBackground);
                bar->setColour (juce::ProgressBar::foregroundColourId, progressForeground);
                break;
            }
        }
    }

    if (sysExComm == nullptr)
        sysExComm = std::make_unique<MIDISysExComm> (env.getMidiPorts());
}

FirmwareUpgrader::~FirmwareUpgrader()
{
    // Never killed: the worker may be inside a USB transfer, and a killed
    // thread would leave the device and libusb in an unknown state. The stop
    // request ends the job at its next check, or, once the firmware is being
    // written, lets it finish.
    requestStop();
    waitForThreadToExit (-1);

    sysExComm.reset();
}

//==============================================================================
bool FirmwareUpgrader::fetchFirmwareList()
{
    switch (firmwareList.fetch (normaliseModel (deviceInfo.model), includeBeta, includeAlpha))
    {
        case ListFetchResult::ok:
            return true;
        case ListFetchResult::downloadFailed:
            lastError = UpdateMessages::listDownloadFailed;
            return false;
        case ListFetchResult::notSigned:
            lastError = UpdateMessages::listNotSigned;
            return false;
        case ListFetchResult::invalidList:
            break;
    }

    lastError = UpdateMessages::listInvalid;
    return false;
}

bool FirmwareUpgrader::downloadFirmware (const juce::String& versionText)
{
    setProgress (0.0);
    const auto result = firmwareList.downloadFile (versionText);

    switch (result)
    {
        case FileFetchResult::ok:
            break;
        case FileFetchResult::downloadFailed:
            lastError = UpdateMessages::firmwareDownloadFailed (versionText);
            return false;
        case FileFetchResult::newerFormat:
            lastError = UpdateMessages::firmwareNewerFormat (versionText);
            return false;
        case FileFetchResult::notSigned:
            lastError = UpdateMessages::firmwareNotSigned (versionText);
            return false;
        case FileFetchResult::invalidFile:
        default:
            lastError = UpdateMessages::firmwareInvalid (versionText);
            return false;
    }

    // A file without page records passes every check of its own, but there is
    // nothing to verify or program: writing only the version would leave a
    // device that claims a firmware it does not hold.
    if (firmwareList.getFile().getPageCount() <= 0)
    {
        lastError = UpdateMessages::firmwareInvalid (versionText);
        return false;
    }

    setProgress (1.0);
    return true;
}

//==============================================================================
void FirmwareUpgrader::setProgress (double newProgress)
{
    juce::ThreadWithProgressWindow::setProgress (newProgress);
    progressValue = newProgress;

    if (progressObserver)
        progressObserver (newProgress);
}

void FirmwareUpgrader::setStatusMessage (const juce::String& newStatusMessage)
{
    juce::ThreadWithProgressWindow::setStatusMessage (newStatusMessage);
    const juce::ScopedLock sl (statusLock);
    statusMessage = newStatusMessage;
}

juce::String FirmwareUpgrader::getStatusMessage() const
{
    const juce::ScopedLock sl (statusLock);
    return statusMessage;
}

bool FirmwareUpgrader::pollWait()
{
    wait (environment.getPollIntervalMs());
    return ! threadShouldExit();
}
} // namespace Larkspur
