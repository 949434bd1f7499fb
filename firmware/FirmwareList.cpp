#include "firmware/FirmwareList.h"

#include "LarkspurBuildSettings.h"
#include "firmware/BodyText.h"
#include "firmware/FirmwareServerPaths.h"
#include "firmware/HttpDownload.h"

namespace Larkspur
{
namespace
{
const char* const entrySeparator = ";";

// juce::URL::readEntireBinaryStream opens a GET with the framework's defaults
// (no connection time-out of its own, up to 5 redirects); the file is fetched
// the same way, through the stream so that its size can be bounded. A
// redirect may lead anywhere, plain HTTP included: the file is trusted through
// the digest from the list, never through where it came from.
juce::URL::InputStreamOptions fileRequestOptions()
{
    return juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress);
}

// The list is asked for once, quickly, and a redirect is not followed.
juce::URL::InputStreamOptions listRequestOptions()
{
    return juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
        .withConnectionTimeoutMs (FirmwareList::listConnectionTimeoutMs)
        .withNumRedirectsToFollow (0);
}
} // namespace

FirmwareList::FirmwareList()
    : FirmwareList (juce::String (BuildSettings::firmwareServerBaseUrl), juce::String (BuildSettings::firmwarePublicKey))
{
}

FirmwareList::FirmwareList (juce::String baseUrlToUse) : baseUrl (std::move (baseUrlToUse)) {}

FirmwareList::FirmwareList (juce::String baseUrlToUse, juce::String makerPublicKey)
    : baseUrl (std::move (baseUrlToUse)), makerKeyText (std::move (makerPublicKey)),
      makerKey (MinisignPublicKey::fromText (makerKeyText.toStdString()))
{
}

SignatureVerdict FirmwareList::checkSignature (const juce::MemoryBlock& data,
                                               const juce::MemoryBlock& signatureFile,
                                               const juce::String& expectedName) const
{
    if (! checksSignatures())
        return SignatureVerdict::valid;

    // A key the build cannot read must not let anything through.
    if (! makerKey)
        return SignatureVerdict::otherKey;

    // Byte for byte: the global signature covers the trusted comment's raw
    // bytes, which need not be UTF-8 and must not stop at a zero.
    const std::string signatureText (static_cast<const char*> (signatureFile.getData()), signatureFile.getSize());
    return SignatureCheck::verify (*makerKey, data.getData(), data.getSize(), signatureText, expectedName.toStdString());
}

std::future<HttpDownload> FirmwareList::startSignatureDownload (const juce::URL& url,
                                                                const juce::URL::InputStreamOptions& options)
{
    return std::async (std::launch::async,
                       [url, options] { return HttpDownload::fetch (url, options, MinisignFormat::maxSignatureFileSize); });
}

FirmwareList::SignatureFetch FirmwareList::checkDownloadedSignature (std::future<HttpDownload>& signatureDownload,
                                                                     const juce::MemoryBlock& data,
                                                                     const juce::String& name)
{
    const auto download = signatureDownload.get();

    if (download.getStatus() == HttpDownload::Status::notConnected || download.getStatus() == HttpDownload::Status::transferError)
    {
        lastSignatureVerdict = SignatureVerdict::unreadable;
        return SignatureFetch::unreachable;
    }

    // Whatever came back (an error page, an empty body, something too long)
    // is judged as a signature, and anything but the maker's is refused.
    lastSignatureVerdict = download.getStatus() == HttpDownload::Status::tooLarge
                               ? SignatureVerdict::unreadable
                               : checkSignature (data, download.getBody(), name);

    return lastSignatureVerdict == SignatureVerdict::valid ? SignatureFetch::verified : SignatureFetch::refused;
}

ListFetchResult FirmwareList::fetch (int32_t modelToFetch, bool includeBeta, bool includeAlpha)
{
    model = normaliseModel (modelToFetch);
    clear();
    lastSignatureVerdict = SignatureVerdict::valid;

    if (! isAcceptedServerUrl (baseUrl))
        return ListFetchResult::downloadFailed;

    const auto name = firmwareListName (model, includeBeta, includeAlpha);
    std::future<HttpDownload> signatureDownload;

    if (checksSignatures())
        signatureDownload = startSignatureDownload (juce::URL (baseUrl + name + signatureSuffix), listRequestOptions());

    const juce::URL url (baseUrl + firmwareListQuery (model, includeBeta, includeAlpha));
    auto download = HttpDownload::fetch (url, listRequestOptions(), maxListSize);

    if (download.getStatus() == HttpDownload::Status::tooLarge)
        return ListFetchResult::invalidList;

    if (download.getStatus() != HttpDownload::Status::received)
        return ListFetchResult::downloadFailed;

    // An empty answer is a server that sent nothing, not a list to judge.
    if (checksSignatures() && ! download.getBody().isEmpty())
    {
        switch (checkDownloadedSignature (signatureDownload, download.getBody(), name))
        {
            case SignatureFetch::verified:
                break;
            case SignatureFetch::unreachable:
                return ListFetchResult::downloadFailed;
            case SignatureFetch::refused:
                return ListFetchResult::notSigned;
        }
    }

    return readListBody (download.getBody());
}

ListFetchResult FirmwareList::readListBody (const juce::MemoryBlock& body)
{
    clear();
    const auto text = textOfBody (body);

    if (text.isEmpty())
        return ListFetchResult::downloadFailed;

    if (! text.startsWith (listPrefix))
        return ListFetchResult::invalidList;

    if (! parse (text.substring (juce::String (listPrefix).length())) || entries.isEmpty())
        return ListFetchResult::invalidList;

    return ListFetchResult::ok;
}

bool FirmwareList::parse (const juce::String& listText)
{
    clear();

    // No quote characters: every ";" separates, so ";;" or a trailing ";"
    // leaves an empty token, which is not an entry.
    for (const auto& token : juce::StringArray::fromTokens (listText, entrySeparator, ""))
    {
        FirmwareEntry entry;

        if (! entry.fromListToken (token))
            return false;

        addSorted (entry);
    }

    return true;
}

void FirmwareList::addSorted (const FirmwareEntry& entry)
{
    NewestFirst newestFirst;
    entries.addSorted (newestFirst, entry);
}

void FirmwareList::clear() { entries.clearQuick(); }

juce::StringArray FirmwareList::getVersionStrings() const
{
    juce::StringArray texts;

    for (const auto& entry : entries)
        texts.add (entry.version.getText());

    return texts;
}

FileFetchResult FirmwareList::downloadFile (const juce::String& versionText)
{
    file.reset();
    lastSignatureVerdict = SignatureVerdict::valid;

    const auto* entry = std::find_if (
        entries.begin(), entries.end(), [&versionText] (const FirmwareEntry& e) { return e.version.getText() == versionText; });

    // Only a listed version has a digest to check the file against.
    if (entry == entries.end())
        return FileFetchResult::invalidFile;

    if (! isAcceptedServerUrl (baseUrl))
        return FileFetchResult::downloadFailed;

    const auto path = firmwareFilePath (model, entry->version);
    std::future<HttpDownload> signatureDownload;

    if (checksSignatures())
        signatureDownload = startSignatureDownload (juce::URL (baseUrl + path + signatureSuffix), fileRequestOptions());

    const juce::URL url (baseUrl + path);
    auto download = HttpDownload::fetch (url, fileRequestOptions(), maxFileDownloadSize);

    switch (download.getStatus())
    {
        case HttpDownload::Status::received:
            // Signed or not, no byte of the file is read before its signature
            // is checked. An empty body is a failed download; the file's
            // checks say so.
            if (checksSignatures() && ! download.getBody().isEmpty())
            {
                const auto name = path.fromLastOccurrenceOf ("/", false, false);

                switch (checkDownloadedSignature (signatureDownload, download.getBody(), name))
                {
                    case SignatureFetch::verified:
                        break;
                    case SignatureFetch::unreachable:
                        return FileFetchResult::downloadFailed;
                    case SignatureFetch::refused:
                        return FileFetchResult::notSigned;
                }
            }

            return file.load (download.takeBody(), *entry, model);
        case HttpDownload::Status::tooLarge:
            return FileFetchResult::invalidFile;
        case HttpDownload::Status::notConnected:
        case HttpDownload::Status::transferError:
            break;
    }

    return FileFetchResult::downloadFailed;
}
} // namespace Larkspur
