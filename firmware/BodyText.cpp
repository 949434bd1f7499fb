#include "firmware/BodyText.h"

namespace Larkspur
{
juce::String textOfBody (const juce::MemoryBlock& body)
{
    // A copy ending in a zero byte, which the decoder may read but never counts.
    juce::MemoryBlock terminated (body.getSize() + 1, true);
    terminated.copyFrom (body.getData(), 0, body.getSize());
    return juce::String::createStringFromData (terminated.getData(), static_cast<int> (body.getSize()));
}
} // namespace Larkspur
