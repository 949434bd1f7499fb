#include "system/KeepAwake.h"

#if defined(_WIN32)
#include "system/ExecutionState.h"
#elif defined(__linux__)
#include "system/LogindInhibitor.h"
#endif

namespace Larkspur
{
namespace
{
/** Long enough for a busy logind, short enough that a job never waits on a
    bus that stopped answering. */
[[maybe_unused]] constexpr int logindTimeoutMs = 1500;
} // namespace

std::unique_ptr<KeepAwake> keepSystemAwake ([[maybe_unused]] const juce::String& who, [[maybe_unused]] const juce::String& why)
{
#if defined(_WIN32)
    // Windows shows `why` through the main window's shutdown block reason,
    // which the window sets itself.
    return holdExecutionState (ExecutionStateApi::system());
#elif defined(__linux__)
    return takeLogindInhibitor (who, why, logindTimeoutMs);
#else
    return nullptr;
#endif
}
} // namespace Larkspur
