// The maker's signature on the way to the device: a whole update through the
// signed list and file, and every way a list or file can come without the
// maker's valid signature, each refused through the job with its message
// before the device is asked for anything.

#include "firmware/FirmwareServerPaths.h"
#include "tests/support/UpdateRig.h"
#include "tools/MinisignSigner.h"
#include "update/UpdateMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

using namespace Larkspur;
using namespace Larkspur::Testing;

namespace
{
const std::string releaseList = "/" + firmwareListName (Tempivox, false, false).toStdString();
const std::string betaList = "/" + firmwareListName (Tempivox, true, false).toStdString();
const std::string offeredFile = "/" + firmwareFilePath (Tempivox, version ("1.5")).toStdString();
const std::string olderFile = "/" + firmwareFilePath (Tempivox, version ("1.3")).toStdString();
const std::string sig = signatureSuffix;

const std::string htmlNotFound =
    "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>\n";

std::string flipBit (std::string s, size_t index)
{
    s[index] = static_cast<char> (s[index] ^ 0x04);
    return s;
}

/** A device with 1.4 and a server that publishes 1.3, 1.5 and 1.6-beta
    signed with the maker's key, which the task trusts; each case gets its
    own. */
class SignedFirmware : public ::testing::Test
{
protected:
    struct Case
    {
        const char* why;
        std::function<void (LoopbackHttpServer&)> tamper;
    };

    void SetUp() override { fresh(); }

    void fresh()
    {
        rig = std::make_unique<UpdateRig>();
        rig->requireSignatures (maker);
        rig->server.publish (Tempivox, "1.3", { 4, 5 });
        offered = rig->server.publish (Tempivox, "1.5", { 4, 5, 6, 7 });
        rig->server.publish (Tempivox, "1.6-beta", { 4, 5, 6, 7, 8 });
    }

    /** What the server answers at path now. */
    std::string fetched (const std::string& path) const
    {
        juce::MemoryBlock body;
        juce::URL (rig->server.getBaseUrl() + juce::String (path).substring (1)).readEntireBinaryStream (body);
        return { static_cast<const char*> (body.getData()), body.getSize() };
    }

    std::string signatureBy (const MinisignSecretKey& key, const std::string& data, const std::string& path) const
    {
        return MinisignSigner::signFile (
            key, data.data(), data.size(), juce::String (path).fromLastOccurrenceOf ("/", false, false).toStdString());
    }

    std::string releaseListText() const { return rig->server.listText (Tempivox, false, false); }

    void answerListWith (const std::string& text)
    {
        rig->server.getHttp().handle ("/",
                                      [text] (const httplib::Request&, httplib::Response& response)
                                      {
                                          response.status = 200;
                                          response.set_content (text, "text/plain");
                                      });
    }

    /** The ways a published signature at path can be wrong or missing that
        do not depend on what it signs. */
    std::vector<Case> brokenSignatures (const std::string& path)
    {
        return {
            { "a flipped bit in the signature",
              [this, path] (LoopbackHttpServer& h) { h.serve (path + sig, flipBit (fetched (path + sig), 60)); } },
            { "a changed trusted comment",
              [this, path] (LoopbackHttpServer& h)
              {
                  auto text = fetched (path + sig);
                  h.serve (path + sig, text.replace (text.find ("timestamp:") + 10, 1, "9"));
              } },
            { "no signature (404)", [path] (LoopbackHttpServer& h) { h.remove (path + sig); } },
            { "an HTML error page for the signature",
              [path] (LoopbackHttpServer& h) { h.serve (path + sig, htmlNotFound, 404); } },
            { "an empty signature", [path] (LoopbackHttpServer& h) { h.serve (path + sig, std::string()); } },
            { "a truncated signature",
              [this, path] (LoopbackHttpServer& h)
              {
                  const auto text = fetched (path + sig);
                  h.serve (path + sig, text.substr (0, text.size() / 2));
              } },
        };
    }

    /** Runs each case on a fresh rig: detection, then the tampering, then
        the check's list fetch and the job, both of which must refuse. */
    void expectRefused (const std::vector<Case>& cases, const juce::String& message, bool atTheList)
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.why);
            fresh();
            rig->upgrader->detectDevice (false);

            if (! atTheList)
            {
                ASSERT_TRUE (rig->upgrader->fetchFirmwareList());
            }

            c.tamper (rig->server.getHttp());

            if (atTheList)
            {
                EXPECT_FALSE (rig->upgrader->fetchFirmwareList());
                EXPECT_EQ (rig->upgrader->getLastError(), message);
            }

            const auto outcome = rig->runJob ("1.5");
            EXPECT_FALSE (outcome.success);
            EXPECT_EQ (outcome.error, message);

            if (atTheList)
            {
                EXPECT_EQ (rig->upgrader->getFirmwareList().getNumEntries(), 0);
            }

            EXPECT_FALSE (rig->upgrader->getFirmwareList().getFile().isLoaded());
            EXPECT_EQ (rig->device.enterBootloaderRequestCount(), 0);
            EXPECT_EQ (rig->device.usbRequestCount(), 0);
            EXPECT_EQ (rig->device.storedVersion(), 0x0084);
        }
    }

    MinisignSecretKey maker = MinisignSecretKey::generate();
    MinisignSecretKey stranger = MinisignSecretKey::generate();
    std::unique_ptr<UpdateRig> rig;
    juce::MemoryBlock offered;
};
} // namespace

TEST_F (SignedFirmware, AWholeUpdateGoesThroughTheSignedListAndFile)
{
    const auto outcome = rig->update ("1.5");

    ASSERT_TRUE (outcome.success) << outcome.error;
    EXPECT_EQ (differenceFromFirmware (rig->device, offered), "");

    // The check's list and the job's list, and the file, each with its
    // signature (fetched beside it, so in either order).
    const auto requests = rig->server.getHttp().getRequests();
    auto count = [&requests] (const std::string& target)
    { return std::count (requests.begin(), requests.end(), juce::String (target)); };

    EXPECT_EQ (count (releaseList + sig), 2);
    EXPECT_EQ (count (offeredFile), 1);
    EXPECT_EQ (count (offeredFile + sig), 1);
    EXPECT_EQ (requests.size(), 6);
}

TEST_F (SignedFirmware, AListWithoutTheMakersValidSignatureIsNotUsed)
{
    auto cases = brokenSignatures (releaseList);
    cases.push_back (
        { "a flipped bit in the list", [this] (LoopbackHttpServer&) { answerListWith (flipBit (releaseListText(), 20)); } });
    cases.push_back ({ "another key's signature", [this] (LoopbackHttpServer& h) {
                          h.serve (releaseList + sig, signatureBy (stranger, releaseListText(), releaseList));
                      } });
    cases.push_back ({ "a file's signature offered for the list",
                       [this] (LoopbackHttpServer& h) { h.serve (releaseList + sig, fetched (offeredFile + sig)); } });
    // Both are the maker's, but a list that offers betas must not stand in
    // for the releases a user asked for.
    cases.push_back ({ "the list with betas and its own signature in place of the release list",
                       [this] (LoopbackHttpServer& h)
                       {
                           const auto betaText = rig->server.listText (Tempivox, true, false);
                           const auto betaSignature = fetched (betaList + sig);
                           answerListWith (betaText);
                           h.serve (releaseList + sig, betaSignature);
                       } });

    expectRefused (cases, UpdateMessages::listNotSigned, true);
}

TEST_F (SignedFirmware, AFileWithoutTheMakersValidSignatureIsNeverRead)
{
    auto cases = brokenSignatures (offeredFile);
    // The file's digest no longer matches the list either; the signature is
    // what refuses it, before any of the file's own checks.
    cases.push_back ({ "a flipped bit in the file",
                       [this] (LoopbackHttpServer& h) { h.serve (offeredFile, flipBit (fetched (offeredFile), 500)); } });
    cases.push_back ({ "another key's signature", [this] (LoopbackHttpServer& h) {
                          h.serve (offeredFile + sig, signatureBy (stranger, fetched (offeredFile), offeredFile));
                      } });
    cases.push_back ({ "the list's signature offered for the file",
                       [this] (LoopbackHttpServer& h) { h.serve (offeredFile + sig, fetched (releaseList + sig)); } });
    cases.push_back ({ "another file's signature offered for the file",
                       [this] (LoopbackHttpServer& h) { h.serve (offeredFile + sig, fetched (olderFile + sig)); } });
    // The maker's signature over these very bytes, made for another name:
    // moved, it would vouch for a file the maker published elsewhere.
    cases.push_back ({ "a valid signature of the file made for another name", [this] (LoopbackHttpServer& h) {
                          h.serve (offeredFile + sig, signatureBy (maker, fetched (offeredFile), olderFile));
                      } });

    expectRefused (cases, UpdateMessages::firmwareNotSigned ("1.5"), false);
}

TEST (SignedFirmwareList, AKeyTheBuildCannotReadLetsNothingThrough)
{
    FirmwareServer server;
    server.signWith (MinisignSecretKey::generate());
    server.publish (Tempivox, "1.5", { 4 });

    FirmwareList unreadableKey (server.getBaseUrl(), "RWQnot-a-key");
    EXPECT_EQ (unreadableKey.fetch (Tempivox, false, false), ListFetchResult::notSigned);
    EXPECT_EQ (unreadableKey.getNumEntries(), 0);

    // Without a key, the list is used as it comes, as before.
    FirmwareList noKey (server.getBaseUrl());
    EXPECT_EQ (noKey.fetch (Tempivox, false, false), ListFetchResult::ok);
}

TEST_F (SignedFirmware, AFileFromDiskNeedsTheMakersSignatureForItsName)
{
    const auto file = validWriter (Tempivox, "1.6", { 4, 5 }).build();
    const auto signedFor = [&] (const MinisignSecretKey& key, const std::string& name)
    {
        const auto text = MinisignSigner::signFile (key, file.getData(), file.getSize(), name);
        return juce::MemoryBlock (text.data(), text.size());
    };

    struct DiskCase
    {
        const char* why;
        juce::MemoryBlock signature;
        bool installs;
    };

    const DiskCase cases[] = {
        { "signed by the maker for its name", signedFor (maker, "studio.fw"), true },
        { "no signature", {}, false },
        { "signed by another key", signedFor (stranger, "studio.fw"), false },
        { "signed for another name", signedFor (maker, "firmware-tempivox-1.6.fw"), false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.why);
        fresh();
        rig->upgrader->getDeviceStatus();
        rig->upgrader->startUnlistedFirmwareUpdateWithoutWindow (file, "studio.fw", c.signature);

        while (rig->upgrader->pollJobWithoutWindow())
        {
        }

        EXPECT_EQ (rig->upgrader->hasSucceeded(), c.installs) << rig->upgrader->getLastError();

        if (c.installs)
        {
            EXPECT_EQ (differenceFromFirmware (rig->device, file), "");
            continue;
        }

        EXPECT_EQ (rig->upgrader->getLastError(), UpdateMessages::firmwareNotSigned ("studio.fw"));
        EXPECT_EQ (rig->device.enterBootloaderRequestCount(), 0);
        EXPECT_EQ (rig->device.storedVersion(), 0x0084);
    }
}
