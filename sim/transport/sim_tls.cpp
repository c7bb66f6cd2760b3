// TLS streams of the simulated relay: mbedTLS over an inner stream, with the test certificates.
#include "transport/sim_tls.h"

#include <chrono>
#include <cstring>
#include <poll.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>

#include "sim_certs.h"

namespace vcisim {

namespace {

using Clock = std::chrono::steady_clock;

// Total time allowed for a handshake; each read inside it waits up to HANDSHAKE_STEP_MS, so the
// deadline and cancel are checked about every 100 ms.
constexpr int HANDSHAKE_MS = 3000;
constexpr int HANDSHAKE_STEP_MS = 100;
// How long close() may wait for the close_notify alert to be written.
constexpr int ALERT_WAIT_MS = 200;

struct CertPair {
    const char *cert;
    size_t cert_size;
    const char *key;
    size_t key_size;
};

CertPair cert_pair(RelayCert which) {
    switch (which) {
    case RelayCert::WRONG_NAME:
        // sizeof includes each PEM text's terminating NUL, which mbedTLS needs in order to parse
        // PEM input.
        return {WRONG_NAME_CERT_PEM, sizeof WRONG_NAME_CERT_PEM, WRONG_NAME_KEY_PEM,
                sizeof WRONG_NAME_KEY_PEM};
    case RelayCert::UNTRUSTED:
        return {ROGUE_CERT_PEM, sizeof ROGUE_CERT_PEM, ROGUE_KEY_PEM, sizeof ROGUE_KEY_PEM};
    default:
        return {RELAY_CERT_PEM, sizeof RELAY_CERT_PEM, RELAY_KEY_PEM, sizeof RELAY_KEY_PEM};
    }
}

bool want_more(int rc) {
    return rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE;
}

class TlsStream : public Stream {
  public:
    explicit TlsStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {
        mbedtls_ssl_init(&ssl_);
        mbedtls_ssl_config_init(&conf_);
        mbedtls_x509_crt_init(&cert_);
        mbedtls_pk_init(&key_);
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_entropy_init(&entropy_);
    }
    ~TlsStream() override {
        close();
        mbedtls_ssl_free(&ssl_);
        mbedtls_ssl_config_free(&conf_);
        mbedtls_x509_crt_free(&cert_);
        mbedtls_pk_free(&key_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
    }

    bool handshake(RelayCert which, int cancel) {
        // PSA crypto is initialised once per process, and its result is kept for every later
        // handshake.
        static const psa_status_t crypto = psa_crypto_init();
        CertPair pair = cert_pair(which);
        // The DRBG is seeded before the key is parsed, because key parsing takes that random
        // generator.
        if (crypto != PSA_SUCCESS ||
            mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0) != 0 ||
            mbedtls_x509_crt_parse(&cert_, reinterpret_cast<const unsigned char *>(pair.cert),
                                   pair.cert_size) != 0 ||
            mbedtls_pk_parse_key(&key_, reinterpret_cast<const unsigned char *>(pair.key),
                                 pair.key_size, nullptr, 0, mbedtls_ctr_drbg_random, &drbg_) != 0 ||
            mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT) != 0)
            return false;
        mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
        if (mbedtls_ssl_conf_own_cert(&conf_, &cert_, &key_) != 0 ||
            mbedtls_ssl_setup(&ssl_, &conf_) != 0)
            return false;
        // mbedTLS does all its I/O through bio_send and bio_recv over the inner stream, which read
        // wait_ms_ and cancel_.
        mbedtls_ssl_set_bio(&ssl_, this, &TlsStream::bio_send, &TlsStream::bio_recv, nullptr);
        cancel_ = cancel;
        auto end = Clock::now() + std::chrono::milliseconds(HANDSHAKE_MS);
        wait_ms_ = HANDSHAKE_STEP_MS;
        int rc;
        // Each WANT_READ means one 100 ms read came back empty. The loop gives up at the deadline
        // or when bio_recv has seen the cancel descriptor become readable.
        while (want_more(rc = mbedtls_ssl_handshake(&ssl_))) {
            if (Clock::now() >= end || cancelled_) return false;
        }
        return rc == 0;
    }

    Read read(uint8_t *buf, size_t cap, size_t &got, int wait_ms, int cancel) override {
        got = 0;
        if (!inner_) return Read::GONE;
        // Stored for bio_recv, so the inner read waits as long as the caller asked.
        wait_ms_ = wait_ms;
        cancel_ = cancel;
        int rc = mbedtls_ssl_read(&ssl_, buf, cap);
        if (rc > 0) {
            got = static_cast<size_t>(rc);
            return Read::BYTES;
        }
        // An incomplete record reports NOTHING; any other error reports GONE.
        return want_more(rc) ? Read::NOTHING : Read::GONE;
    }

    bool write_all(const uint8_t *data, size_t len, int timeout_ms, int cancel) override {
        if (!inner_) return false;
        wait_ms_ = timeout_ms;
        cancel_ = cancel;
        auto end = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
        while (len) {
            // bio_send is all-or-nothing, so a short rc here comes from mbedTLS splitting the data
            // into records.
            int rc = mbedtls_ssl_write(&ssl_, data, len);
            if (rc > 0) {
                data += rc;
                len -= static_cast<size_t>(rc);
                continue;
            }
            if (!want_more(rc) || cancelled_ || (timeout_ms >= 0 && Clock::now() >= end))
                return false;
        }
        return true;
    }

    int handle() const override { return inner_ ? inner_->handle() : -1; }

    // Decrypted bytes left over from an earlier record stay in the SSL context, where a poll on
    // handle() cannot see them.
    bool buffered() const override { return inner_ && mbedtls_ssl_get_bytes_avail(&ssl_) > 0; }

    void close() override {
        if (!inner_) return;
        // A close_notify is sent only on an established session, so a failed handshake just closes
        // the inner stream.
        if (established_) {
            wait_ms_ = ALERT_WAIT_MS;
            mbedtls_ssl_close_notify(&ssl_);
        }
        inner_->close();
        inner_.reset();
    }

    std::string name() const override { return name_; }

    void established(const std::string &name) {
        established_ = true;
        name_ = name;
    }

  private:
    static int bio_send(void *ctx, const unsigned char *buf, size_t len) {
        auto *self = static_cast<TlsStream *>(ctx);
        if (!self->inner_) return MBEDTLS_ERR_NET_SEND_FAILED;
        // Writes the whole buffer or fails, so mbedTLS never sees a partial send.
        if (!self->inner_->write_all(buf, len, self->wait_ms_, self->cancel_))
            return MBEDTLS_ERR_NET_SEND_FAILED;
        return static_cast<int>(len);
    }

    static int bio_recv(void *ctx, unsigned char *buf, size_t len) {
        auto *self = static_cast<TlsStream *>(ctx);
        if (!self->inner_) return MBEDTLS_ERR_NET_RECV_FAILED;
        size_t got = 0;
        switch (self->inner_->read(buf, len, got, self->wait_ms_, self->cancel_)) {
        case Read::BYTES:
            return static_cast<int>(got);
        case Read::NOTHING:
            // A NOTHING result is either a timeout or a cancel. A zero-time poll of the cancel
            // descriptor tells which, and the handshake and write loops stop on a cancel.
            self->cancelled_ = self->cancel_ >= 0 && cancel_ready(self->cancel_);
            return MBEDTLS_ERR_SSL_WANT_READ;
        default:
            // Maps GONE to a reset error, so mbedTLS fails the current call instead of retrying.
            return MBEDTLS_ERR_NET_CONN_RESET;
        }
    }

    static bool cancel_ready(int fd) {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
    }

    std::unique_ptr<Stream> inner_;
    mbedtls_ssl_context ssl_;
    mbedtls_ssl_config conf_;
    mbedtls_x509_crt cert_;
    mbedtls_pk_context key_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_entropy_context entropy_;
    int wait_ms_ = 0;
    int cancel_ = -1;
    bool cancelled_ = false;
    bool established_ = false;
    std::string name_;
};

} // namespace

std::unique_ptr<Stream> make_tls_server_stream(std::unique_ptr<Stream> inner, RelayCert cert,
                                               int cancel) {
    if (!inner) return nullptr;
    std::string name = inner->name() + " tls";
    std::unique_ptr<TlsStream> tls(new TlsStream(std::move(inner)));
    // On a failed handshake the TlsStream is destroyed along with the inner stream, and no
    // close_notify is sent.
    if (!tls->handshake(cert, cancel)) return nullptr;
    tls->established(name);
    return tls;
}

} // namespace vcisim
