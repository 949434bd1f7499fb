#include "firmware/FirmwareList.h"
#include "tests/support/FirmwareFixtures.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/SelfSignedCertificate.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

using namespace Larkspur;
using namespace Larkspur::Testing;

namespace
{
constexpr long httpOk = 200;

/** What a libcurl GET got when told to trust exactly one certificate, or
    with libcurl's own defaults (the system's trusted roots) when none is given. */
struct TrustingGet
{
    CURLcode result = CURLE_FAILED_INIT;
    long status = 0;
    std::string body;
};

size_t appendTo (char* data, size_t size, size_t count, void* body)
{
    static_cast<std::string*> (body)->append (data, size * count);
    return size * count;
}

TrustingGet getTrusting (const std::string& url, const std::string& certificatePem = {})
{
    TrustingGet got;
    CURL* curl = curl_easy_init();

    if (curl == nullptr)
        return got;

    curl_blob trusted{ const_cast<char*> (certificatePem.data()), certificatePem.size(), CURL_BLOB_COPY };
    curl_easy_setopt (curl, CURLOPT_URL, url.c_str());
    if (! certificatePem.empty())
        curl_easy_setopt (curl, CURLOPT_CAINFO_BLOB, &trusted);

    curl_easy_setopt (curl, CURLOPT_WRITEFUNCTION, appendTo);
    curl_easy_setopt (curl, CURLOPT_WRITEDATA, &got.body);

    got.result = curl_easy_perform (curl);
    curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &got.status);
    curl_easy_cleanup (curl);
    return got;
}

/** A firmware server on 127.0.0.1 over HTTPS whose certificate no trusted
    authority issued, publishing a valid list and file for the Tempivox. */
class UntrustedFirmwareServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (certificate.isValid());
        server.serve ("/", listText);
        server.serve ("/firmware-tempivox-1.4.fw", file);
    }

    static std::string str (const juce::String& s) { return s.toStdString(); }

    SelfSignedCertificate certificate;
    LoopbackHttpServer server{ certificate };
    const juce::MemoryBlock file = validWriter (Tempivox, "1.4", { 4, 5 }).build();
    const std::string listText = "FWLIST:1.4:" + str (FirmwareFile::digestOf (file));
};
} // namespace

// Without this the failures below could come from a server that does not
// work at all: a client that trusts the certificate gets the list and file.
TEST_F (UntrustedFirmwareServer, ServesAClientThatTrustsItsCertificate)
{
    ASSERT_TRUE (server.getBaseUrl().startsWith ("https://127.0.0.1:"));

    const auto list = getTrusting (str (server.getBaseUrl()) + "?deviceid=1", certificate.certificatePem());
    EXPECT_EQ (list.result, CURLE_OK) << curl_easy_strerror (list.result);
    EXPECT_EQ (list.status, httpOk);
    EXPECT_EQ (list.body, listText);

    const auto fetched = getTrusting (str (server.getBaseUrl()) + "firmware-tempivox-1.4.fw", certificate.certificatePem());
    EXPECT_EQ (fetched.result, CURLE_OK) << curl_easy_strerror (fetched.result);
    EXPECT_EQ (juce::MemoryBlock (fetched.body.data(), fetched.body.size()), file);

    // With the defaults juce::URL uses, the one reason it fails is the chain.
    server.clearRequests();
    EXPECT_EQ (getTrusting (str (server.getBaseUrl()) + "?deviceid=1").result, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_TRUE (server.getRequests().isEmpty());
}

TEST_F (UntrustedFirmwareServer, ItsListIsAFailedDownloadAndNoRequestReachesIt)
{
    FirmwareList list (server.getBaseUrl());
    EXPECT_EQ (list.fetch (Tempivox, false, false), ListFetchResult::downloadFailed);
    EXPECT_EQ (list.getNumEntries(), 0);

    // The handshake ends before any request is sent.
    EXPECT_TRUE (server.getRequests().isEmpty());
}

TEST_F (UntrustedFirmwareServer, ItsFileIsAFailedDownloadAndNoRequestReachesIt)
{
    // A list parsed rather than fetched is for no model; it names the file's
    // true digest, as a trusted server would.
    const auto forNoModel = validWriter (Tempivox, "1.4", { 4, 5 }).setModel (Invalid).build();
    server.serve ("/firmware-invalid-1.4.fw", forNoModel);

    FirmwareList list (server.getBaseUrl());
    ASSERT_TRUE (list.parse ("1.4:" + FirmwareFile::digestOf (forNoModel)));
    EXPECT_EQ (list.downloadFile ("1.4"), FileFetchResult::downloadFailed);
    EXPECT_FALSE (list.getFile().isLoaded());
    EXPECT_TRUE (server.getRequests().isEmpty());
}
