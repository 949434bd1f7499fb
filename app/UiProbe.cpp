/*
 * Appends trace lines to the file that an environment variable names, and writes nothing when it
 * names none. Each note stands alone: it looks the path up again, opens the file, adds one line
 * stamped with the millisecond counter and closes it. The describe methods turn the buttons of a
 * window or dialog into such notes.
 */
#include "app/UiProbe.h"

namespace Larkspur
{
namespace
{
const char* const probeVariable = "LARKSPUR_UI_PROBE";

juce::File probeFile()
{
    const auto path = juce::SystemStats::getEnvironmentVariable (probeVariable, {});
    // An unset or relative path gives an empty File, which the callers read as tracing switched
    // off.
    return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
}
} // namespace

bool UiProbe::isEnabled() { return probeFile() != juce::File(); }

void UiProbe::note (const juce::String& event)
{
    const auto file = probeFile();

    if (file == juce::File())
        return;

    // JUCE opens an existing file at its end, so earlier lines are kept.
    juce::FileOutputStream out (file);

    if (out.openedOk())
        out << juce::String (juce::Time::getMillisecondCounter()) << " " << event << "\n";
}

void UiProbe::describeWindow (const juce::DocumentWindow& window)
{
    if (! isEnabled())
        return;

    note ("window title=" + window.getName().quoted());

    if (auto* content = window.getContentComponent())
    {
        note ("content size=" + juce::String (content->getWidth()) + "x" + juce::String (content->getHeight()));

        for (auto* child : content->getChildren())
            if (auto* button = dynamic_cast<juce::Button*> (child))
                note ("button text=" + button->getButtonText().quoted() +
                      " bounds=" + button->getBounds().toString().replace (" ", ",") +
                      " visible=" + juce::String (button->isVisible() ? 1 : 0));
    }
}

void UiProbe::describeDialog (const juce::Component& dialog)
{
    if (! isEnabled())
        return;

    for (auto* child : dialog.getChildren())
        if (auto* button = dynamic_cast<juce::Button*> (child))
            note ("dialog-button text=" + button->getButtonText().quoted() +
                  " screen=" + button->getScreenBounds().toString().replace (" ", ","));
}
} // namespace Larkspur
