#pragma once

#include "system/KeepAwake.h"

namespace Larkspur
{
/** The desktop's own inhibitor through the XDG desktop portal
    (org.freedesktop.portal.Inhibit on the session bus): logout and suspend,
    with `why` shown to the user. Desktops (GNOME, KDE) honour it for the
    session's own user, whom logind's locks do not hold back. The portal
    keeps it for as long as the request it answers stays open and this
    connection lives; the hold closes the request when destroyed. nullptr
    when there is no session bus, no portal, a refusal, or no answer within
    timeoutMs (connecting included). */
std::unique_ptr<KeepAwake> takePortalInhibitor (const juce::String& why, int timeoutMs);
} // namespace Larkspur
