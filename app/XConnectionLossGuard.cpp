#include "app/XConnectionLossGuard.h"

#include <X11/Xlib.h>

namespace Larkspur
{
namespace
{
XConnectionLossGuard* installed = nullptr;
} // namespace

XConnectionLossGuard::XConnectionLossGuard (std::function<void()> beforeExit) : onConnectionLost (std::move (beforeExit))
{
    installed = this;
    previous = XSetIOErrorHandler (&XConnectionLossGuard::connectionLost);
}

XConnectionLossGuard::~XConnectionLossGuard()
{
    XSetIOErrorHandler (previous);
    installed = nullptr;
}

int XConnectionLossGuard::connectionLost (_XDisplay* display)
{
    // Runs on the thread that read the connection, the message thread; the
    // job's worker needs nothing from it to finish.
    if (installed == nullptr)
        return 0;

    if (installed->onConnectionLost)
        installed->onConnectionLost();

    return installed->previous != nullptr ? installed->previous (display) : 0;
}
} // namespace Larkspur
