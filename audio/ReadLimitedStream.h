#pragma once

#include <juce_core/juce_core.h>

namespace Larkspur
{
/** An InputStream over another one that reads nothing past a byte limit and
    notes how reads ended, because JUCE's audio readers turn a file that ends
    early into silence and would decode an endless stream to its end.

    The stream does not own its source; the record of what happened lives
    with the caller, since an audio reader deletes its stream whenever it
    likes. Positions are the source's own. */
class ReadLimitedStream : public juce::InputStream
{
public:
    struct Record
    {
        /** A read or an end-of-stream check met the limit with the source
            going on. */
        bool limitReached = false;
        /** A read got fewer bytes than it asked for before the limit: the
            source ended within that read. */
        bool shortRead = false;
        /** The reader asked whether the source had ended, it had, and the
            reader has not moved since. */
        bool atEnd = false;
        juce::int64 bytesRead = 0;
    };

    /** The limit counts from the source's position at construction. */
    ReadLimitedStream (juce::InputStream& source, juce::int64 limitBytes, Record& record);

    juce::int64 getTotalLength() override;
    bool isExhausted() override;
    int read (void* destBuffer, int maxBytesToRead) override;
    juce::int64 getPosition() override;
    bool setPosition (juce::int64 newPosition) override;

private:
    juce::InputStream& source;
    const juce::int64 end;
    Record& record;
};
} // namespace Larkspur
