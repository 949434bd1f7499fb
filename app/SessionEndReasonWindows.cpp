/*
 * Fills both hooks with the Win32 calls, casting the opaque handle to HWND and turning the BOOL
 * result into a bool.
 */
#include "app/SessionEndReason.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace Larkspur
{
ShutdownBlockReasonApi ShutdownBlockReasonApi::system()
{
    return { [] (void* window, const juce::String& reason)
             { return ShutdownBlockReasonCreate (static_cast<HWND> (window), reason.toWideCharPointer()) != FALSE; },
             [] (void* window) { return ShutdownBlockReasonDestroy (static_cast<HWND> (window)) != FALSE; } };
}
} // namespace Larkspur
