// The relay link: TLS over the TCP socket, verified against the compiled-in trust anchor.
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>

#include "link/hub_cert.h"
#include "link/j2534_com.h"
#include "log/j2534_log.h"
#include "platform/platform.h"
#include "platform/socket.h"
#include "scan/net_util.h"

namespace {

// Bounds the TCP connect in open and each whole send in tls_sock_send.
constexpr uint32_t CONNECT_WAIT_MS = 5000;
// A relay that accepts TCP but stalls the handshake fails after this long.
constexpr uint32_t HANDSHAKE_BOUND_MS = 5000;
// Personalisation for the DRBG seed, 12 bytes with no terminator; sizeof passes exactly those
// bytes.
constexpr unsigned char RNG_PERSONALISATION[] = {'j', '2', '5', '3', '4', '_',
                                                 'd', 'e', 'v', 'h', 'u', 'b'};
constexpr size_t TLS_ERROR_TEXT = 128;

// The TLS library's description of a code, "-0x%04X %s" after `what`.
void tls_error(char *why, size_t why_size, const char *what, int code) {
    char text[TLS_ERROR_TEXT];
    mbedtls_strerror(code, text, sizeof text);
    // code is negative, so -code prints its magnitude: code -0x1234 gives "what: -0x1234 "
    // followed by the library's text.
    snprintf(why, why_size, "%s: -0x%04X %s", what, static_cast<unsigned>(-code), text);
}

// Results on which the same call is simply made again; a session ticket arriving mid-handshake or
// mid-read is one, so it does not fail the link.
bool want_more(int rc) {
    return rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE ||
           rc == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET;
}

// Send with the socket's own deadline; a short count is fine, the TLS library sends the rest.
int tls_sock_send(void *ctx, const unsigned char *buf, size_t len) {
    // ctx is the address of TlsTransport::fd, so this is the field's current value, SOCK_NONE once
    // the link is dropped.
    sock_t fd = *static_cast<const sock_t *>(ctx);
    int error = 0;
    uint32_t n = static_cast<uint32_t>(len);
    if (fd == SOCK_NONE || !sock_send_all(fd, buf, n, CONNECT_WAIT_MS, &error))
        return MBEDTLS_ERR_NET_SEND_FAILED;
    return static_cast<int>(n);
}

// One receive bounded by the socket's receive time-out.
int tls_sock_recv(void *ctx, unsigned char *buf, size_t len) {
    sock_t fd = *static_cast<const sock_t *>(ctx);
    if (fd == SOCK_NONE) return MBEDTLS_ERR_NET_RECV_FAILED;
    int n = sock_receive_once(fd, buf, static_cast<uint32_t>(len));
    if (n > 0) return n;
    if (n == 0) return MBEDTLS_ERR_NET_CONN_RESET;
    // No data within the receive time-out becomes WANT_READ, so the handshake and read loops retry
    // and check their own time limits.
    if (n == SOCK_NO_DATA) return MBEDTLS_ERR_SSL_WANT_READ;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

// Everything one TLS link needs; fresh for every open.
struct TlsState {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt ca;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    bool active = false;

    // Every context is initialised here so the destructor's frees are valid even when open stops
    // partway.
    TlsState() {
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_x509_crt_init(&ca);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_entropy_init(&entropy);
    }
    ~TlsState() {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_x509_crt_free(&ca);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    // No copies: conf holds the addresses of ca and drbg and ssl holds that of conf, so a copy
    // would point into the original.
    TlsState(const TlsState &) = delete;
    TlsState &operator=(const TlsState &) = delete;
};

// PSA initialisation runs once per process through the function-local static; its status, zero on
// success, is returned on every later call, so a failure is not retried.
int crypto_ready() {
    static int status = [] { return static_cast<int>(psa_crypto_init()); }();
    return status;
}

class TlsTransport : public Transport {
  public:
    // SHORT_FAILURE covers resolve, socket, connect and allocation; TLS_FAILURE the setup steps;
    // HANDSHAKE_FAILURE the handshake.
    enum OpenResult { OPENED, SHORT_FAILURE, TLS_FAILURE, HANDSHAKE_FAILURE };

    ~TlsTransport() override {
        tls.reset();
        if (fd != SOCK_NONE) sock_close(fd);
    }

    // Steps run in order: connect, seed the DRBG, parse the trust anchor, configure, set up and
    // bind to fd, then handshake. Each failure frees what was made and leaves fd at SOCK_NONE.
    OpenResult open(const char *host, uint16_t port, uint32_t receive_timeout_ms, char *why,
                    size_t why_size) {
        uint32_t ip = 0;
        if (!resolve_ipv4(host, &ip))
            return short_fail(why, why_size, "DNS resolve '%s' failed", host);
        fd = sock_tcp_create();
        if (fd == SOCK_NONE) return short_fail(why, why_size, "socket() fail", host);
        sock_set_nodelay(fd);
        // This bounds each receive in tls_sock_recv, and so how long one handshake step or read
        // attempt blocks.
        sock_set_receive_timeout(fd, receive_timeout_ms);
        if (!sock_connect(fd, ip, port, CONNECT_WAIT_MS)) {
            snprintf(why, why_size, "TCP connect to %s:%u failed", host, port);
            sock_release(fd);
            fd = SOCK_NONE;
            return SHORT_FAILURE;
        }
        tls.reset(new (std::nothrow) TlsState);
        if (!tls) return short_fail(why, why_size, "OOM allocating TLS state", host);

        int rc = mbedtls_ctr_drbg_seed(&tls->drbg, mbedtls_entropy_func, &tls->entropy,
                                       RNG_PERSONALISATION, sizeof RNG_PERSONALISATION);
        if (rc != 0) return tls_fail(why, why_size, "TLS RNG seed failed", rc);
        // When J2534_HUB_CERT_PEM is a string array, sizeof counts its terminating NUL, which
        // mbedtls expects in the length of PEM input.
        rc = mbedtls_x509_crt_parse(&tls->ca,
                                    reinterpret_cast<const unsigned char *>(J2534_HUB_CERT_PEM),
                                    sizeof J2534_HUB_CERT_PEM);
        if (rc != 0) return tls_fail(why, why_size, "CA cert parse failed", rc);
        rc = mbedtls_ssl_config_defaults(&tls->conf, MBEDTLS_SSL_IS_CLIENT,
                                         MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
        if (rc != 0) return tls_fail(why, why_size, "TLS config failed", rc);
        mbedtls_ssl_conf_authmode(&tls->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(&tls->conf, &tls->ca, nullptr);
        mbedtls_ssl_conf_rng(&tls->conf, mbedtls_ctr_drbg_random, &tls->drbg);
        // A nonzero PSA status skips the remaining setup and is reported as "TLS setup failed".
        rc = crypto_ready();
        if (rc == 0) rc = mbedtls_ssl_setup(&tls->ssl, &tls->conf);
        // No server name: nothing sent as SNI and the certificate's names are not compared.
        if (rc == 0) rc = mbedtls_ssl_set_hostname(&tls->ssl, nullptr);
        if (rc != 0) return tls_fail(why, why_size, "TLS setup failed", rc);
        // No timed-receive callback is given, so tls_sock_recv's own time-out applies; drop()
        // resetting fd makes later callbacks fail at once.
        mbedtls_ssl_set_bio(&tls->ssl, &fd, tls_sock_send, tls_sock_recv, nullptr);

        uint32_t start = GetTickCount();
        // Time is checked between handshake steps, so the bound can be overrun by however long the
        // last step waited on the socket.
        while (want_more(rc = mbedtls_ssl_handshake(&tls->ssl))) {
            if (GetTickDiff(start, GetTickCount()) >= HANDSHAKE_BOUND_MS) {
                rc = MBEDTLS_ERR_SSL_TIMEOUT;
                break;
            }
        }
        // tls_fail supplies the text and clean-up, but a handshake failure reports
        // HANDSHAKE_FAILURE.
        if (rc != 0) {
            tls_fail(why, why_size, "TLS handshake failed", rc);
            return HANDSHAKE_FAILURE;
        }
        tls->active = true;
        return OPENED;
    }

    const char *cipher() const { return tls ? mbedtls_ssl_get_ciphersuite(&tls->ssl) : ""; }

    // drop() clears fd and the state, so any failed read or write makes this false.
    bool is_open() const override { return fd != SOCK_NONE && tls && tls->active; }

    // One ssl_write may take part of the frame: a 300-byte frame taken as 200 then 100 ends with
    // pos at 300. Retryable results repeat until wait_ms has passed; anything else drops the link.
    bool write(const uint8_t *frame, uint32_t len, uint32_t wait_ms, char *why,
               size_t why_size) override {
        uint32_t start = GetTickCount();
        uint32_t pos = 0;
        while (pos < len) {
            int rc = mbedtls_ssl_write(&tls->ssl, frame + pos, len - pos);
            if (rc > 0) {
                pos += static_cast<uint32_t>(rc);
                continue;
            }
            if (want_more(rc) && GetTickDiff(start, GetTickCount()) < wait_ms) continue;
            tls_error(why, why_size, "TLS write failed", rc);
            drop();
            return false;
        }
        return true;
    }

    int read(uint8_t *buffer, uint32_t size, uint32_t wait_ms) override {
        if (!is_open()) return IO_GONE;
        uint32_t start = GetTickCount();
        for (;;) {
            // Example: wait_ms 100 with 30 ms spent leaves a 70 ms socket wait; once past wait_ms
            // the wait is zero.
            uint32_t spent = GetTickDiff(start, GetTickCount());
            // Wait on the socket only when the TLS library holds nothing unread.
            if (mbedtls_ssl_get_bytes_avail(&tls->ssl) == 0 &&
                !mbedtls_ssl_check_pending(&tls->ssl)) {
                int ready = sock_wait_readable(fd, spent < wait_ms ? wait_ms - spent : 0);
                // Nothing readable in time is not a failure; a wait error ends the link.
                if (ready == 0) return IO_NOTHING;
                if (ready < 0) break;
            }
            int rc = mbedtls_ssl_read(&tls->ssl, buffer, size);
            if (rc > 0) return rc;
            if (!want_more(rc)) break; // closed by the peer, reset, or failed
            // A retryable result, such as a record only partly received, loops again while time
            // remains.
            if (GetTickDiff(start, GetTickCount()) >= wait_ms) return IO_NOTHING;
        }
        drop();
        return IO_GONE;
    }

    // Close-notify, then the socket, then the TLS state.
    void close() override {
        if (tls && tls->active) {
            mbedtls_ssl_close_notify(&tls->ssl);
            tls->active = false;
        }
        drop();
    }

    // One bounded read instead of the base class's retry loop; IO_NOTHING and IO_GONE both become
    // -1.
    int sock_receive(uint8_t *buffer, uint32_t size, uint32_t timeout_ms) override {
        int n = read(buffer, size, timeout_ms);
        return n > 0 ? n : -1;
    }

  private:
    template <class T> OpenResult short_fail(char *why, size_t why_size, const char *fmt, T value) {
        snprintf(why, why_size, fmt, value);
        if (fd != SOCK_NONE) sock_release(fd);
        fd = SOCK_NONE;
        return SHORT_FAILURE;
    }

    OpenResult tls_fail(char *why, size_t why_size, const char *what, int code) {
        tls_error(why, why_size, what, code);
        drop();
        return TLS_FAILURE;
    }

    // The link ends without an alert: socket shut and closed, TLS state freed.
    void drop() {
        if (tls) tls->active = false;
        if (fd != SOCK_NONE) sock_close(fd);
        fd = SOCK_NONE;
        // The state is freed after the socket is closed, so no alert can go out; a second call
        // finds nothing left to do.
        tls.reset();
    }

    sock_t fd = SOCK_NONE; // the receive and send callbacks read it through its address
    std::unique_ptr<TlsState> tls;
};

} // namespace

// Refuses while a transport is open; otherwise opens TLS, attaches the transport and runs the open
// command over it. lan_open is set up front and cleared on either failure.
int32_t J2534_com::open_lan_tls(const char *host, uint32_t port, int slot) {
    if (transport && transport->is_open()) return ERR_DEVICE_IN_USE;
    // This 1000 ms becomes the socket's receive time-out in TlsTransport::open.
    timeout_ms = 1000;
    lan_open = 1;
    close_link = &J2534_com::close_lan;
    snprintf(tag, sizeof tag, "j%i", slot);
    log('I', "open_tls %s:%u ...\n", host, port);

    std::unique_ptr<TlsTransport> tls(new (std::nothrow) TlsTransport);
    // Preset so a failed allocation of the transport, which never reaches open, still leaves a
    // reason.
    char why[LAST_ERROR_SIZE] = "OOM allocating TLS state";
    TlsTransport::OpenResult opened =
        tls ? tls->open(host, static_cast<uint16_t>(port), timeout_ms, why, sizeof why)
            : TlsTransport::SHORT_FAILURE;
    if (opened != TlsTransport::OPENED) {
        store_last_error(why, false);
        // Only a handshake failure is logged with host and port.
        if (opened == TlsTransport::HANDSHAKE_FAILURE)
            log('E', "open_tls %s:%u > %s\n", host, port, why);
        else
            log('E', "open_tls > %s\n", why);
        lan_open = 0;
        return ERR_DEVICE_NOT_CONNECTED;
    }
    log('I', "open_tls %s:%u > TLS OK (%s)\n", host, port, tls->cipher());
    attach(DEV_TYPE_LAN, std::move(tls));

    uint32_t elapsed = 0;
    int32_t status = session_command(J2534_CMD_OPEN, &elapsed);
    if (status != STATUS_NOERROR) {
        log('E', "open_tls J2534_CMD_OPEN failed: %d %ums\n", static_cast<int>(status), elapsed);
        attach(DEV_TYPE_LAN, nullptr); // no alert: the TLS state and socket go at once
        lan_open = 0;
        return ERR_DEVICE_NOT_CONNECTED;
    }
    // dev_index is set only after the open command succeeded.
    dev_index = static_cast<uint16_t>(slot);
    log_session_start(slot);
    log('I', "open_tls %s:%u > ok %ums\n", host, port, elapsed);
    return STATUS_NOERROR;
}
