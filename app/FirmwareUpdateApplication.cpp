/*
 * Owns the main window and steers it through start, soft restart, quit and shutdown. An ordinary
 * initialise sets up the platform's helpers and opens the window; one with the restart command
 * replaces the window and presses its check button. Close-button clicks and, outside Windows, stop
 * signals meet in systemRequestedQuit, where the deferral either quits or asks a running job to
 * stop first. The content's callbacks report back when the job's result has been closed.
 */
#include "app/FirmwareUpdateApplication.h"

#include "app/MainComponent.h"
#include "app/UiProbe.h"

namespace Larkspur
{
FirmwareUpdateApplication::~FirmwareUpdateApplication() { mainWindow.reset(); }

const juce::String FirmwareUpdateApplication::getApplicationName() { return "Larkspur Firmware Update"; }

const juce::String FirmwareUpdateApplication::getApplicationVersion() { return "1.3.0"; }

bool FirmwareUpdateApplication::moreThanOneInstanceAllowed() { return false; }

void FirmwareUpdateApplication::initialise (const juce::String& commandLine)
{
    UiProbe::note ("initialise commandLine=" + commandLine.quoted());

#if JUCE_WINDOWS
    // A soft restart comes through here again, so the helper is made only while there is none.
    if (wineRepaintPump == nullptr)
        wineRepaintPump = WineRepaintPump::createIfRunningUnderWine();
#else
    if (signalQuitRelay == nullptr)
        signalQuitRelay = std::make_unique<SignalQuitRelay> (
            [this]
            {
                UiProbe::note ("stop-signal");
                systemRequestedQuit();
            });
#endif

    if (commandLine == restartCommand)
    {
        softRestart();
        return;
    }

    createMainWindow();
}

// Called by the connection-loss guard. It returns at once when no job runs; otherwise it blocks
// its caller until the job's thread has ended, so that the exit does not cut a write short.
void FirmwareUpdateApplication::letJobEndBeforeExit()
{
    auto* content = getMainComponent();
    const auto jobRunning = isJobRunning();
    UiProbe::note ("x-connection-lost jobRunning=" + juce::String (jobRunning ? 1 : 0));

    if (! jobRunning || content == nullptr)
        return;

    // As a quit would: stopped at once before writing, or run to its end.
    stopJob();
    auto& upgrader = content->getUpgrader();
    // In JUCE a negative timeout waits without limit. The stop request alone is not enough, as a
    // job that is already writing runs on after it.
    constexpr int untilItEnds = -1;
    upgrader.waitForThreadToExit (untilItEnds);
    UiProbe::note ("x-connection-lost job-ended success=" + juce::String (upgrader.hasSucceeded() ? 1 : 0) +
                   " error=" + upgrader.getLastError().quoted());
}

void FirmwareUpdateApplication::createMainWindow()
{
    // The assignment builds the new window before it releases an old one, so softRestart empties
    // the pointer first; otherwise two contents would exist at once.
    mainWindow = std::make_unique<MainWindow> (getApplicationName(), createMainComponent());

#if ! JUCE_WINDOWS
    // The window has made JUCE open the display and set its handler.
    if (xConnectionLossGuard == nullptr)
        xConnectionLossGuard = std::make_unique<XConnectionLossGuard> ([this] { letJobEndBeforeExit(); });
#endif

    // Made once and kept across soft restarts: the callback looks the content up at each poll
    // instead of holding a pointer to a window that may be gone.
    if (UiProbe::isEnabled() && writingProbe == nullptr)
        writingProbe = std::make_unique<JobWritingProbe> (
            [this]
            {
                auto* content = getMainComponent();
                return content != nullptr && content->getUpgrader().isJobRunning() && ! content->getUpgrader().isSafeToStop();
            });

    if (auto* content = getMainComponent())
    {
        // Set anew for every window, because each one brings a fresh component with empty
        // callbacks.
        content->onResultClosed = [this] { quitDeferral.resultClosed(); };

#if JUCE_WINDOWS
        // While a job runs, Windows is told why the session should not end.
        content->onJobStarted = [this] { sessionEndReason.jobStarted (mainWindow->getWindowHandle()); };
        content->onJobFinished = [this] { sessionEndReason.jobFinished(); };
#endif
    }
}

MainComponent* FirmwareUpdateApplication::getMainComponent() const
{
    // Null while there is no window, as between the two halves of a soft restart, so callers check
    // the result.
    return mainWindow != nullptr ? dynamic_cast<MainComponent*> (mainWindow->getContentComponent()) : nullptr;
}

std::unique_ptr<MainComponent> FirmwareUpdateApplication::createMainComponent() { return std::make_unique<MainComponent>(); }

bool FirmwareUpdateApplication::isJobRunning() const
{
    auto* content = getMainComponent();
    return content != nullptr && content->getUpgrader().isJobRunning();
}

void FirmwareUpdateApplication::stopJob()
{
    if (auto* content = getMainComponent())
    {
        const auto response = content->getUpgrader().requestStop();
        UiProbe::note ("stop-requested response=" + juce::String (static_cast<int> (response)));
    }
}

void FirmwareUpdateApplication::shutdown()
{
    // The probe goes first because its callback reads the window. The window goes before the
    // signal and connection helpers, since destroying its content waits for a running job.
    writingProbe.reset();
    mainWindow.reset();
#if JUCE_WINDOWS
    wineRepaintPump.reset();
#else
    signalQuitRelay.reset();
    xConnectionLossGuard.reset();
#endif
    UiProbe::note ("shutdown");
}

void FirmwareUpdateApplication::anotherInstanceStarted (const juce::String&)
{
    // The running window stays exactly as it is; the second process just ends.
}

void FirmwareUpdateApplication::systemRequestedQuit()
{
    UiProbe::note ("quit-requested jobRunning=" + juce::String (isJobRunning() ? 1 : 0));
    quitDeferral.requestQuit();
}

void FirmwareUpdateApplication::pauseMessageThread()
{
    // Waits for an absolute counter value: called at 5000, it returns at about 5200.
    juce::Time::waitForMillisecondCounter (juce::Time::getMillisecondCounter() + restartPauseMs);
}

void FirmwareUpdateApplication::softRestart()
{
    // Destroying the window closes the device connections its content held;
    // the pauses give the device and the OS time to settle before reopening.
    mainWindow.reset();
    pauseMessageThread();

    mainWindow.reset();
    createMainWindow();
    pauseMessageThread();

    if (auto* content = getMainComponent())
    {
        // Set before the click is delivered: if the device fails again, the check then shows a
        // dialog instead of asking for another restart, which could go on endlessly.
        content->restartAttempted = true;
        UiProbe::note ("soft-restart trigger-click");
        content->checkButton.triggerClick(); // delivered asynchronously, after initialise returns
    }
}

//==============================================================================
FirmwareUpdateApplication::MainWindow::MainWindow (const juce::String& name, std::unique_ptr<MainComponent> content)
    : DocumentWindow (name,
                      juce::Desktop::getInstance().getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
                      DocumentWindow::allButtons,
                      true)
{
    setUsingNativeTitleBar (true);
    // The window takes over the released pointer and, through the true, sizes itself to the
    // content. centreWithSize below therefore keeps that size and only moves the window.
    setContentOwned (content.release(), true);
    setResizable (true, true);
    centreWithSize (getWidth(), getHeight());
    setVisible (true);

    UiProbe::describeWindow (*this);
}

FirmwareUpdateApplication::MainWindow::~MainWindow() { UiProbe::note ("window-destroyed"); }

void FirmwareUpdateApplication::MainWindow::closeButtonPressed()
{
    // The window does not close itself; it stays open while a job holds the quit back.
    if (auto* app = juce::JUCEApplication::getInstance())
        app->systemRequestedQuit();
}
} // namespace Larkspur
