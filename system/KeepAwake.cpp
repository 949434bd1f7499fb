#include "system/KeepAwake.h"

#if defined(_WIN32)
#include "system/ExecutionState.h"
#elif defined(__linux__)
#include "system/LogindInhibitor.h"
#include "system/PortalInhibitor.h"
#endif

namespace Larkspur
{
namespace
{
/** Long enough for a busy logind, short enough that a job never waits on a
    bus that stopped answering. */
[[maybe_unused]] constexpr int logindTimeoutMs = 1500;

/** The portal answers at once when it runs; one that hangs must not hold the
    job back for long. */
[[maybe_unused]] constexpr int portalTimeoutMs = 1000;

class BothHolds final : public KeepAwake
{
public:
    BothHolds (std::unique_ptr<KeepAwake> a, std::unique_ptr<KeepAwake> b) : first (std::move (a)), second (std::move (b)) {}

    // Let go in the reverse order of taking.
    ~BothHolds() override { second.reset(); }

private:
    std::unique_ptr<KeepAwake> first;
    std::unique_ptr<KeepAwake> second;
};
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

std::unique_ptr<KeepAwake> keepDesktopSessionOpen ([[maybe_unused]] const juce::String& why)
{
#if defined(__linux__)
    return takePortalInhibitor (why, portalTimeoutMs);
#else
    return nullptr;
#endif
}

std::unique_ptr<KeepAwake> holdBoth (std::unique_ptr<KeepAwake> first, std::unique_ptr<KeepAwake> second)
{
    if (first == nullptr)
        return second;

    if (second == nullptr)
        return first;

    return std::make_unique<BothHolds> (std::move (first), std::move (second));
}
} // namespace Larkspur
