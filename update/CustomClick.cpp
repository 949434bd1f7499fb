#include "device/BootloaderProtocol.h"
#include "firmware/Crc32.h"
#include "update/FirmwareUpgrader.h"
#include "update/UpdateMessages.h"

#include <algorithm>

namespace Larkspur
{
namespace BP = BootloaderProtocol;

namespace
{
/** Two samples per word: a page carries 512 of them. */
constexpr int samplesPerWord = 2;
constexpr int samplesPerPage = BP::pageWords * samplesPerWord;
constexpr int sampleBits = 16;

static_assert (FirmwareUpgrader::customClickSamples == static_cast<int> (BP::customClickSlotPages) * samplesPerPage,
               "a sound fills its slot's pages exactly");
static_assert (BP::customClickBasePage + BP::customClickSlotPages * (FirmwareUpgrader::lastCustomClickSlot + 1) ==
                   BP::flashPageCount,
               "the last slot ends at the flash's last page");

// Progress over the pages: from 0.1, a step after each page's CRC check and
// another after programming it, so eight pages end at 1.02, at once followed
// by 1.0.
constexpr double pagesStart = 0.1;
constexpr double afterCheckStep = 0.055;
constexpr double afterProgramStep = 0.06;

/** Page i of the sound: word j holds sample 512i + 2j in its low half and the
    next sample in its high half, which on a little-endian host is the sound's
    bytes as they lie in memory. Built word by word so the host's byte order
    does not matter. */
FirmwareFile::PageData soundPage (const int16_t* sound, int pageIndex)
{
    FirmwareFile::PageData page{};
    const auto* samples = sound + pageIndex * samplesPerPage;

    for (size_t word = 0; word < page.size(); ++word)
    {
        const auto low = static_cast<uint16_t> (samples[word * samplesPerWord]);
        const auto high = static_cast<uint16_t> (samples[word * samplesPerWord + 1]);
        page[word] = static_cast<uint32_t> (low) | (static_cast<uint32_t> (high) << sampleBits);
    }

    return page;
}
} // namespace

bool FirmwareUpgrader::selectCustomClick (int32_t slot, const CustomClickSound& sound)
{
    // Slot 0 is the firmware update; past the last slot the pages would fall
    // outside the flash.
    if (slot < firstCustomClickSlot || slot > lastCustomClickSlot)
        return false;

    std::copy (sound.begin(), sound.end(), customClickSound.get());
    customClickSlot = slot;
    return true;
}

bool FirmwareUpgrader::startCustomClickUpload (int32_t slot, const CustomClickSound& sound)
{
    if (! selectCustomClick (slot, sound))
        return false;

    launchJob (true);
    return true;
}

bool FirmwareUpgrader::startCustomClickUploadWithoutWindow (int32_t slot, const CustomClickSound& sound)
{
    if (! selectCustomClick (slot, sound))
        return false;

    launchJob (false);
    return true;
}

void FirmwareUpgrader::uploadCustomClick()
{
    setStatusMessage (UpdateMessages::uploadingCustomClick);

    if (! connectToBootloader())
        return;

    // Counted from 0.1 even when the device was already in its bootloader and
    // connecting left the bar at 0.
    auto pageProgress = pagesStart;

    for (int pageIndex = 0; pageIndex < static_cast<int> (BP::customClickSlotPages); ++pageIndex)
    {
        // No vector and no erase: the sound is plain data, sent as it is, and
        // its CRC is ours to compute.
        const auto page = soundPage (customClickSound.get(), pageIndex);
        const auto crc = crc32OfWords (page.data(), page.size());
        juce::String error;

        auto status = sendPageAndCheckCrc (page, crc, error);

        // One resend: a page can be garbled on the way; twice is not chance.
        if (status != 0 && status != BP::crcMatches)
            status = sendPageAndCheckCrc (page, crc, error);

        if (status == 0)
        {
            lastError = error;
            return;
        }

        if (status != BP::crcMatches)
        {
            lastError = UpdateMessages::sendCrcFailed (bootloaderLink->getSupportInfo());
            return;
        }

        if (threadShouldExit())
            return;

        pageProgress += afterCheckStep;
        setProgress (pageProgress);

        // A slot left with half a sound would play it: once the first page
        // is programmed, the upload runs to its end.
        if (pageIndex == 0 && ! beginWriting())
            return;

        const auto pageNumber = BP::customClickBasePage + BP::customClickSlotPages * static_cast<uint32_t> (customClickSlot) +
                                static_cast<uint32_t> (pageIndex);
        int result = Ok;

        if (! runBootloaderCommand ("program page", programPageBody (result, pageNumber)))
        {
            lastError = commandFailureMessage (result);
            return;
        }

        if (threadShouldExit())
            return;

        pageProgress += afterProgramStep;
        setProgress (pageProgress);
    }

    setProgress (1.0);
    setStatusMessage (UpdateMessages::customClickRestarting);

    int restartResult = Ok;

    if (! restartToNormalFirmware (true, &restartResult))
    {
        // The sound is in place either way; only the way back failed.
        lastError = restartResult != Ok ? UpdateMessages::customClickRestartFailedPrefix + commandFailureMessage (restartResult)
                                        : juce::String (UpdateMessages::customClickReconnectFailed);
        return;
    }

    if (threadShouldExit())
        return;

    setProgress (1.0);
    succeeded = true;
}
} // namespace Larkspur
