#pragma once

#include "system/KeepAwake.h"

#include <cstdint>
#include <functional>

namespace Larkspur
{
/** Windows' SetThreadExecutionState, behind a seam, so that the hold built on
    it is compiled and tested everywhere. */
struct ExecutionStateApi
{
    // The values of winbase.h.
    static constexpr uint32_t continuous = 0x80000000u;     // ES_CONTINUOUS
    static constexpr uint32_t systemRequired = 0x00000001u; // ES_SYSTEM_REQUIRED

    /** Sets the calling thread's state; answers the previous one, or 0 when
        the call failed. */
    std::function<uint32_t (uint32_t flags)> setThreadExecutionState;

#if defined(_WIN32)
    /** The real call. */
    static ExecutionStateApi system();
#endif
};

/** Keeps the system running (not the display) while the hold lives: the
    calling thread's state becomes continuous + system required, and back to
    continuous alone on release, which must happen on the same thread.
    nullptr when the call fails. */
std::unique_ptr<KeepAwake> holdExecutionState (ExecutionStateApi api);
} // namespace Larkspur
