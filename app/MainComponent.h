#pragma once

#include "firmware/FirmwareVersion.h"
#include "update/FirmwareUpgrader.h"
#include "update/SystemEnvironment.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace Larkspur
{
/** The whole content of the main window: a grey panel with "Check for
    updates..." and "Close". Everything else the user learns comes through
    dialogs and the update task's progress window. */
class MainComponent : public juce::Component
{
public:
    static constexpr int defaultWidth = 330;
    static constexpr int defaultHeight = 170;

    /** Reaches the device through the computer's own MIDI ports and USB bus. */
    MainComponent();

    /** Reaches the device through the given environment (the demo's simulated
        device, tests). */
    explicit MainComponent (const UpdaterEnvironment& environment);

    ~MainComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** What "Check for updates..." runs: finds the one connected device,
        fetches the public firmware list for its model and tells the user the
        outcome in a dialog, or starts the update at once when the device has
        no valid firmware. Synchronous, on the message thread. */
    void checkForUpdates();

    /** The dialog that reports how an update task ended. */
    void showUpdateResult (bool success, const juce::String& error, bool isCustomClick);

    FirmwareUpgrader& getUpgrader() noexcept { return *upgrader; }

    /** Called on the message thread after every job, once its outcome has
        been handled. */
    std::function<void()> onJobFinished;

    /** Called on the message thread once the user has closed a job's result
        dialog. */
    std::function<void()> onResultClosed;

    /** Called on the message thread as the window starts an update, just
        before the job's thread. */
    std::function<void()> onJobStarted;

    /** Opens a web page in the user's browser. Tests replace it, so that no
        browser is started. */
    std::function<void (const juce::URL&)> openWebPage = [] (const juce::URL& page) { page.launchInDefaultBrowser(); };

    /** Rebuilds the whole window, and with it every device connection, once
        the current message has been handled; the new component then checks
        again by itself. Tests replace it. */
    std::function<void()> requestSoftRestart = postSoftRestart;

private:
    // Declared first so it outlives the task that borrows its ports and bus.
    std::unique_ptr<SystemEnvironment> systemEnvironment;
    std::unique_ptr<FirmwareUpgrader> upgrader;

public:
    juce::TextButton checkButton{ "Check for updates..." };
    juce::TextButton closeButton{ "Close" };

private:
    // What the last check that reached the firmware list found; the result
    // dialog quotes them.
    juce::String deviceName;
    FirmwareVersion currentVersion;
    FirmwareVersion latestVersion;

public:
    /** Set by the soft restart; read and cleared by the update check. */
    bool restartAttempted = false;

private:
    void setUp();
    void taskDone (bool success, const juce::String& error, bool isCustomClick);
    void showDialog (const juce::MessageBoxOptions& options, std::function<void (int)> onButton = nullptr);
    void offerAvailableUpdate();
    void startUpdate();
    std::function<void (const juce::URL&)> pageOpener() const;
    static void postSoftRestart();

    static constexpr juce::uint32 backgroundArgb = 0xFF555555;
    static constexpr int buttonX = 75;
    static constexpr int checkButtonY = 35;
    static constexpr int closeButtonY = 95;
    static constexpr int horizontalMargins = 150; // 75 on each side
    static constexpr int verticalMargins = 130;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
} // namespace Larkspur
