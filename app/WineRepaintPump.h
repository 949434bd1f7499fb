#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace Larkspur
{
/** Keeps the windows drawing when the Windows program runs under Wine.

    JUCE 7.0.5 on Windows collects repaint requests and hands them to the
    system only when a display's vertical blank is signalled, which it waits
    for through IDXGIOutput::WaitForVBlank. Wine 8 stubs that call, so every
    window paints once and then never again, although clicks still work.
    While running under Wine, this timer flushes each window's pending
    repaints at about the display rate instead. On Windows itself nothing is
    created and JUCE's own path is left alone. */
class WineRepaintPump : private juce::Timer
{
public:
    /** A running pump when the process runs under Wine, otherwise empty. */
    static std::unique_ptr<WineRepaintPump> createIfRunningUnderWine();

    /** True when ntdll exports wine_get_version, which only Wine's does. */
    static bool isRunningUnderWine();

    ~WineRepaintPump() override;

private:
    WineRepaintPump();

    void timerCallback() override;

    static constexpr int intervalMs = 16;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WineRepaintPump)
};
} // namespace Larkspur
