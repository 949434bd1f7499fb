#include "audio/ReadLimitedStream.h"

namespace Larkspur
{
ReadLimitedStream::ReadLimitedStream (juce::InputStream& sourceToUse, juce::int64 limitBytes, Record& recordToUse)
    : source (sourceToUse), end (sourceToUse.getPosition() + limitBytes), record (recordToUse)
{
}

juce::int64 ReadLimitedStream::getTotalLength()
{
    const auto total = source.getTotalLength();

    // An unknown or a longer length looks like one that stops at the limit,
    // so a reader sizing its data by the stream stays within it.
    return total < 0 || total > end ? end : total;
}

bool ReadLimitedStream::isExhausted()
{
    if (source.isExhausted())
    {
        record.atEnd = true;
        return true;
    }

    if (source.getPosition() < end)
        return false;

    // A reader walking its file's chunks stops here with the source going on.
    record.limitReached = true;
    return true;
}

int ReadLimitedStream::read (void* destBuffer, int maxBytesToRead)
{
    if (maxBytesToRead <= 0)
        return 0;

    const auto available = juce::jmax ((juce::int64) 0, end - source.getPosition());
    const auto wanted = (int) juce::jmin ((juce::int64) maxBytesToRead, available);
    const auto got = wanted > 0 ? juce::jmax (0, source.read (destBuffer, wanted)) : 0;
    record.bytesRead += got;

    if (got < wanted)
    {
        record.shortRead = true;
    }
    else if (wanted < maxBytesToRead)
    {
        record.limitReached = true;
    }

    return got;
}

juce::int64 ReadLimitedStream::getPosition() { return source.getPosition(); }

bool ReadLimitedStream::setPosition (juce::int64 newPosition)
{
    record.atEnd = false;
    return source.setPosition (newPosition);
}
} // namespace Larkspur
