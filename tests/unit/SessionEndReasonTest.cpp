/*
 * Checks when SessionEndReason sets the reason Windows shows for holding up a shutdown, and when
 * it takes it back. A fake of the two system calls logs each call as text, with windows named A
 * and B. Each case runs its steps on a fresh object, and the log is compared once that object is
 * gone, so the calls made by its destructor count too.
 */
#include "app/SessionEndReason.h"
#include "update/SystemEnvironment.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace Larkspur
{
namespace
{
/** ShutdownBlockReasonCreate and ShutdownBlockReasonDestroy as a record of
    their calls ("create <window> <reason>", "destroy <window>"). */
struct FakeShutdownBlockReason
{
    std::vector<std::string> calls;
    bool createSucceeds = true;

    // The returned functions keep a pointer to this fake, so it has to outlive the
    // SessionEndReason that uses them.
    ShutdownBlockReasonApi api()
    {
        return { [this] (void* window, const juce::String& reason)
                 {
                     // Logged before the answer is given, so a refused call shows up in the log as
                     // well.
                     calls.push_back ("create " + name (window) + " " + reason.toStdString());
                     return createSucceeds;
                 },
                 [this] (void* window)
                 {
                     calls.push_back ("destroy " + name (window));
                     return true;
                 } };
    }

    static std::string name (void* window) { return window == windowA ? "A" : window == windowB ? "B" : "?"; }

    // Only the addresses matter: they serve as two distinct window handles that are never used as
    // windows.
    static inline int a = 0, b = 0;
    static inline void* const windowA = &a;
    static inline void* const windowB = &b;
};

struct Case
{
    const char* name;
    bool createSucceeds;
    std::function<void (SessionEndReason&)> steps;
    std::vector<std::string> expected; // after the SessionEndReason is gone
};

// Spells out the text of SystemEnvironment::keepAwakeWhy, so a change there has to be made here
// too.
const std::string reasonGiven = "create A Firmware update in progress";

TEST (SessionEndReason, SetWhileAJobRunsAndTakenBackFromTheSameWindow)
{
    // A destroy follows only a create that succeeded, and goes to the window that create was
    // given. Starting again on window B first takes the reason back from A, so no window keeps
    // one. Without a window there is no call at all.
    const Case cases[] = {
        { "one job",
          true,
          [] (SessionEndReason& r)
          {
              r.jobStarted (FakeShutdownBlockReason::windowA);
              r.jobFinished();
          },
          { reasonGiven, "destroy A" } },
        { "two jobs",
          true,
          [] (SessionEndReason& r)
          {
              r.jobStarted (FakeShutdownBlockReason::windowA);
              r.jobFinished();
              r.jobStarted (FakeShutdownBlockReason::windowA);
              r.jobFinished();
          },
          { reasonGiven, "destroy A", reasonGiven, "destroy A" } },
        // A job that was never reported started (a custom click) ends.
        { "finished without a start", true, [] (SessionEndReason& r) { r.jobFinished(); }, {} },
        { "refused by Windows",
          false,
          [] (SessionEndReason& r)
          {
              r.jobStarted (FakeShutdownBlockReason::windowA);
              r.jobFinished();
          },
          { reasonGiven } },
        { "no window", true, [] (SessionEndReason& r) { r.jobStarted (nullptr); }, {} },
        // The program quits while the reason is set.
        { "gone during a job",
          true,
          [] (SessionEndReason& r) { r.jobStarted (FakeShutdownBlockReason::windowA); },
          { reasonGiven, "destroy A" } },
        { "started again on a rebuilt window",
          true,
          [] (SessionEndReason& r)
          {
              r.jobStarted (FakeShutdownBlockReason::windowA);
              r.jobStarted (FakeShutdownBlockReason::windowB);
              r.jobFinished();
          },
          { reasonGiven, "destroy A", "create B Firmware update in progress", "destroy B" } },
    };

    for (const auto& c : cases)
    {
        FakeShutdownBlockReason windows;
        windows.createSucceeds = c.createSucceeds;
        {
            SessionEndReason reason (windows.api(), SystemEnvironment::keepAwakeWhy);
            // The block ends right after the steps, so the destructor runs before the comparison.
            // The case that quits during a job gets its "destroy A" from there.
            c.steps (reason);
        }
        EXPECT_EQ (windows.calls, c.expected) << c.name;
    }
}
} // namespace
} // namespace Larkspur
