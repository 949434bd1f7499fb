#include "device/BootloaderProtocol.h"
#include "tests/support/UpdateRig.h"
#include "update/UpdateMessages.h"

#include <gtest/gtest.h>

namespace Larkspur
{
using namespace Testing;

namespace
{
/** What the message thread saw of the progress window while the job ran,
    sampled as the window's own timer would. */
struct WindowObservation : private juce::Timer
{
    explicit WindowObservation (FirmwareUpgrader& u) : upgrader (u) { startTimer (10); }
    ~WindowObservation() override { stopTimer(); }

    void timerCallback() override
    {
        auto* window = upgrader.getAlertWindow();

        if (window == nullptr || ! window->isVisible())
            return;

        ++visibleSamples;
        modal = modal || window->isCurrentlyModal();
        title = window->getName();
        background = window->findColour (juce::AlertWindow::backgroundColourId);
        statusLines.addIfNotAlreadyThere (upgrader.getStatusMessage());

        for (auto* child : window->getChildren())
            if (auto* bar = dynamic_cast<juce::ProgressBar*> (child))
                barColour = bar->findColour (juce::ProgressBar::backgroundColourId);

        // The window copies the status line on its own 100 ms timer: the
        // picture is taken a little after the line changed.
        if (upgrader.getStatusMessage().startsWith ("Updating") && ++samplesWhileUpdating == 15)
            snapshot = window->createComponentSnapshot (window->getLocalBounds());
    }

    FirmwareUpgrader& upgrader;
    int visibleSamples = 0;
    int samplesWhileUpdating = 0;
    bool modal = false;
    juce::String title;
    juce::Colour background, barColour;
    juce::StringArray statusLines;
    juce::Image snapshot;
};
} // namespace

// The whole update through launchThread: the real modal progress window and
// the message loop, with the window's timer handing the outcome over.
TEST (UpdateProgressWindow, AWholeUpdateBehindTheRealWindow)
{
    ASSERT_FALSE (juce::Desktop::getInstance().getDisplays().displays.isEmpty()) << "run under an X display";

    UpdateRig rig (SimulatedDeviceSettings::tempivox (0x0084));
    const auto file = rig.server.publish (Tempivox, "1.5", { 4, 5, 6, 7, 8, 9, 10, 11 });
    // Real one-millisecond pauses between exchanges would be too fast to
    // watch; a slower bus keeps the window up for a few of its timer ticks.
    rig.sim.usb().setTimeScale (0.2);
    rig.device.faults().failCommand (BootloaderProtocol::programPage, Fault::timeout, Times::once);

    ASSERT_TRUE (rig.upgrader->detectDevice (false));
    ASSERT_TRUE (rig.upgrader->fetchFirmwareList());

    WindowObservation observed (*rig.upgrader);
    int callbacks = 0;
    bool succeeded = false;
    rig.onJobFinished = [&]
    {
        ++callbacks;
        succeeded = rig.upgrader->hasSucceeded();
        juce::MessageManager::getInstance()->stopDispatchLoop();
    };

    rig.upgrader->startFirmwareUpdate ("1.5");
    EXPECT_TRUE (rig.upgrader->getAlertWindow()->isCurrentlyModal());
    juce::MessageManager::getInstance()->runDispatchLoop();

    EXPECT_EQ (callbacks, 1);
    EXPECT_TRUE (succeeded) << rig.upgrader->getLastError();
    EXPECT_EQ (differenceFromFirmware (rig.device, file), "");
    EXPECT_GT (observed.visibleSamples, 0);
    EXPECT_TRUE (observed.modal);
    EXPECT_EQ (observed.title, UpdateMessages::windowTitle);
    EXPECT_EQ (observed.background, juce::Colour (0xFF555555));
    EXPECT_EQ (observed.barColour, juce::Colour (0xFF90A0B0));
    EXPECT_TRUE (observed.statusLines.contains (UpdateMessages::updating ("1.5"))) << observed.statusLines.joinIntoString ("|");
    EXPECT_FALSE (rig.upgrader->getAlertWindow()->isVisible()) << "hidden once the job ended";

    if (observed.snapshot.isValid())
    {
        const auto artifacts = juce::File (juce::SystemStats::getEnvironmentVariable ("LARKSPUR_ARTIFACTS", {}));

        if (artifacts != juce::File() && artifacts.createDirectory())
        {
            juce::FileOutputStream out (artifacts.getChildFile ("update-progress-window.png"));
            out.setPosition (0);
            out.truncate();
            juce::PNGImageFormat().writeImageToStream (observed.snapshot, out);
        }
    }
}
} // namespace Larkspur
