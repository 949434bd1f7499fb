#pragma once

#include <functional>

struct _XDisplay;

namespace Larkspur
{
/** libX11 ends the process (exit(1)) as soon as its I/O error handler returns
    on a lost X connection: the desktop session ended, the X server went
    away. JUCE's handler only stops the message loop, so an update would be
    cut short in the middle of writing. This handler runs `beforeExit` first,
    which lets the job end, then hands on to the handler it replaced. One at
    a time; install it once the window exists, after JUCE has set its own. */
class XConnectionLossGuard
{
public:
    explicit XConnectionLossGuard (std::function<void()> beforeExit);
    ~XConnectionLossGuard();

private:
    static int connectionLost (_XDisplay* display);

    using IoErrorHandler = int (*) (_XDisplay*);

    std::function<void()> onConnectionLost;
    IoErrorHandler previous = nullptr;

    XConnectionLossGuard (const XConnectionLossGuard&) = delete;
    XConnectionLossGuard& operator= (const XConnectionLossGuard&) = delete;
};
} // namespace Larkspur
