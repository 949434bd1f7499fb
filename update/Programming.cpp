#include "device/BootloaderProtocol.h"
#include "firmware/FirmwareVersion.h"
#include "update/FirmwareUpgrader.h"
#include "update/UpdateMessages.h"

namespace Larkspur
{
namespace BP = BootloaderProtocol;

namespace
{
// Progress of a verification pass: 0.1 once connected, the rest spread over
// the pages.
constexpr double verifyStart = 0.1;
constexpr double verifySpan = 0.9;

// Progress of a programming pass: the vector, the version erase, then each
// page in two half steps (checked, programmed) from 0.1 to 0.85, then the
// empty pages, then the version.
constexpr double afterIv = 0.05;
constexpr double afterVersionErase = 0.1;
constexpr double pagesStart = 0.1;
constexpr double pagesSpan = 0.75;
constexpr double afterEmptyPage = 0.9;
} // namespace

int FirmwareUpgrader::sendPageAndCheckCrc (const FirmwareFile::PageData& page, uint32_t crc, juce::String& error)
{
    int result = Ok;

    if (! runBootloaderCommand ("send page data", sendPageDataBody (result, page)))
    {
        error = commandFailureMessage (result);
        return 0;
    }

    int status = 0;

    if (! runBootloaderCommand ("check CRC", checkCrcBody (result, status, crc)))
    {
        error = commandFailureMessage (result);
        return 0;
    }

    return status;
}

bool FirmwareUpgrader::verifyFirmware (const juce::String& versionText)
{
    if (firmwareList.getFile().getPageCount() <= 0)
    {
        lastError = UpdateMessages::firmwareInvalid (versionText);
        return false;
    }

    if (! connectToBootloader())
        return false;

    auto& file = firmwareList.getFile();
    const auto pageCount = file.getPageCount();
    file.setCurrentPage (0);

    for (int record = 0; record < pageCount; ++record)
    {
        file.setCurrentPage (record);

        if (threadShouldExit())
            return false;

        juce::String error;
        const auto status = sendPageAndCheckCrc (file.getPageData (record), file.getPageChecksum (record), error);

        if (status == 0)
        {
            lastError = error;
            return false;
        }

        // The device holds the key: a page whose CRC it does not confirm means
        // the file does not fit this device. Nothing has been written yet.
        if (status != BP::crcMatches)
        {
            lastError = UpdateMessages::firmwareInvalid (versionText);
            return false;
        }

        setProgress (verifyStart + (record + 1) * verifySpan / pageCount);
    }

    setProgress (1.0);
    return true;
}

bool FirmwareUpgrader::programFirmware (const juce::String& versionText)
{
    auto& file = firmwareList.getFile();
    const auto pageCount = file.getPageCount();
    int result = Ok;

    if (pageCount <= 0)
    {
        lastError = UpdateMessages::firmwareInvalid (versionText);
        return false;
    }

    setProgress (0.0);

    if (! runBootloaderCommand ("send AES IV", sendIvBody (result, file.getInitialisationVector())))
    {
        lastError = commandFailureMessage (result);
        return false;
    }

    if (threadShouldExit())
        return false;

    setProgress (afterIv);

    // From here until the version is written again the device holds no valid
    // firmware, so a run that stops part-way leaves it in its bootloader: a
    // stop request no longer ends the job.
    if (! beginWriting())
        return false;

    if (! runBootloaderCommand ("erase FW version", eraseVersionBody (result)))
    {
        lastError = commandFailureMessage (result);
        return false;
    }

    if (threadShouldExit())
        return false;

    setProgress (afterVersionErase);

    const auto halfStep = (pagesSpan / pageCount) * 0.5;
    int halfSteps = 0;

    for (int record = 0; record < pageCount; ++record)
    {
        file.setCurrentPage (record);
        const auto page = file.getPageData (record);
        const auto checksum = file.getPageChecksum (record);
        juce::String error;

        auto status = sendPageAndCheckCrc (page, checksum, error);

        // One resend: a page can be garbled on the way; twice is not chance.
        if (status != 0 && status != BP::crcMatches)
            status = sendPageAndCheckCrc (page, checksum, error);

        if (status == 0)
        {
            lastError = error;
            return false;
        }

        if (status != BP::crcMatches)
        {
            lastError = UpdateMessages::writeCrcFailed (bootloaderLink->getSupportInfo());
            return false;
        }

        if (threadShouldExit())
            return false;

        setProgress (pagesStart + ++halfSteps * halfStep);

        if (! runBootloaderCommand ("program page", programPageBody (result, file.getPageWord (record))))
        {
            lastError = commandFailureMessage (result);
            return false;
        }

        if (threadShouldExit())
            return false;

        setProgress (pagesStart + ++halfSteps * halfStep);
    }

    for (const auto pageNumber : file.getEmptyPages())
    {
        if (! runBootloaderCommand ("erase empty page", erasePageBody (result, static_cast<uint32_t> (pageNumber))))
        {
            lastError = commandFailureMessage (result);
            return false;
        }

        if (threadShouldExit())
            return false;

        setProgress (afterEmptyPage);
    }

    FirmwareVersion target;
    target.fromText (versionText);

    if (! runBootloaderCommand ("write FW version", writeVersionBody (result, target.getCode())))
    {
        lastError = commandFailureMessage (result);
        return false;
    }

    if (threadShouldExit())
        return false;

    setProgress (1.0);
    return true;
}
} // namespace Larkspur
