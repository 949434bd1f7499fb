#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>

namespace Larkspur::Cli
{
/** The Windows calls the console program makes while a job writes a device,
    behind a seam, so that what is built on them is compiled and tested
    everywhere. */
class ConsoleSessionApi
{
public:
    // The values of winuser.h.
    static constexpr uint32_t closeCommand = 0xF060u; // SC_CLOSE
    static constexpr uint32_t byCommand = 0x0000u;    // MF_BYCOMMAND
    static constexpr uint32_t grayed = 0x0001u;       // MF_GRAYED
    static constexpr int noSuchItem = -1;             // EnableMenuItem's answer for a missing item

    /** The class of the hidden window that answers the end of the session. */
    static constexpr const wchar_t* sessionWindowClass = L"LarkspurUpdateSessionWindow";

    virtual ~ConsoleSessionApi() = default;

    /** GetConsoleWindow(): nullptr when the program has no console window. */
    virtual void* consoleWindow() = 0;

    /** GetSystemMenu (window, FALSE): nullptr when it cannot be had. */
    virtual void* systemMenu (void* window) = 0;

    /** EnableMenuItem(): the item's previous state, or noSuchItem. */
    virtual int enableMenuItem (void* menu, uint32_t item, uint32_t flags) = 0;

    /** From now on the hidden window answers WM_QUERYENDSESSION with FALSE,
        and gives Windows the reason (ShutdownBlockReasonCreate). */
    virtual void refuseSessionEnd (const juce::String& reason) = 0;

    /** The reason taken back (ShutdownBlockReasonDestroy), and the end of
        the session answered with TRUE again. */
    virtual void allowSessionEnd() = 0;
};

#if JUCE_WINDOWS
/** The real calls; the hidden top-level window lives, on a thread of its
    own, as long as the object. */
std::unique_ptr<ConsoleSessionApi> makeConsoleSessionApi();
#endif

/** While a job writes a device, a closed console or the end of the session
    would end the program halfway: Windows gives a console's handler about
    5 seconds, a write takes longer. So while writing the console window's
    Close is greyed out and the end of the session is refused, with the
    reason; both are given back when the writing ends. One thread. */
class ConsoleCloseGuard
{
public:
    ConsoleCloseGuard (ConsoleSessionApi& api, juce::String reason);

    /** Ends the writing if it still goes on. */
    ~ConsoleCloseGuard();

    /** Answers true when writing begins now in a console window a user
        could close: the moment to tell them not to. */
    bool setWriting (bool writing);

private:
    /** Answers whether there is a console window. */
    bool begin();
    void end();

    ConsoleSessionApi& api;
    const juce::String reason;
    bool writing = false;
    void* greyedMenu = nullptr;
    int closeStateBefore = 0;

    JUCE_DECLARE_NON_COPYABLE (ConsoleCloseGuard)
};
} // namespace Larkspur::Cli
