#include "trust/ZDTlsIdentity.h"
#include "platform/ZDBoundedRead.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

template<auto Fn>
struct Deleter {
    template<typename T>
    void operator()(T *p) const { Fn(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;

// OpenSSL keeps an error state for each thread that used it and frees it as the thread
// ends, unless its own clean-up at exit ran first: then a link's thread that ends while
// the program exits leaves it behind. Without that clean-up every thread frees its own
// (what stays at exit is held by the library's globals). Before any other use of the library.
[[maybe_unused]] const bool kThreadStatesFreedByThreads = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

constexpr qint64 kMaxPemBytes = 64 * 1024;
constexpr int kRawKeyBytes = 32;

QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, size) : QByteArray();
}

// Ed25519 keys in their fixed DER forms: read and written without the library's generic
// key decoders and encoders, whose lookups cost more than the rest of loading an identity.
constexpr char kEd25519PublicPrefix[] = "\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00";
constexpr char kEd25519PrivatePrefix[] = "\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20";

QString fingerprintOfKey(EVP_PKEY *key)
{
    QByteArray spki;
    unsigned char raw[kRawKeyBytes];
    size_t rawSize = sizeof raw;
    if (EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 && EVP_PKEY_get_raw_public_key(key, raw, &rawSize) == 1
        && rawSize == sizeof raw) {
        spki = QByteArray(kEd25519PublicPrefix, sizeof kEd25519PublicPrefix - 1)
            + QByteArray(reinterpret_cast<const char *>(raw), int(rawSize));
    } else {
        unsigned char *der = nullptr;
        const int size = i2d_PUBKEY(key, &der);
        if (size <= 0)
            return {};
        spki = QByteArray(reinterpret_cast<const char *>(der), size);
        OPENSSL_free(der);
    }
    return QString::fromLatin1(QCryptographicHash::hash(spki, QCryptographicHash::Sha256).toHex());
}

KeyPtr readKey(const QByteArray &pem)
{
    const QByteArray begin = QByteArrayLiteral("-----BEGIN PRIVATE KEY-----");
    const QByteArray end = QByteArrayLiteral("-----END PRIVATE KEY-----");
    const QByteArray text = pem.trimmed();
    if (text.startsWith(begin) && text.endsWith(end)) {
        QByteArray body = text.mid(begin.size(), text.size() - begin.size() - end.size());
        body.replace('\n', QByteArray()).replace('\r', QByteArray());
        const auto result = QByteArray::fromBase64Encoding(body, QByteArray::AbortOnBase64DecodingErrors);
        const QByteArray &der = result.decoded;
        const QByteArray prefix(kEd25519PrivatePrefix, sizeof kEd25519PrivatePrefix - 1);
        if (result && der.size() == prefix.size() + kRawKeyBytes && der.startsWith(prefix))
            return KeyPtr(EVP_PKEY_new_raw_private_key(
                EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(der.constData()) + prefix.size(),
                size_t(kRawKeyBytes)));
    }
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

X509Ptr readCertificate(const QByteArray &pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

bool fail(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    return false;
}

// Written whole under a temporary name, then renamed: a crash never leaves half a key.
bool writePrivateFile(const QString &path, const QByteArray &data, QString *error)
{
    const QByteArray tmp = QFile::encodeName(path + QStringLiteral(".new"));
    ::unlink(tmp.constData());
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return fail(error, QStringLiteral("cannot write %1").arg(path));
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n <= 0)
            break;
        done += n;
    }
    const bool ok = done == data.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(tmp.constData());
        return fail(error, QStringLiteral("cannot write %1").arg(path));
    }
    return true;
}

QByteArray readBounded(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxPemBytes)
        return {};
    return ZDBoundedRead::upTo(file, kMaxPemBytes);
}

} // namespace

ZDTlsIdentity ZDTlsIdentity::generate(const QString &commonName, QString *error)
{
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    X509Ptr cert(X509_new());
    if (!key || !cert) {
        fail(error, QStringLiteral("cannot make a key pair"));
        return {};
    }
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    std::unique_ptr<BIGNUM, Deleter<BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
    X509_set_version(cert.get(), 2);
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
    // Trust comes from the pinned key, not from the dates: a long life spares renewals.
    X509_time_adj_ex(X509_getm_notAfter(cert.get()), 100 * 365, 0, nullptr);
    X509_NAME *name = X509_get_subject_name(cert.get());
    const QByteArray cn = commonName.toUtf8().left(64);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.constData()),
                               int(cn.size()), -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), nullptr) <= 0) {
        fail(error, QStringLiteral("cannot sign the certificate"));
        return {};
    }
    BioPtr certBio(BIO_new(BIO_s_mem()));
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1
        || PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail(error, QStringLiteral("cannot encode the key pair"));
        return {};
    }
    ZDTlsIdentity identity;
    identity.certificatePem = bioBytes(certBio.get());
    identity.privateKeyPem = bioBytes(keyBio.get());
    identity.fingerprint = fingerprintOfKey(key.get());
    return identity;
}

ZDTlsIdentity ZDTlsIdentity::loadOrCreate(const QString &folder, const QString &name, const QString &commonName,
                                          QString *error)
{
    const QString keyPath = folder + QLatin1Char('/') + name + QStringLiteral(".key");
    const QString certPath = folder + QLatin1Char('/') + name + QStringLiteral(".crt");
    struct stat st{};
    if (::lstat(QFile::encodeName(keyPath).constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
            fail(error, QStringLiteral("%1 is not a private file of this user").arg(keyPath));
            return {};
        }
        ZDTlsIdentity identity;
        identity.privateKeyPem = readBounded(keyPath);
        identity.certificatePem = readBounded(certPath);
        KeyPtr key = readKey(identity.privateKeyPem);
        X509Ptr cert = readCertificate(identity.certificatePem);
        if (key && cert && X509_check_private_key(cert.get(), key.get()) == 1) {
            identity.fingerprint = fingerprintOfKey(key.get());
            return identity;
        }
        if (!key) {
            fail(error, QStringLiteral("%1 holds no private key").arg(keyPath));
            return {};
        }
        // A lost or foreign certificate is made again for the same key: the fingerprint stays.
        identity = generate(commonName, error);
        if (!identity.isValid())
            return {};
        X509Ptr fresh = readCertificate(identity.certificatePem);
        X509_set_pubkey(fresh.get(), key.get());
        X509_sign(fresh.get(), key.get(), nullptr);
        BioPtr bio(BIO_new(BIO_s_mem()));
        PEM_write_bio_X509(bio.get(), fresh.get());
        identity.certificatePem = bioBytes(bio.get());
        identity.privateKeyPem = readBounded(keyPath);
        identity.fingerprint = fingerprintOfKey(key.get());
        if (!writePrivateFile(certPath, identity.certificatePem, error))
            return {};
        return identity;
    }
    if (!QDir().mkpath(folder) || !QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                      | QFileDevice::ExeOwner)) {
        fail(error, QStringLiteral("cannot make %1").arg(folder));
        return {};
    }
    ZDTlsIdentity identity = generate(commonName, error);
    if (!identity.isValid() || !writePrivateFile(certPath, identity.certificatePem, error)
        || !writePrivateFile(keyPath, identity.privateKeyPem, error))
        return {};
    return identity;
}

// The key's encoding as the certificate holds it: the same bytes as encoding the key
// afresh, without the key encoder lookup that costs a handshake's worth of time.
QString ZDTlsIdentity::fingerprintOfCertificate(x509_st *cert)
{
    unsigned char *der = nullptr;
    const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (size <= 0)
        return {};
    const QByteArray spki(reinterpret_cast<const char *>(der), size);
    OPENSSL_free(der);
    return QString::fromLatin1(QCryptographicHash::hash(spki, QCryptographicHash::Sha256).toHex());
}

evp_pkey_st *ZDTlsIdentity::readPrivateKey(const QByteArray &pem)
{
    return readKey(pem).release();
}

QString ZDTlsIdentity::fingerprintOfRawPublicKey(const QByteArray &raw)
{
    if (raw.size() != kRawKeyBytes)
        return {};
    KeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char *>(raw.constData()), size_t(raw.size())));
    return key ? fingerprintOfKey(key.get()) : QString();
}

QString ZDTlsIdentity::normalizeFingerprint(const QString &text)
{
    QString t = text.trimmed().toLower();
    if (t.startsWith(QLatin1String("sha256:")))
        t = t.mid(7);
    t.remove(QLatin1Char(':'));
    t.remove(QLatin1Char(' '));
    if (t.size() != 64)
        return {};
    for (const QChar c : std::as_const(t))
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return {};
    return t;
}

QString ZDTlsIdentity::pairingCode(const QString &one, const QString &other)
{
    QString a = normalizeFingerprint(one);
    QString b = normalizeFingerprint(other);
    if (a.isEmpty() || b.isEmpty())
        return {};
    if (b < a)
        std::swap(a, b);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData("kestra pairing code\n");
    hash.addData(QByteArray::fromHex(a.toLatin1()));
    hash.addData(QByteArray::fromHex(b.toLatin1()));
    const QByteArray digest = hash.result();
    quint64 n = 0;
    for (int i = 0; i < 8; ++i)
        n = (n << 8) | quint8(digest.at(i));
    const quint64 code = n % 1000000;
    return QStringLiteral("%1 %2").arg(code / 1000, 3, 10, QLatin1Char('0')).arg(code % 1000, 3, 10, QLatin1Char('0'));
}

QByteArray ZDTlsIdentity::rawPublicKey() const
{
    KeyPtr key = readKey(privateKeyPem);
    QByteArray raw(kRawKeyBytes, '\0');
    size_t size = size_t(raw.size());
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char *>(raw.data()), &size) != 1
        || size != size_t(kRawKeyBytes))
        return {};
    return raw;
}

QByteArray ZDTlsIdentity::sign(const QByteArray &data) const
{
    KeyPtr key = readKey(privateKeyPem);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return {};
    size_t size = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(data.constData());
    if (EVP_DigestSign(ctx.get(), nullptr, &size, in, size_t(data.size())) != 1)
        return {};
    QByteArray signature(qsizetype(size), '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &size, in, size_t(data.size())) != 1)
        return {};
    signature.resize(qsizetype(size));
    return signature;
}

bool ZDTlsIdentity::verify(const QByteArray &rawPublicKey, const QByteArray &data, const QByteArray &signature)
{
    if (rawPublicKey.size() != kRawKeyBytes)
        return false;
    KeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char *>(rawPublicKey.constData()),
                                           size_t(rawPublicKey.size())));
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                            size_t(signature.size()), reinterpret_cast<const unsigned char *>(data.constData()),
                            size_t(data.size()))
        == 1;
}
