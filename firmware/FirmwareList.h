#pragma once

#include "firmware/FirmwareEntry.h"
#include "firmware/FirmwareFile.h"
#include "firmware/HttpDownload.h"
#include "signing/SignatureCheck.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <future>
#include <optional>

namespace Larkspur
{
/** Outcome of a firmware list fetch. */
enum class ListFetchResult : int32_t
{
    ok = 0,             ///< downloaded, well formed, at least one entry
    downloadFailed = 1, ///< no connection, a response cut short, or an empty body
    invalidList = 2,    ///< a response that is not a well-formed list with entries
    notSigned = 3,      ///< the maker's signature is missing or does not verify; no entry was read
};

/** The firmware catalogue of one device model as the firmware server
    publishes it, newest first, and the one firmware file downloaded from it.
    Fetches block the calling thread; nothing here is locked. */
class FirmwareList
{
public:
    /** Talks to the firmware server of the build settings, checking the
        signatures of the build's key when it has one. */
    FirmwareList();

    /** Talks to the server at baseUrl (ending in "/"), checking no
        signature. A base URL that isAcceptedServerUrl() refuses is never
        contacted: every fetch and download from it fails. */
    explicit FirmwareList (juce::String baseUrl);

    /** With a maker's public key (minisign's base64 line or .pub text), the
        list and every file are used only with a valid signature of that key
        (a key that cannot be read verifies nothing); an empty text checks
        none, as the constructor above. */
    FirmwareList (juce::String baseUrl, juce::String makerPublicKey);

    /** Whether lists and files must carry the maker's signature. */
    bool checksSignatures() const noexcept { return makerKeyText.isNotEmpty(); }

    /** Checks data against a .minisig with the maker's key; expectedName is
        the file's published name, which the signature's trusted comment must
        not contradict. A list without a key answers valid. */
    SignatureVerdict checkSignature (const juce::MemoryBlock& data,
                                     const juce::MemoryBlock& signatureFile,
                                     const juce::String& expectedName) const;

    /** What the last signature check of a fetch or download found. */
    SignatureVerdict getLastSignatureVerdict() const noexcept { return lastSignatureVerdict; }

    /** Stores the model (0 for anything but 1 and 16), clears the entries and
        fetches the model's list; beta and alpha firmware only when asked. */
    ListFetchResult fetch (int32_t model, bool includeBeta, bool includeAlpha);

    /** Judges a downloaded list body, replacing the entries: empty text is a
        failed download; text without the "FWLIST:" prefix, with a bad token or
        without entries is an invalid list. */
    ListFetchResult readListBody (const juce::MemoryBlock& body);

    /** Parses the text after "FWLIST:" into the entries, replacing them.
        Stops at the first bad token and answers false; entries parsed before
        it stay. */
    bool parse (const juce::String& listText);

    void clear();

    /** Version texts of the entries, newest first. */
    juce::StringArray getVersionStrings() const;

    const juce::Array<FirmwareEntry>& getEntries() const noexcept { return entries; }
    int getNumEntries() const noexcept { return entries.size(); }
    FirmwareEntry getEntry (int index) const { return entries[index]; }
    int32_t getModel() const noexcept { return model; }
    const juce::String& getBaseUrl() const noexcept { return baseUrl; }

    /** Downloads the listed firmware with exactly this version text for the
        list's model and checks it; on ok the file is held by getFile(). */
    FileFetchResult downloadFile (const juce::String& versionText);

    FirmwareFile& getFile() noexcept { return file; }
    const FirmwareFile& getFile() const noexcept { return file; }

    static constexpr const char* listPrefix = "FWLIST:";
    static constexpr int listConnectionTimeoutMs = 500;

    /** A list names each version once or a few times; 4 MiB holds every one of
        the 49152 version codes with its digest, so anything longer is not a list. */
    static constexpr size_t maxListSize = 4 * 1024 * 1024;

    /** Far above today's largest file (FirmwareFileFormat::maxFileSize, about
        125 KiB): a file of a later format may well be larger, and must reach
        the format check to be told apart (newerFormat) from a broken one. The
        exact size is the format's to check; this only stops an endless body. */
    static constexpr size_t maxFileDownloadSize = 16 * 1024 * 1024;

private:
    void addSorted (const FirmwareEntry& entry);

    enum class SignatureFetch
    {
        verified,
        unreachable, ///< no response, or one cut short: a network failure, not a verdict
        refused,     ///< a response that is no valid signature of the maker's for this data
    };

    /** Starts downloading the .minisig at url on a thread of its own, to run
        beside the download of what it signs: every request through
        juce::URL on Linux waits a fixed 100 ms before curl has a socket
        (juce_curl_Network.cpp), and two requests at once wait it together. */
    static std::future<HttpDownload> startSignatureDownload (const juce::URL& url, const juce::URL::InputStreamOptions& options);

    /** Waits for the signature's download and checks data against it; the
        verdict is kept in lastSignatureVerdict. */
    SignatureFetch checkDownloadedSignature (std::future<HttpDownload>& signatureDownload,
                                             const juce::MemoryBlock& data,
                                             const juce::String& name);

    juce::String baseUrl;
    juce::String makerKeyText;
    std::optional<MinisignPublicKey> makerKey;
    SignatureVerdict lastSignatureVerdict = SignatureVerdict::valid;
    juce::Array<FirmwareEntry> entries;
    int32_t model = Invalid;
    FirmwareFile file;
};
} // namespace Larkspur
