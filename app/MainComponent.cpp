#include "app/MainComponent.h"

#include "app/UiProbe.h"

namespace Larkspur
{
MainComponent::MainComponent()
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

MainComponent::~MainComponent() = default;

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
