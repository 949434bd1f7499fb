#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace Larkspur::Testing
{
/** A fresh key and a certificate signed by that same key, made in memory for
    127.0.0.1: valid now, naming the address as its subject alternative name,
    so that the only thing wrong with it is that no trusted authority issued it. */
class SelfSignedCertificate
{
public:
    SelfSignedCertificate();
    ~SelfSignedCertificate();

    SelfSignedCertificate (const SelfSignedCertificate&) = delete;
    SelfSignedCertificate& operator= (const SelfSignedCertificate&) = delete;

    /** False when OpenSSL could not make the key or the certificate. */
    bool isValid() const noexcept { return certificate != nullptr && key != nullptr; }

    X509* getCertificate() const noexcept { return certificate; }
    EVP_PKEY* getKey() const noexcept { return key; }

    /** The certificate in PEM form, for a client told to trust it. */
    std::string certificatePem() const;

private:
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
};
} // namespace Larkspur::Testing
