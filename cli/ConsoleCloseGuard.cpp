/*
 * Keeps the console window's Close greyed and the end of the session refused from setWriting
 * (true) to setWriting (false) or destruction, and remembers the menu's earlier state so that
 * end() puts back just what begin() changed.
 */
#include "cli/ConsoleCloseGuard.h"

namespace Larkspur::Cli
{
ConsoleCloseGuard::ConsoleCloseGuard (ConsoleSessionApi& apiToUse, juce::String reasonToGive)
    : api (apiToUse), reason (std::move (reasonToGive))
{
}

ConsoleCloseGuard::~ConsoleCloseGuard() { setWriting (false); }

bool ConsoleCloseGuard::setWriting (bool shouldWrite)
{
    // A repeated value changes nothing and answers false, so the advice not to close the window
    // comes once for each stretch of writing.
    if (shouldWrite == writing)
        return false;

    writing = shouldWrite;

    if (! writing)
    {
        end();
        return false;
    }

    return begin();
}

bool ConsoleCloseGuard::begin()
{
    auto* window = api.consoleWindow();

    if (window != nullptr)
    {
        if (auto* menu = api.systemMenu (window))
        {
            const auto before = api.enableMenuItem (
                menu, ConsoleSessionApi::closeCommand, ConsoleSessionApi::byCommand | ConsoleSessionApi::grayed);

            // For a missing item greyedMenu stays null, and end() then leaves the menu alone.
            if (before != ConsoleSessionApi::noSuchItem)
            {
                greyedMenu = menu;
                closeStateBefore = before;
            }
        }
    }

    // Refused without a console window too: a logoff would end the program just the same.
    api.refuseSessionEnd (reason);
    return window != nullptr;
}

void ConsoleCloseGuard::end()
{
    api.allowSessionEnd();

    if (greyedMenu != nullptr)
    {
        // Back to what it was, which is enabled unless someone else greyed it.
        api.enableMenuItem (
            greyedMenu, ConsoleSessionApi::closeCommand, ConsoleSessionApi::byCommand | static_cast<uint32_t> (closeStateBefore));
        greyedMenu = nullptr;
    }
}
} // namespace Larkspur::Cli
