#include "common/MessagePump.h"

#include <juce_events/juce_events.h>

namespace juce
{
// JUCE's own per-platform dispatch step. JUCE offers no public call for it
// unless modal loops are compiled in; its plug-in wrappers declare it the
// same way.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace Larkspur
{
namespace
{
/** A bound, in case something keeps posting messages as fast as they run. */
constexpr int maxMessagesPerCall = 1000;
} // namespace

void dispatchPendingMessages()
{
    for (int i = 0; i < maxMessagesPerCall; ++i)
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            return;
}
} // namespace Larkspur
