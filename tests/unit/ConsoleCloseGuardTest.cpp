// The console program's guard while it writes: the console window's Close
// greyed out and the session's end refused, through the Windows calls' seam.

#include "cli/ConsoleCloseGuard.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace Larkspur::Cli
{
namespace
{
constexpr auto closeGreyed = ConsoleSessionApi::byCommand | ConsoleSessionApi::grayed;
constexpr auto closeEnabled = ConsoleSessionApi::byCommand;

/** The calls as a record ("GetConsoleWindow", "GetSystemMenu", "EnableMenuItem
    <flags>", "refuse <reason>", "allow"), with the hidden window's answer to
    WM_QUERYENDSESSION as the real one gives it. */
class FakeConsole final : public ConsoleSessionApi
{
public:
    bool hasWindow = true;
    bool hasMenu = true;
    // Holds what the next enableMenuItem call will report as the previous state, so a case can
    // start with Close enabled, greyed or missing.
    int closeState = static_cast<int> (closeEnabled); ///< noSuchItem: the menu has no Close
    std::vector<std::string> calls;

    void* consoleWindow() override
    {
        // Recorded before the answer is chosen, so a failed lookup still appears in the expected
        // sequence.
        calls.push_back ("GetConsoleWindow");
        // The address of a private member stands in for the window handle. It is never
        // dereferenced; it only lets systemMenu tell whether it was given this same window.
        return hasWindow ? &window : nullptr;
    }

    void* systemMenu (void* of) override
    {
        calls.push_back (of == &window ? "GetSystemMenu" : "GetSystemMenu of another window");
        return hasMenu ? &menu : nullptr;
    }

    int enableMenuItem (void* of, uint32_t item, uint32_t flags) override
    {
        // A wrong menu or a wrong item gets a text that no case expects, so the sequence
        // comparison fails. The flags are written in decimal, as in greyOut and restore below.
        calls.push_back (of == &menu && item == closeCommand ? "EnableMenuItem " + std::to_string (flags)
                                                             : "EnableMenuItem elsewhere");
        // Like the Windows call, this returns the state before the change. A caller can learn only
        // from this value whether Close was already greyed, and so what to put back.
        const auto before = closeState;

        // A missing Close stays missing: every call returns noSuchItem and changes nothing.
        // Otherwise only the grayed bit is kept. Comparing the result with closeEnabled or
        // closeGreyed works because byCommand adds no bit, as MF_BYCOMMAND is 0 in Windows.
        if (closeState != noSuchItem)
            closeState = static_cast<int> (flags & grayed);

        return before;
    }

    void refuseSessionEnd (const juce::String& reason) override
    {
        calls.push_back ("refuse " + reason.toStdString());
        refusing = true;
    }

    void allowSessionEnd() override
    {
        calls.push_back ("allow");
        refusing = false;
    }

    // True means the session may end, the sense of a nonzero reply to WM_QUERYENDSESSION.
    bool answersQueryEndSession() const { return ! refusing; }

    // Hands over the record and leaves it empty, so each check sees only the calls made since the
    // previous one.
    std::vector<std::string> take() { return std::exchange (calls, {}); }

private:
    int window = 0, menu = 0;
    bool refusing = false;
};

// One console situation and the calls expected from it. Both sequences are compared whole, so
// order matters and an extra call fails the case.
struct GuardCase
{
    const char* name;
    bool hasWindow;
    bool hasMenu;
    int closeStateBefore;
    // Expected result of the first setWriting (true). It is false only in the case without a
    // console window, where there is no Close button to speak of.
    bool tellsUser;
    std::vector<std::string> whenWritingBegins;
    // Expected both when writing is switched off and when the guard is destroyed while still
    // writing.
    std::vector<std::string> whenWritingEnds;
};

// These must match, character for character, what FakeConsole records; refuse also has to carry
// the reason given to the guard's constructor.
const std::string greyOut = "EnableMenuItem " + std::to_string (closeGreyed);
const std::string restore = "EnableMenuItem " + std::to_string (closeEnabled);
const std::string refuse = "refuse Firmware update in progress";

class ConsoleCloseGuardCases : public ::testing::TestWithParam<GuardCase>
{
};

// Takes one guard through idle, writing, a repeated start, a stop, a second start and destruction.
// The inner block ends the guard's life while console is still alive to record the final calls.
TEST_P (ConsoleCloseGuardCases, GreysCloseAndRefusesTheSessionEndOnlyWhileWriting)
{
    const auto& c = GetParam();
    FakeConsole console;
    console.hasWindow = c.hasWindow;
    console.hasMenu = c.hasMenu;
    console.closeState = c.closeStateBefore;

    {
        ConsoleCloseGuard guard (console, "Firmware update in progress");
        // Ending what never began must be a no-op: an "allow" or a menu change here would undo a
        // state the guard had not set.
        EXPECT_FALSE (guard.setWriting (false)) << "before writing";
        EXPECT_TRUE (console.take().empty()) << "nothing is touched before writing begins";
        EXPECT_TRUE (console.answersQueryEndSession());

        EXPECT_EQ (guard.setWriting (true), c.tellsUser);
        EXPECT_EQ (console.take(), c.whenWritingBegins);
        EXPECT_FALSE (console.answersQueryEndSession()) << "the session's end is refused while writing";

        // A repeated start must not call the menu again: it would read back the guard's own
        // greying as the earlier state, and Close would then stay greyed at the end.
        EXPECT_FALSE (guard.setWriting (true)) << "said once";
        EXPECT_TRUE (console.take().empty());

        EXPECT_FALSE (guard.setWriting (false));
        EXPECT_EQ (console.take(), c.whenWritingEnds);
        EXPECT_TRUE (console.answersQueryEndSession());
        // Also holds for a Close that was greyed beforehand, which must not come back enabled.
        EXPECT_EQ (console.closeState, c.closeStateBefore) << "Close is as it was";

        // Written again (a second job in the same wait cannot happen, but the
        // guard must not be one-shot), then the guard goes while writing.
        guard.setWriting (true);
        // Drops the calls of the second start, so that the check after the block sees only what
        // the destructor did.
        console.take();
    }

    EXPECT_EQ (console.take(), c.whenWritingEnds) << "the guard gives everything back when it goes";
    EXPECT_TRUE (console.answersQueryEndSession());
    EXPECT_EQ (console.closeState, c.closeStateBefore);
}

// The last step of each case follows from the state the greying call returned: enabled leads to
// restore, greyed to greyOut again, and noSuchItem to no menu call at all. Without a menu or a
// window there is no greying to undo, yet the refusal and its "allow" still appear. "allow" comes
// before any menu call. The lambda turns name into part of the test's name, so names must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P (,
                          ConsoleCloseGuardCases,
                          ::testing::Values (GuardCase{ "ConsoleWindow",
                                                        true,
                                                        true,
                                                        static_cast<int> (closeEnabled),
                                                        true,
                                                        { "GetConsoleWindow", "GetSystemMenu", greyOut, refuse },
                                                        { "allow", restore } },
                                             // Someone else greyed it: it stays greyed.
                                             GuardCase{ "CloseAlreadyGreyed",
                                                        true,
                                                        true,
                                                        static_cast<int> (closeGreyed),
                                                        true,
                                                        { "GetConsoleWindow", "GetSystemMenu", greyOut, refuse },
                                                        { "allow", greyOut } },
                                             GuardCase{ "SystemMenuWithoutClose",
                                                        true,
                                                        true,
                                                        ConsoleSessionApi::noSuchItem,
                                                        true,
                                                        { "GetConsoleWindow", "GetSystemMenu", greyOut, refuse },
                                                        { "allow" } },
                                             // A console window whose menu cannot be had (another process's
                                             // window where the system does not hand it out): the user is still
                                             // told, and the session's end still refused.
                                             GuardCase{ "NoSystemMenu",
                                                        true,
                                                        false,
                                                        static_cast<int> (closeEnabled),
                                                        true,
                                                        { "GetConsoleWindow", "GetSystemMenu", refuse },
                                                        { "allow" } },
                                             // Output to a pipe or a file from a program without a console.
                                             GuardCase{ "NoConsoleWindow",
                                                        false,
                                                        true,
                                                        static_cast<int> (closeEnabled),
                                                        false,
                                                        { "GetConsoleWindow", refuse },
                                                        { "allow" } }),
                          [] (const auto& row) { return std::string (row.param.name); });
} // namespace
} // namespace Larkspur::Cli
