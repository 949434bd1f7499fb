/*
 * Turns a successful keep-awake request into an object whose destruction withdraws it.
 */
#include "system/ExecutionState.h"

namespace Larkspur
{
namespace
{
class ExecutionStateHold final : public KeepAwake
{
public:
    explicit ExecutionStateHold (ExecutionStateApi apiToUse) : api (std::move (apiToUse)) {}

    // Continuous alone clears the requirement and keeps it cleared.
    ~ExecutionStateHold() override { api.setThreadExecutionState (ExecutionStateApi::continuous); }

private:
    ExecutionStateApi api;

    JUCE_DECLARE_NON_COPYABLE (ExecutionStateHold)
};
} // namespace

std::unique_ptr<KeepAwake> holdExecutionState (ExecutionStateApi api)
{
    // Calling an empty std::function would throw std::bad_function_call.
    if (! api.setThreadExecutionState)
        return nullptr;

    // On failure no hold is created, so no destructor runs to clear a state that was not set.
    if (api.setThreadExecutionState (ExecutionStateApi::continuous | ExecutionStateApi::systemRequired) == 0)
        return nullptr;

    return std::make_unique<ExecutionStateHold> (std::move (api));
}
} // namespace Larkspur
