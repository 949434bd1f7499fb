/*
 * Decides whether a message is one the update engine can write, by comparing it with templates
 * built for the version at hand. Where a failed exchange adds its support info, the template
 * carries a one-character mark; the text found in its place must pass isSupportInfo, and the
 * answer shows a fixed placeholder instead. Messages that differ only in their error details thus
 * count as one kind.
 */
#include "tests/sweep/EngineMessages.h"

#include "device/CommResult.h"
#include "update/UpdateMessages.h"

#include <libusb.h>

#include <vector>

namespace Larkspur::Testing
{
namespace
{
/** Stands where a template carries the support info of a failed exchange. */
const juce::String supportMark ("\x01");
const juce::String supportShown ("<support info>");

/** A result that is none of the named ones: the link's "unexpected". */
constexpr int32_t unexpectedResult = BadReply + 1;

juce::StringArray libusbErrorTexts()
{
    juce::StringArray texts;

    // libusb's error codes are negative, so the loop counts down from -1; LIBUSB_ERROR_OTHER is
    // -99, apart from that run, and is added by itself.
    for (int code = LIBUSB_ERROR_IO; code >= LIBUSB_ERROR_NOT_SUPPORTED; --code)
        texts.add (libusb_strerror (code));

    texts.add (libusb_strerror (LIBUSB_ERROR_OTHER));
    return texts;
}

// The version becomes part of the templates, so a message naming a different version matches none
// of them.
std::vector<juce::String> messageTemplates (const juce::String& v)
{
    namespace M = UpdateMessages;

    std::vector<juce::String> templates = {
        M::listDownloadFailed,
        M::listInvalid,
        M::firmwareDownloadFailed (v),
        M::firmwareInvalid (v),
        M::firmwareNewerFormat (v),
        M::noDevice,
        M::unknownDevice,
        M::midiCommunicationFailed,
        M::deviceDisconnected,
        M::deviceChanged,
        M::versionChanged,
        M::deviceRestarted,
        M::bootloaderNotFound,
        M::bootloaderCorrupt,
        M::bootloaderAccessDenied,
        M::bootloaderDriverMissing,
        M::bootloaderInUse,
        M::bootloaderBeingSetUp,
        M::writeCrcFailed (supportMark),
        M::invalidVersion,
        M::reconnectFailed,
        M::wrongVersionAfterRestart,
    };

    // Each result gives two templates, one alone and one behind the restart prefix.
    for (const auto result :
         { int32_t (Disconnected), int32_t (TimedOut), int32_t (InternalError), int32_t (BadReply), unexpectedResult })
    {
        templates.push_back (messageForResult (result, supportMark));
        templates.push_back (M::restartFailedPrefix + messageForResult (result, supportMark));
    }

    return templates;
}
} // namespace

// Works on its own copy and cuts each recognised part off the front; whatever is left at the end
// makes the text foreign.
bool isSupportInfo (juce::String text)
{
    if (text.startsWith (" E="))
    {
        text = text.substring (3);
        bool known = false;

        for (const auto& error : libusbErrorTexts())
        {
            if (text.startsWith (error))
            {
                text = text.substring (error.length());
                known = true;
                break;
            }
        }

        if (! known)
            return false;
    }

    // The fixed order of the tags enforces the order of the parts. " C=0x1f R=0x0" is used up
    // completely, while " R=0x1 C=0x2" skips the first tag, takes the second and leaves " C=0x2",
    // so it is refused. Only lower-case digits count.
    for (const juce::String tag : { " C=0x", " R=0x" })
    {
        if (! text.startsWith (tag))
            continue;

        text = text.substring (tag.length());
        const auto digits = text.initialSectionContainingOnly ("0123456789abcdef");

        if (digits.isEmpty())
            return false;

        text = text.substring (digits.length());
    }

    // Empty input passes too, since each part is optional.
    return text.isEmpty();
}

juce::String engineMessageKind (const juce::String& message, const juce::String& versionText)
{
    for (const auto& t : messageTemplates (versionText))
    {
        if (! t.contains (supportMark))
        {
            if (message == t)
                return t;

            continue;
        }

        const auto head = t.upToFirstOccurrenceOf (supportMark, false, false);
        const auto tail = t.fromFirstOccurrenceOf (supportMark, false, false);

        // The length test keeps head and tail from sharing characters: with head "ab" and tail
        // "ba", the message "aba" starts and ends correctly but is one character short.
        if (message.length() >= head.length() + tail.length() && message.startsWith (head) && message.endsWith (tail) &&
            isSupportInfo (message.substring (head.length(), message.length() - tail.length())))
            return head + supportShown + tail;
    }

    return {};
}
} // namespace Larkspur::Testing
