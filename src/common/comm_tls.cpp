// comm_tls: the TLS context of a communication state and the host's key pair. A server context becomes
// ready once a key pair (RSA private key and self-signed certificate) is installed: loaded from the
// key-pair files, generated, or set from PEM text; a client context is ready at once. TLS here encrypts the
// traffic between hosts and clients; every host has its own self-signed certificate, so no context verifies
// its peer. The key-pair files live in a certificate directory shared by the whole process; the private key
// is written owner-only through a temporary file and a rename, never into a directory anyone may write to.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/comm_int.h"

#define COMM_CERT_VALID_SECONDS 315360000L // 3650 days
#define COMM_RSA_BITS 2048

// Process-wide certificate directory; file paths are this text followed directly by the file name.
static char comm_cert_dir[COMM_SSL_CERT_DIR_MAX + 1];

static std::string comm_cert_path(const char* file) {
    return std::string(comm_cert_dir) + file;
}

bool Comm_ssl_ready(COMM_STATE* pcomm) {
    return pcomm->ssl.ready && pcomm->ssl.ctx != NULL;
}

SSL* Comm_ssl_new(COMM_STATE* pcomm) {
    return SSL_new(pcomm->ssl.ctx);
}

void Comm_ssl_free(SSL* ssl) {
    if (ssl != NULL)
        SSL_free(ssl);
}

int Comm_SSL_init(COMM_STATE* pcomm, int type) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(type == COMM_SSL_SERVER || type == COMM_SSL_CLIENT);
    Sys_spin_guard g(&pcomm->ssl.lock);
    if (pcomm->ssl.initialized) {
        if (pcomm->ssl.ctx != NULL)
            return 1;
        COMM_TRACE("Tr [com-ssli 4]\n");
        return -1;
    }
    pcomm->ssl.initialized = true;
    if (OPENSSL_init_ssl(0, NULL) != 1 ||
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, NULL) != 1 ||
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, NULL) != 1) {
        COMM_TRACE("Tr [com-ssli 1]\n");
        return -1;
    }
    SYS_ASSERT(pcomm->ssl.ctx == NULL);
    SSL_CTX* ctx = SSL_CTX_new(type == COMM_SSL_SERVER ? TLS_server_method() : TLS_client_method());
    if (ctx == NULL) {
        ERR_clear_error();
        COMM_TRACE("Tr [com-ssli 4]\n");
        return -1;
    }
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    pcomm->ssl.ctx = ctx;
    pcomm->ssl.ready = (type == COMM_SSL_CLIENT);
    return 1;
}

void Comm_cleanup(COMM_STATE* pcomm) {
    if (pcomm == NULL || pcomm->code != COMM_STATE_CODE)
        return;
    Sys_spin_guard g(&pcomm->ssl.lock);
    if (pcomm->ssl.initialized && pcomm->ssl.ctx != NULL) {
        SSL_CTX_free(pcomm->ssl.ctx);
        pcomm->ssl.ctx = NULL;
        pcomm->ssl.initialized = false;
    }
}

void Comm_SSL_set_cert_store(const char* cert_dir_path) {
    SYS_ASSERT(cert_dir_path != NULL);
    strncpy(comm_cert_dir, cert_dir_path, COMM_SSL_CERT_DIR_MAX);
    comm_cert_dir[COMM_SSL_CERT_DIR_MAX] = '\0';
}

int Comm_SSL_check_keyfile() {
    struct stat st;
    std::string cert = comm_cert_path(COMM_SSL_CERT_FILE);
    if (stat(cert.c_str(), &st) != 0) {
        COMM_TRACE("Could not open public key %s.\n", cert.c_str());
        return -1;
    }
    if (stat(comm_cert_path(COMM_SSL_KEY_FILE).c_str(), &st) != 0) {
        COMM_TRACE("Could not open private key %s.\n", COMM_SSL_KEY_FILE);
        return -1;
    }
    return 1;
}

static bool comm_ssl_initialized(COMM_STATE* pcomm) {
    Sys_spin_guard g(&pcomm->ssl.lock);
    if (!pcomm->ssl.initialized)
        return false;
    SYS_ASSERT(pcomm->ssl.ctx != NULL);
    return true;
}

static void comm_ssl_set_ready(COMM_STATE* pcomm) {
    Sys_spin_guard g(&pcomm->ssl.lock);
    pcomm->ssl.ready = true;
}

int Comm_SSL_load_certificate_files(SSL_CTX* ctx, const char* cert_file, const char* key_file) {
    std::string cert = comm_cert_path(cert_file);
    std::string key = comm_cert_path(key_file);
    int ok = SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) > 0 &&
             SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) > 0;
    if (ok && SSL_CTX_check_private_key(ctx) != 1) {
        COMM_TRACE("Public/private key mismatch\n");
        ok = 0;
    }
    ERR_clear_error();
    return ok ? 1 : -1;
}

int Comm_SSL_load_keypair_file(COMM_STATE* pcomm) {
    COMM_CHECK_STATE(pcomm);
    if (!comm_ssl_initialized(pcomm))
        return -1;
    if (Comm_SSL_load_certificate_files(pcomm->ssl.ctx, COMM_SSL_CERT_FILE, COMM_SSL_KEY_FILE) != 1)
        return -1;
    comm_ssl_set_ready(pcomm);
    return 1;
}

int Comm_SSL_load_keypair(SSL_CTX* ctx, X509* x509, EVP_PKEY* pkey) {
    int ret = 1;
    if (SSL_CTX_use_certificate(ctx, x509) != 1) {
        COMM_TRACE("Use certificate error\n");
        ret = -1;
    } else if (SSL_CTX_use_PrivateKey(ctx, pkey) != 1) {
        COMM_TRACE("Use private key error\n");
        ret = -1;
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
        COMM_TRACE("Public/private key mismatch\n");
        ret = -1;
    }
    ERR_clear_error();
    return ret;
}

// The directory that holds a file path (everything before its last '/', "." when there is none).
static std::string comm_dir_of(const std::string& path) {
    size_t pos = path.rfind('/');
    if (pos == std::string::npos)
        return ".";
    if (pos == 0)
        return "/";
    return path.substr(0, pos);
}

// Writes the private key readable by its owner only: into a fresh temporary file (mode 0600) beside the
// final one, then renamed over it, so the key is never visible with wider rights, not even briefly.
static bool comm_write_private_key(const std::string& path, EVP_PKEY* pkey) {
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        COMM_TRACE("could not open %s for writing\n", path.c_str());
        return false;
    }
    (void)fchmod(fd, S_IRUSR | S_IWUSR);
    FILE* f = fdopen(fd, "w");
    if (f == NULL) {
        close(fd);
        unlink(tmp.c_str());
        COMM_TRACE("could not open %s for writing\n", path.c_str());
        return false;
    }
    bool ok = PEM_write_PrivateKey(f, pkey, NULL, NULL, 0, NULL, NULL) == 1;
    ok = (fflush(f) == 0) && ok;
    ok = (fsync(fileno(f)) == 0) && ok;
    ok = (fclose(f) == 0) && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok)
        unlink(tmp.c_str());
    ERR_clear_error();
    return ok;
}

int Comm_SSL_write_keypair(X509* x509, EVP_PKEY* pkey) {
    std::string cert = comm_cert_path(COMM_SSL_CERT_FILE);
    std::string key = comm_cert_path(COMM_SSL_KEY_FILE);
    // Both files share one directory. Anyone who may write there could swap the key file for a link or
    // read a key being written: such a directory gets neither file, so the two never disagree.
    std::string dir = comm_dir_of(key);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        COMM_TRACE("could not open %s for writing\n", key.c_str());
        return -1;
    }
    if (st.st_mode & S_IWOTH) {
        COMM_TRACE("Directory %s is writable by every user; key pair not written\n", dir.c_str());
        return -1;
    }
    FILE* fc = fopen(cert.c_str(), "w");
    if (fc == NULL) {
        COMM_TRACE("could not open %s for writing\n", cert.c_str());
        return -1;
    }
    bool ok = PEM_write_X509(fc, x509) == 1;
    ok = (fclose(fc) == 0) && ok;
    ERR_clear_error();
    if (!ok)
        return -1;
    return comm_write_private_key(key, pkey) ? 1 : -1;
}

int Comm_SSL_generate_keypair(COMM_STATE* pcomm, const char* cn, LONGLONG serial) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(cn != NULL && serial > 0);
    if (!comm_ssl_initialized(pcomm))
        return -1;

    X509* x509 = X509_new();
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(NULL, NULL, "RSA", (size_t)COMM_RSA_BITS);
    X509_NAME* name = NULL;
    int ret = -1;
    // Making the pair: every failing step traces its own site, then the generation's.
    bool made = false;
    if (x509 == NULL || pkey == NULL) {
        COMM_TRACE("Tr [com-gkpi 0]\n");
    } else if (X509_set_version(x509, X509_VERSION_1) != 1 || X509_set_pubkey(x509, pkey) != 1) {
        COMM_TRACE("Tr [com-gkpi 1]\n");
    } else if ((name = X509_get_subject_name(x509)) == NULL) {
        COMM_TRACE("Tr [com-gkpi 2a] %d\n", 0);
    } else if (X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, (const unsigned char*)"US", -1, -1, 0) !=
               1) {
        COMM_TRACE("Tr [com-gkpi 2b] %d\n", 0);
    } else if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                          (const unsigned char*)"Orvellan Software, Inc.", -1, -1, 0) != 1) {
        COMM_TRACE("Tr [com-gkpi 2c] %d\n", 0);
    } else if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)cn, -1, -1, 0) !=
               1) {
        COMM_TRACE("Tr [com-gkpi 2d] %d\n", 0);
    } else if (X509_set_issuer_name(x509, name) != 1 ||
               ASN1_INTEGER_set_int64(X509_get_serialNumber(x509), serial) != 1 ||
               X509_gmtime_adj(X509_getm_notBefore(x509), 0) == NULL ||
               X509_gmtime_adj(X509_getm_notAfter(x509), COMM_CERT_VALID_SECONDS) == NULL) {
        COMM_TRACE("Tr [com-gkpi 2a] %d\n", 1);
    } else if (X509_sign(x509, pkey, EVP_sha256()) <= 0) {
        COMM_TRACE("Tr [com-gkpi 3] %d\n", 0);
    } else {
        made = true;
    }
    if (!made) {
        COMM_TRACE("Tr [com-gkp 0] %d\n", -1);
    } else if (Comm_SSL_load_keypair(pcomm->ssl.ctx, x509, pkey) != 1) {
        COMM_TRACE("Tr [com-ssgp 0]\n");
    } else {
        comm_ssl_set_ready(pcomm);
        if (Comm_SSL_write_keypair(x509, pkey) != 1)
            COMM_TRACE("Tr [com-ssgp 1]\n");
        else
            ret = 1;
    }
    ERR_clear_error();
    X509_free(x509);
    EVP_PKEY_free(pkey);
    return ret;
}

int Comm_SSL_get_keypair(COMM_STATE* pcomm, char* buf, int buf_len) {
    COMM_CHECK_STATE(pcomm);
    Sys_spin_guard g(&pcomm->ssl.lock);
    if (!pcomm->ssl.ready || pcomm->ssl.ctx == NULL)
        return -1;
    // The context owns the certificate and key; a TLS object made from it reaches them.
    SSL* ssl = SSL_new(pcomm->ssl.ctx);
    SYS_ASSERT(ssl != NULL);
    X509* x509 = SSL_get_certificate(ssl);
    EVP_PKEY* pkey = SSL_get_privatekey(ssl);
    int ret = -1;
    if (x509 == NULL) {
        COMM_TRACE("Tr [com-sgkp 0]\n");
    } else if (pkey == NULL) {
        COMM_TRACE("Tr [com-sgkp 1]\n");
    } else {
        BIO* bio = BIO_new(BIO_s_mem());
        if (bio != NULL && PEM_write_bio_X509(bio, x509) == 1 &&
            PEM_write_bio_PrivateKey(bio, pkey, NULL, NULL, 0, NULL, NULL) == 1) {
            char* data = NULL;
            long len = BIO_get_mem_data(bio, &data);
            if (buf != NULL && len >= 0 && len <= buf_len) {
                memcpy(buf, data, (size_t)len);
                ret = (int)len;
            }
        }
        BIO_free(bio);
    }
    SSL_free(ssl);
    ERR_clear_error();
    return ret;
}

int Comm_SSL_set_keypair(COMM_STATE* pcomm, const char* pem_text, int len) {
    COMM_CHECK_STATE(pcomm);
    if (!comm_ssl_initialized(pcomm))
        return -1;
    if (pem_text == NULL || len <= 0)
        return -1;
    BIO* bio = BIO_new_mem_buf(pem_text, len);
    if (bio == NULL) {
        COMM_TRACE("Tr [com-sskp 1]\n");
        return -1;
    }
    X509* x509 = PEM_read_bio_X509(bio, NULL, NULL, NULL);
    EVP_PKEY* pkey = (x509 != NULL) ? PEM_read_bio_PrivateKey(bio, NULL, NULL, NULL) : NULL;
    int ret = -1;
    if (x509 == NULL) {
        COMM_TRACE("Tr [com-sskp 2]\n");
    } else if (pkey == NULL) {
        COMM_TRACE("Tr [com-sskp 3]\n");
    } else if (Comm_SSL_load_keypair(pcomm->ssl.ctx, x509, pkey) != 1) {
        COMM_TRACE("Tr [com-sskp 4]\n");
    } else {
        comm_ssl_set_ready(pcomm);
        if (Comm_SSL_write_keypair(x509, pkey) != 1)
            COMM_TRACE("Tr [com-sskp 5]\n");
        else
            ret = 1;
    }
    ERR_clear_error();
    X509_free(x509);
    EVP_PKEY_free(pkey);
    BIO_free(bio);
    return ret;
}

LONGLONG Comm_SSL_get_certificate_serial(COMM_STATE* pcomm) {
    COMM_CHECK_STATE(pcomm);
    Sys_spin_guard g(&pcomm->ssl.lock);
    if (!pcomm->ssl.ready || pcomm->ssl.ctx == NULL) {
        COMM_TRACE("Tr [com-sgsn 0a]\n");
        return -1;
    }
    if (Comm_SSL_check_keyfile() != 1)
        return 0;
    SSL* ssl = SSL_new(pcomm->ssl.ctx);
    if (ssl == NULL) {
        COMM_TRACE("Tr [com-sgsn 0]\n");
        return -1;
    }
    X509* x509 = SSL_get_certificate(ssl);
    LONGLONG result = -1;
    if (x509 == NULL) {
        COMM_TRACE("Tr [com-sgsn 1]\n");
    } else {
        const ASN1_INTEGER* sn = X509_get0_serialNumber(x509);
        int64_t v = 0;
        if (sn == NULL) {
            COMM_TRACE("Tr [com-sgsn 2]\n");
        } else if (ASN1_INTEGER_get_int64(&v, sn) != 1) {
            COMM_TRACE("Tr [com-sgsn 3]\n");
            result = 0;
        } else {
            result = v;
        }
    }
    SSL_free(ssl);
    ERR_clear_error();
    return result;
}

void Comm_SSL_cleanup() {
    // Process-wide TLS state is released by the library at exit; nothing of a state's context is touched.
    ERR_clear_error();
}
