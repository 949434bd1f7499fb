#pragma once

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

    /** What "Check for updates..." runs. */
    void checkForUpdates();

    juce::TextButton checkButton{ "Check for updates..." };
    juce::TextButton closeButton{ "Close" };

    /** Set by the soft restart; read and cleared by the update check. */
    bool restartAttempted = false;

    FirmwareUpgrader& getUpgrader() noexcept { return *upgrader; }

    /** Called on the message thread after every job, once its outcome has
        been handled. */
    std::function<void()> onJobFinished;

private:
    void setUp();
    void firmwareUpdateDone (bool success, const juce::String& error);
    void customClickDone (bool success, const juce::String& error);

    static constexpr juce::uint32 backgroundArgb = 0xFF555555;
    static constexpr int buttonX = 75;
    static constexpr int checkButtonY = 35;
    static constexpr int closeButtonY = 95;
    static constexpr int horizontalMargins = 150; // 75 on each side
    static constexpr int verticalMargins = 130;

    // Declared first so it outlives the task that borrows its ports and bus.
    std::unique_ptr<SystemEnvironment> systemEnvironment;
    std::unique_ptr<FirmwareUpgrader> upgrader;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
} // namespace Larkspur
