#include "app/MainComponent.h"

#include "app/UiProbe.h"

namespace Larkspur
{
MainComponent::MainComponent() : systemEnvironment (std::make_unique<SystemEnvironment>())
{
    upgrader = std::make_unique<FirmwareUpgrader> (
        systemEnvironment->environment(),
        [this] (bool success, juce::String error) { firmwareUpdateDone (success, error); },
        [this] (bool success, juce::String error) { customClickDone (success, error); });
    setUp();
}

MainComponent::MainComponent (const UpdaterEnvironment& environment)
{
    upgrader = std::make_unique<FirmwareUpgrader> (
        environment,
        [this] (bool success, juce::String error) { firmwareUpdateDone (success, error); },
        [this] (bool success, juce::String error) { customClickDone (success, error); });
    setUp();
}

void MainComponent::setUp()
{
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

void MainComponent::checkForUpdates()
{
    UiProbe::note ("check-clicked restartAttempted=" + juce::String (restartAttempted ? 1 : 0));
}
} // namespace Larkspur

namespace Larkspur
{
void MainComponent::firmwareUpdateDone (bool success, const juce::String& error)
{
    UiProbe::note ("firmware-update-done success=" + juce::String (success ? 1 : 0) + " error=" + error.quoted());

    if (onJobFinished)
        onJobFinished();
}

void MainComponent::customClickDone (bool success, const juce::String& error)
{
    UiProbe::note ("custom-click-done success=" + juce::String (success ? 1 : 0) + " error=" + error.quoted());

    if (onJobFinished)
        onJobFinished();
}
} // namespace Larkspur
