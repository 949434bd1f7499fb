// The demo's firmware server against the constants its users (the window's
// demo, --simulate and their tests) rely on: what each list names, and which
// pages each file fills with which pattern.
#include "demo/DemoWorld.h"
#include "firmware/FirmwareList.h"
#include "tools/FirmwareFileWriter.h"
#include "tools/MinisignSecretKey.h"

#include <LarkspurDemoSigningKey.h>
#include <gtest/gtest.h>

using namespace Larkspur;

namespace
{
class DemoCatalogue : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (world.isReady()) << world.getProblem(); }

    DemoWorld world{ std::vector<SimulatedDeviceSettings>{} };
};
} // namespace

TEST_F (DemoCatalogue, ListsReleasesNewestFirstAndTheBetaOnlyWhenAskedFor)
{
    struct Case
    {
        DeviceModel model;
        bool beta;
        const char* versions; // newest first
    };

    const Case cases[] = {
        // The window asks without betas: 1.5 stays its offer.
        { Tempivox, false, "1.5, 1.3" },
        { Tempivox, true, "1.6-beta, 1.5, 1.3" },
        { QuilloII, false, "1.2" },
        { QuilloII, true, "1.2" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (modelName (c.model) + (c.beta ? " with betas" : ""));
        FirmwareList list (world.getServerUrl());

        ASSERT_EQ (list.fetch (c.model, c.beta, false), ListFetchResult::ok);
        EXPECT_EQ (list.getVersionStrings().joinIntoString (", "), c.versions);
    }

    EXPECT_EQ (juce::String (DemoWorld::offeredVersion), "1.5");
}

TEST_F (DemoCatalogue, EachFileFillsItsPagesFromItsOwnPattern)
{
    // Every page of the files before: no page of a file may hold the same
    // bytes as any page of another, so a flash tells which file it holds.
    juce::Array<juce::MemoryBlock> otherFilesPages;

    for (const auto& firmware : DemoWorld::catalogue)
    {
        SCOPED_TRACE (modelName (firmware.model) + " " + firmware.version);
        FirmwareList list (world.getServerUrl());

        ASSERT_EQ (list.fetch (firmware.model, true, false), ListFetchResult::ok);
        ASSERT_EQ (list.downloadFile (firmware.version), FileFetchResult::ok);

        const auto& file = list.getFile();
        EXPECT_EQ (file.getModel(), firmware.model);

        juce::Array<int32_t> pages;
        for (auto page = firmware.firstPage; page <= firmware.lastPage(); ++page)
            pages.add (static_cast<int32_t> (page));

        ASSERT_EQ (file.getPageNumbers(), pages);

        for (int record = 0; record < file.getPageCount(); ++record)
        {
            const auto expected = firmware.pageData (static_cast<uint32_t> (pages[record]));
            const auto words = file.getPageData (record);

            for (size_t i = 0; i < words.size(); ++i)
                ASSERT_EQ (words[i], juce::ByteOrder::littleEndianInt (static_cast<const char*> (expected.getData()) + 4 * i))
                    << "page " << pages[record] << ", word " << i;
        }

        for (auto page = firmware.firstPage; page <= firmware.lastPage(); ++page)
            EXPECT_FALSE (otherFilesPages.contains (firmware.pageData (page))) << "page " << page << " is another file's";

        for (auto page = firmware.firstPage; page <= firmware.lastPage(); ++page)
            otherFilesPages.add (firmware.pageData (page));
    }

    // The 1.5 the demo has always offered, which older tests read back.
    EXPECT_EQ (DemoWorld::tempivoxLatest.pageData (4), FirmwareFileWriter::patternPage (4));
    EXPECT_EQ (DemoWorld::tempivoxLatest.lastPage(), 27u);
}

TEST_F (DemoCatalogue, EveryListAndFileIsSignedWithTheDemoKey)
{
    // The updater the demo and --simulate give: their environment's key.
    EXPECT_EQ (world.environment().getFirmwarePublicKey(), juce::String (DemoSigningKey::publicKey));

    for (auto model : { Tempivox, QuilloII })
        for (bool beta : { false, true })
        {
            SCOPED_TRACE (modelName (model) + (beta ? " with betas" : ""));
            FirmwareList list (world.getServerUrl(), DemoSigningKey::publicKey);
            EXPECT_EQ (list.fetch (model, beta, false), ListFetchResult::ok);
        }

    for (const auto& firmware : DemoWorld::catalogue)
    {
        SCOPED_TRACE (modelName (firmware.model) + " " + firmware.version);
        FirmwareList list (world.getServerUrl(), DemoSigningKey::publicKey);
        ASSERT_EQ (list.fetch (firmware.model, true, false), ListFetchResult::ok);
        EXPECT_EQ (list.downloadFile (firmware.version), FileFetchResult::ok);
    }

    // A build with another maker's key refuses the demo's lists.
    FirmwareList otherMaker (world.getServerUrl(), MinisignSecretKey::generate().publicKey().toLine());
    EXPECT_EQ (otherMaker.fetch (Tempivox, false, false), ListFetchResult::notSigned);
}
