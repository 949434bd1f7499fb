#include "app/MainComponent.h"

#include "app/FirmwareUpdateApplication.h"
#include "app/UiProbe.h"
#include "app/UpdateCheckDialogs.h"
#include "common/JuceCompat.h"
#include "update/UpdateCheck.h"

namespace Larkspur
{
MainComponent::MainComponent() : systemEnvironment (std::make_unique<SystemEnvironment>())
{
    upgrader = std::make_unique<FirmwareUpgrader> (
        // In the desktop session, its own inhibitor too: logind's locks do
        // not hold back the session's own user.
        systemEnvironment->environment().withKeepAwake (SystemEnvironment::keepAwakeInDesktopSessionDuringJob),
        [this] (bool success, juce::String error) { taskDone (success, error, false); },
        [this] (bool success, juce::String error) { taskDone (success, error, true); });
    setUp();
}

MainComponent::MainComponent (const UpdaterEnvironment& environment)
{
    upgrader = std::make_unique<FirmwareUpgrader> (
        environment,
        [this] (bool success, juce::String error) { taskDone (success, error, false); },
        [this] (bool success, juce::String error) { taskDone (success, error, true); });
    setUp();
}

void MainComponent::setUp()
{
    deviceName = {};
    currentVersion = {};
    latestVersion = {};
    restartAttempted = false;

    addAndMakeVisible (checkButton);
    addAndMakeVisible (closeButton);

    checkButton.onClick = [this] { checkForUpdates(); };
    closeButton.onClick = []
    {
        if (auto* app = juce::JUCEApplication::getInstance())
            app->systemRequestedQuit();
    };

    setSize (defaultWidth, defaultHeight);
}

MainComponent::~MainComponent()
{
    // The task first: its destructor waits for a running job, which still
    // uses the environment's ports and bus.
    upgrader.reset();
    systemEnvironment.reset();
}

void MainComponent::paint (juce::Graphics& g) { g.fillAll (juce::Colour (backgroundArgb)); }

void MainComponent::resized()
{
    const auto w = juce::jmax (0, getWidth() - horizontalMargins);
    const auto h = juce::jmax (0, getHeight() - verticalMargins);

    checkButton.setBounds (buttonX, checkButtonY, w, h);
    closeButton.setBounds (buttonX, closeButtonY, w, h);
}

//==============================================================================
void MainComponent::checkForUpdates()
{
    UiProbe::note ("check-clicked restartAttempted=" + juce::String (restartAttempted ? 1 : 0));

    const auto device = UpdateCheck::inspectDevice (*upgrader);

    switch (device.outcome)
    {
        case UpdateCheck::Outcome::noDevice:
            showDialog (UpdateCheckDialogs::noDevice());
            restartAttempted = false;
            return;

        case UpdateCheck::Outcome::communicationFailed:
            if (! restartAttempted)
            {
                // A device answered, but not properly: reopening every
                // connection once often clears it. The new component checks
                // again by itself.
                UiProbe::note ("soft-restart requested");
                requestSoftRestart();
            }
            else
            {
                showDialog (UpdateCheckDialogs::communicationFailed (device.reason));
                restartAttempted = false;
            }

            return;

        default:
            break;
    }

    restartAttempted = false;

    if (device.outcome == UpdateCheck::Outcome::multipleDevices)
    {
        showDialog (UpdateCheckDialogs::multipleDevices());
        return;
    }

    if (device.outcome == UpdateCheck::Outcome::oldBootloader)
    {
        showDialog (UpdateCheckDialogs::oldBootloader(),
                    [opener = pageOpener(), host = upgrader->getEnvironment().getWebsiteHost()] (int button)
                    {
                        if (button == UpdateCheckDialogs::openBootloaderPageButton)
                            opener (UpdateCheckDialogs::bootloaderPage (host));
                    });
        return;
    }

    const auto check = UpdateCheck::compareWithList (*upgrader, device);

    if (! check.reachedList())
    {
        showDialog (UpdateCheckDialogs::listFailed (check.reason));
        return;
    }

    deviceName = check.deviceName;
    currentVersion = check.current;
    latestVersion = check.latest;

    switch (check.outcome)
    {
        case UpdateCheck::Outcome::noValidFirmware:
            // Nothing to lose on a device without valid firmware: no question.
            startUpdate();
            return;

        case UpdateCheck::Outcome::upToDate:
            showDialog (UpdateCheckDialogs::upToDate (deviceName, currentVersion),
                        [opener = pageOpener(), host = upgrader->getEnvironment().getWebsiteHost()] (int button)
                        {
                            if (button == UpdateCheckDialogs::openChangelogButton)
                                opener (UpdateCheckDialogs::changelogPage (host));
                        });
            return;

        default:
            offerAvailableUpdate();
            return;
    }
}

void MainComponent::offerAvailableUpdate()
{
    showDialog (UpdateCheckDialogs::offerUpdate (deviceName, currentVersion, latestVersion),
                [safeThis = juce::Component::SafePointer<MainComponent> (this)] (int button)
                {
                    if (safeThis == nullptr)
                        return;

                    if (button == UpdateCheckDialogs::startUpdateButton)
                        safeThis->startUpdate();
                    else if (button == UpdateCheckDialogs::offerChangelogButton)
                        safeThis->pageOpener() (
                            UpdateCheckDialogs::changelogPage (safeThis->upgrader->getEnvironment().getWebsiteHost()));
                });
}

void MainComponent::startUpdate()
{
    // latestVersion as it is now: the version of the check that offered it.
    UiProbe::note ("update-started version=" + latestVersion.getText().quoted());

    if (onJobStarted)
        onJobStarted();

    upgrader->startFirmwareUpdate (latestVersion.getText());
}

std::function<void (const juce::URL&)> MainComponent::pageOpener() const
{
    // A copy: the boxes of the old bootloader and of an up-to-date device
    // outlive a component that a soft restart or a quit destroys.
    return [open = openWebPage] (const juce::URL& page)
    {
        UiProbe::note ("open-page url=" + page.toString (true).quoted());

        if (open)
            open (page);
    };
}

void MainComponent::postSoftRestart()
{
    // Posted, because the restart destroys this component, whose click
    // handler is still running.
    juce::MessageManager::callAsync (
        []
        {
            if (auto* app = juce::JUCEApplication::getInstance())
                app->initialise (FirmwareUpdateApplication::restartCommand);
        });
}

//==============================================================================
void MainComponent::showDialog (const juce::MessageBoxOptions& boxOptions, std::function<void (int)> onButton)
{
#if JUCE_WINDOWS
    // Windows shows these as task dialogs, which are modal only to their
    // owner window: without one the main window still takes clicks while a
    // box is open, and a second check would offer a second "Upgrade".
    const auto options = boxOptions.getAssociatedComponent() != nullptr ? boxOptions : boxOptions.withAssociatedComponent (this);
#else
    const auto& options = boxOptions;
#endif

    juce::StringArray buttons;

    for (int i = 0; i < options.getNumButtons(); ++i)
        buttons.add (options.getButtonText (i).quoted());

    // The words too: a native box (Windows) cannot be read from outside. One
    // line per event, so backslashes and line breaks are escaped.
    UiProbe::note ("dialog title=" + options.getTitle().quoted() +
                   " icon=" + juce::String (static_cast<int> (options.getIconType())) +
                   " buttons=" + buttons.joinIntoString (",") +
                   " text=" + options.getMessage().replace ("\\", "\\\\").replace ("\n", "\\n").quoted());

    if (onButton == nullptr)
        compat::NativeMessageBox::showAsync (options, nullptr);
    else
        compat::NativeMessageBox::showAsync (options,
                                             [title = options.getTitle(), action = std::move (onButton)] (int button)
                                             {
                                                 UiProbe::note ("dialog-answered title=" + title.quoted() +
                                                                " button=" + juce::String (button));
                                                 action (button);
                                             });

    // Where JUCE draws the box itself, it is the modal component by now.
    if (auto* box = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent()))
        UiProbe::describeDialog (*box);
}

void MainComponent::showUpdateResult (bool success, const juce::String& error, bool isCustomClick)
{
    // The callback may quit the program, which destroys this component: it
    // holds nothing of it but a safe pointer.
    showDialog (UpdateCheckDialogs::taskResult (success, error, isCustomClick, deviceName, latestVersion),
                [safeThis = juce::Component::SafePointer<MainComponent> (this)] (int)
                {
                    if (safeThis != nullptr && safeThis->onResultClosed)
                        safeThis->onResultClosed();
                });
}

void MainComponent::taskDone (bool success, const juce::String& error, bool isCustomClick)
{
    UiProbe::note (juce::String (isCustomClick ? "custom-click-done" : "firmware-update-done") +
                   " success=" + juce::String (success ? 1 : 0) + " error=" + error.quoted());

    showUpdateResult (success, error, isCustomClick);

    if (onJobFinished)
        onJobFinished();
}
} // namespace Larkspur
