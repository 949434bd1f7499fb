#include "tests/support/SelfSignedCertificate.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace Larkspur::Testing
{
namespace
{
constexpr const char* commonName = "127.0.0.1";
constexpr const char* subjectAltName = "IP:127.0.0.1";
constexpr long secondsPerDay = 24 * 60 * 60;
// A little in the past, so that clock skew cannot make it "not yet valid".
constexpr long validFromSeconds = -60 * 60;

bool addExtension (X509* certificate, int nid, const char* value)
{
    // The certificate is its own issuer here, and without a configuration database the value must
    // be complete in itself.
    X509V3_CTX context;
    X509V3_set_ctx_nodb (&context);
    X509V3_set_ctx (&context, certificate, certificate, nullptr, nullptr, 0);

    X509_EXTENSION* extension = X509V3_EXT_conf_nid (nullptr, &context, nid, value);

    if (extension == nullptr)
        return false;

    // X509_add_ext stores a copy, so the extension is freed here whether or not it was added; -1
    // appends it.
    const bool added = X509_add_ext (certificate, extension, -1) == 1;
    X509_EXTENSION_free (extension);
    return added;
}
} // namespace

SelfSignedCertificate::SelfSignedCertificate()
{
    key = EVP_EC_gen ("P-256");
    X509* made = X509_new();

    if (key == nullptr || made == nullptr)
    {
        X509_free (made);
        return;
    }

    X509_set_version (made, 2); // X.509 v3, for the extensions
    ASN1_INTEGER_set (X509_get_serialNumber (made), 1);
    // Both times are offsets from now, giving a window of 25 hours: one behind, 24 ahead.
    X509_gmtime_adj (X509_getm_notBefore (made), validFromSeconds);
    X509_gmtime_adj (X509_getm_notAfter (made), secondsPerDay);
    X509_set_pubkey (made, key);

    X509_NAME* name = X509_get_subject_name (made);
    X509_NAME_add_entry_by_txt (name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*> (commonName), -1, -1, 0);
    // The name is copied, so the common name has to be in it by now.
    X509_set_issuer_name (made, name);

    // The signature covers the extensions, so signing comes last; X509_sign returns the
    // signature's size, hence the test against 0.
    if (addExtension (made, NID_subject_alt_name, subjectAltName) &&
        addExtension (made, NID_basic_constraints, "critical,CA:TRUE") && X509_sign (made, key, EVP_sha256()) > 0)
    {
        certificate = made;
        return;
    }

    X509_free (made);
}

SelfSignedCertificate::~SelfSignedCertificate()
{
    X509_free (certificate);
    EVP_PKEY_free (key);
}

std::string SelfSignedCertificate::certificatePem() const
{
    BIO* bio = BIO_new (BIO_s_mem());
    std::string pem;

    if (bio != nullptr && certificate != nullptr && PEM_write_bio_X509 (bio, certificate) == 1)
    {
        char* data = nullptr;
        // The pointer leads into the BIO's own memory, so the text is copied before the BIO is
        // freed.
        const long size = BIO_get_mem_data (bio, &data);
        pem.assign (data, static_cast<size_t> (size));
    }

    BIO_free (bio);
    return pem;
}
} // namespace Larkspur::Testing
