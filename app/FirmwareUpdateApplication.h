#pragma once

#include "app/JobWritingProbe.h"
#include "app/QuitDeferral.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

#if JUCE_WINDOWS
#include "app/SessionEndReason.h"
#include "app/WineRepaintPump.h"
#include "update/SystemEnvironment.h"
#else
#include "app/SignalQuitRelay.h"
#include "app/XConnectionLossGuard.h"
#endif

namespace Larkspur
{
class MainComponent;

/** The program's entry point: one instance, one main window, and the soft
    restart that rebuilds the window (and with it every device connection)
    when a device was found but did not answer properly. */
class FirmwareUpdateApplication : public juce::JUCEApplication
{
public:
    /** The whole command line that starts the program in the soft-restart
        state; compared exactly, so any other text is an ordinary start. */
    static constexpr const char* restartCommand = "internal-restart-command";

    FirmwareUpdateApplication() = default;
    ~FirmwareUpdateApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    class MainWindow : public juce::DocumentWindow
    {
    public:
        /** Shows the content; the window owns it. */
        MainWindow (const juce::String& name, std::unique_ptr<MainComponent> content);
        ~MainWindow() override;

        void closeButtonPressed() override;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

protected:
    /** The window's content, made for each new window. The program's reaches
        the computer's own devices; the demo's its simulated one. */
    virtual std::unique_ptr<MainComponent> createMainComponent();

    /** For an application that owns what the content borrows: the window
        must go before it. */
    void destroyMainWindow() { mainWindow.reset(); }

private:
    void softRestart();
    void createMainWindow();
    bool isJobRunning() const;
    void stopJob();
    void letJobEndBeforeExit();
    MainComponent* getMainComponent() const;

    /** Blocks the message thread without processing events. */
    static void pauseMessageThread();

    static constexpr juce::uint32 restartPauseMs = 200;

    std::unique_ptr<MainWindow> mainWindow;

    std::unique_ptr<JobWritingProbe> writingProbe;

    // A quit during an update stops the job safely and waits for its result
    // to be read (see QuitDeferral).
    QuitDeferral quitDeferral{ [this] { return isJobRunning(); },
                               [this] { stopJob(); },
                               [] { juce::JUCEApplicationBase::quit(); } };

#if JUCE_WINDOWS
    // Only under Wine: see WineRepaintPump.
    std::unique_ptr<WineRepaintPump> wineRepaintPump;

    // What Windows shows when the session would end during a job.
    SessionEndReason sessionEndReason{ ShutdownBlockReasonApi::system(), SystemEnvironment::keepAwakeWhy };
#else
    std::unique_ptr<SignalQuitRelay> signalQuitRelay;
    std::unique_ptr<XConnectionLossGuard> xConnectionLossGuard;
#endif
};
} // namespace Larkspur
