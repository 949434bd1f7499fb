/*
 * Supplies the real Windows call and checks the flag constants against the SDK's at compile time.
 */
#include "system/ExecutionState.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace Larkspur
{
static_assert (ExecutionStateApi::continuous == ES_CONTINUOUS);
static_assert (ExecutionStateApi::systemRequired == ES_SYSTEM_REQUIRED);

ExecutionStateApi ExecutionStateApi::system()
{
    // Both casts keep all 32 bits.
    return { [] (uint32_t flags)
             { return static_cast<uint32_t> (SetThreadExecutionState (static_cast<EXECUTION_STATE> (flags))); } };
}
} // namespace Larkspur
