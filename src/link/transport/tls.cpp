// The relay link: TLS over a connected TCP socket, verified against the relay trust anchor.
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>

#include <j2534vk/j2534vk.h>

#include "common/link_kinds.h"
#include "link/transport/link_host.h"
#include "link/transport/tcp.h"
#include "link/transport/trust_anchor.h"
#include "log/j2534_log.h"
#include "platform/socket.h"
#include "platform/sys_error.h"

namespace {

constexpr uint32_t CONNECT_WAIT_MS = 5000;
// A relay that accepts TCP but stalls the handshake fails after this long.
constexpr uint32_t HANDSHAKE_BOUND_MS = 5000;
constexpr unsigned char RNG_PERSONALISATION[] = {'j', '2', '5', '3', '4', '_',
                                                 'd', 'e', 'v', 'h', 'u', 'b'};
constexpr size_t TLS_ERROR_TEXT = 128;

// The TLS library's description of a code, "-0x%04X %s" after `what`.
void tls_error(char *why, size_t why_size, const char *what, int code) {
    char text[TLS_ERROR_TEXT];
    mbedtls_strerror(code, text, sizeof text);
    snprintf(why, why_size, "%s: -0x%04X %s", what, static_cast<unsigned>(-code), text);
}

bool want_more(int rc) {
    return rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE ||
           rc == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET;
}

// The peer ended the connection, with or without an alert.
bool peer_closed(int rc) {
    return rc == 0 || rc == MBEDTLS_ERR_NET_CONN_RESET || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY;
}

int lost_or(int error, int other) {
    return error == sys_err_conn_reset() ? MBEDTLS_ERR_NET_CONN_RESET : other;
}

// The socket under a TLS session. Sends never wait: the transport waits for what the TLS
// library asks, for the time left of the exchange. Receives go through a read-ahead buffer, so
// a record's header and body cost one receive; while the transport reads an answer
// (`wait` set) that receive waits for the time left itself.
struct TlsSocket {
    sock_t fd = SOCK_NONE;
    const Deadline *wait = nullptr;
    uint32_t recv_timeout_ms = 0; // the receive time-out set on fd, 0 before the first wait
    uint32_t pos = 0, len = 0;    // unread bytes of `ahead`
    uint8_t ahead[8192];
};

int tls_sock_send(void *ctx, const unsigned char *buf, size_t len) {
    sock_t fd = static_cast<const TlsSocket *>(ctx)->fd;
    if (fd == SOCK_NONE) return MBEDTLS_ERR_NET_SEND_FAILED;
    SysError error;
    int n = sock_send_some(fd, buf, static_cast<uint32_t>(len), &error);
    if (n > 0) return n;
    if (n == SOCK_NO_DATA) return MBEDTLS_ERR_SSL_WANT_WRITE;
    return lost_or(error.code, MBEDTLS_ERR_NET_SEND_FAILED);
}

int tls_sock_recv(void *ctx, unsigned char *buf, size_t len) {
    TlsSocket &sock = *static_cast<TlsSocket *>(ctx);
    if (sock.pos == sock.len) {
        if (sock.fd == SOCK_NONE) return MBEDTLS_ERR_NET_RECV_FAILED;
        SysError error;
        int n = sock.wait ? sock_recv_wait(sock.fd, sock.ahead, sizeof sock.ahead, *sock.wait,
                                           &sock.recv_timeout_ms, &error)
                          : sock_recv_some(sock.fd, sock.ahead, sizeof sock.ahead, &error);
        if (n == 0) return MBEDTLS_ERR_NET_CONN_RESET;
        if (n == SOCK_NO_DATA) return MBEDTLS_ERR_SSL_WANT_READ;
        if (n < 0) return lost_or(error.code, MBEDTLS_ERR_NET_RECV_FAILED);
        sock.pos = 0;
        sock.len = static_cast<uint32_t>(n);
    }
    uint32_t take = sock.len - sock.pos;
    if (take > len) take = static_cast<uint32_t>(len);
    memcpy(buf, sock.ahead + sock.pos, take);
    sock.pos += take;
    return static_cast<int>(take);
}

// Everything one TLS link needs; fresh for every open.
struct TlsState {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt ca;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    bool active = false;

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
    TlsState(const TlsState &) = delete;
    TlsState &operator=(const TlsState &) = delete;
};

int crypto_ready() {
    static int status = [] { return static_cast<int>(psa_crypto_init()); }();
    return status;
}

class TlsTransport : public Transport {
  public:
    enum OpenResult { OPENED, SHORT_FAILURE, TLS_FAILURE, HANDSHAKE_FAILURE };

    ~TlsTransport() override { drop(); }

    OpenResult open(const char *host, uint16_t port, char *why, size_t why_size) {
        std::string ca_pem;
        if (!relay_trust_anchor(&ca_pem, why, why_size)) return SHORT_FAILURE;
        ConnectFailure failure;
        sock.fd = tcp_connect(host, port, Deadline::in(CONNECT_WAIT_MS), &failure);
        switch (failure.step) {
        case ConnectFailure::NONE:
            break;
        case ConnectFailure::RESOLVE:
            snprintf(why, why_size, "DNS resolve '%s' failed", host);
            return SHORT_FAILURE;
        case ConnectFailure::SOCKET:
            snprintf(why, why_size, "socket() fail");
            return SHORT_FAILURE;
        default:
            snprintf(why, why_size, "TCP connect to %s:%u failed", host, port);
            return SHORT_FAILURE;
        }
        tls.reset(new (std::nothrow) TlsState);
        if (!tls) {
            snprintf(why, why_size, "OOM allocating TLS state");
            drop();
            return SHORT_FAILURE;
        }

        int rc = mbedtls_ctr_drbg_seed(&tls->drbg, mbedtls_entropy_func, &tls->entropy,
                                       RNG_PERSONALISATION, sizeof RNG_PERSONALISATION);
        if (rc != 0) return tls_fail(why, why_size, "TLS RNG seed failed", rc);
        rc = mbedtls_x509_crt_parse(
            &tls->ca, reinterpret_cast<const unsigned char *>(ca_pem.c_str()), ca_pem.size() + 1);
        if (rc != 0) return tls_fail(why, why_size, "CA cert parse failed", rc);
        rc = mbedtls_ssl_config_defaults(&tls->conf, MBEDTLS_SSL_IS_CLIENT,
                                         MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
        if (rc != 0) return tls_fail(why, why_size, "TLS config failed", rc);
        mbedtls_ssl_conf_authmode(&tls->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(&tls->conf, &tls->ca, nullptr);
        mbedtls_ssl_conf_rng(&tls->conf, mbedtls_ctr_drbg_random, &tls->drbg);
        rc = crypto_ready();
        if (rc == 0) rc = mbedtls_ssl_setup(&tls->ssl, &tls->conf);
        // No server name: nothing sent as SNI and the certificate's names are not compared.
        if (rc == 0) rc = mbedtls_ssl_set_hostname(&tls->ssl, nullptr);
        if (rc != 0) return tls_fail(why, why_size, "TLS setup failed", rc);
        mbedtls_ssl_set_bio(&tls->ssl, &sock, tls_sock_send, tls_sock_recv, nullptr);

        // One bound for the whole handshake, however the relay paces its bytes.
        Deadline handshake = Deadline::in(HANDSHAKE_BOUND_MS);
        while (want_more(rc = mbedtls_ssl_handshake(&tls->ssl))) {
            if (!wait_for(rc, handshake)) {
                rc = MBEDTLS_ERR_SSL_TIMEOUT;
                break;
            }
        }
        if (rc != 0) {
            tls_fail(why, why_size, "TLS handshake failed", rc);
            return HANDSHAKE_FAILURE;
        }
        tls->active = true;
        return OPENED;
    }

    const char *cipher() const { return tls ? mbedtls_ssl_get_ciphersuite(&tls->ssl) : ""; }

    bool is_open() const override { return sock.fd != SOCK_NONE && tls && tls->active; }

    bool write(const uint8_t *frame, uint32_t len, Deadline deadline, SysError *why) override {
        uint32_t pos = 0;
        int rc = MBEDTLS_ERR_NET_SEND_FAILED;
        while (is_open() && pos < len) {
            rc = mbedtls_ssl_write(&tls->ssl, frame + pos, len - pos);
            if (rc > 0) {
                pos += static_cast<uint32_t>(rc);
                continue;
            }
            if (!want_more(rc)) break;
            if (!wait_for(rc, deadline)) {
                rc = MBEDTLS_ERR_SSL_TIMEOUT;
                break;
            }
        }
        if (pos == len) return true;
        tls_error(why->reason, sizeof why->reason, "TLS write failed", rc);
        why->code = rc;
        drop(); // a record cut short leaves the session unusable
        return false;
    }

    int read(uint8_t *buffer, uint32_t size, Deadline deadline, SysError *why) override {
        int rc = MBEDTLS_ERR_NET_CONN_RESET;
        while (is_open()) {
            sock.wait = &deadline;
            rc = mbedtls_ssl_read(&tls->ssl, buffer, size);
            sock.wait = nullptr;
            if (rc > 0) return rc;
            if (!want_more(rc)) break;
            // The receive waited already unless the TLS library wants to write.
            if (rc == MBEDTLS_ERR_SSL_WANT_READ && deadline.passed()) return IO_NOTHING;
            if (!wait_for(rc, deadline)) return IO_NOTHING;
        }
        if (peer_closed(rc)) {
            why->set_system(sys_err_conn_reset());
        } else {
            tls_error(why->reason, sizeof why->reason, "TLS read failed", rc);
            why->code = rc;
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

  private:
    // Waits on the socket for what the TLS library asked for (a new session ticket needs
    // nothing); false when the deadline passed or the wait failed.
    bool wait_for(int rc, Deadline deadline) {
        if (rc == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET) return true;
        int what = rc == MBEDTLS_ERR_SSL_WANT_WRITE ? SOCK_WAIT_WRITE : SOCK_WAIT_READ;
        return sock_wait(sock.fd, what, deadline) > 0;
    }

    OpenResult tls_fail(char *why, size_t why_size, const char *what, int code) {
        tls_error(why, why_size, what, code);
        drop();
        return TLS_FAILURE;
    }

    // The link ends without an alert: socket shut and closed, TLS state freed.
    void drop() {
        if (tls) tls->active = false;
        if (sock.fd != SOCK_NONE) sock_close(sock.fd);
        sock.fd = SOCK_NONE;
        sock.pos = sock.len = 0;
        tls.reset();
    }

    TlsSocket sock; // the receive and send callbacks work on it through its address
    std::unique_ptr<TlsState> tls;
};

const LinkParams TLS_LINK = {DEV_TYPE_LAN, "close", nullptr, nullptr, "TLS send", false};

} // namespace

int32_t open_tls_link(LinkHost &link, const char *host, uint32_t port, int slot) {
    if (!start_lan_open(link, TLS_LINK, slot)) return ERR_DEVICE_IN_USE;
    link.log('I', "open_tls %s:%u ...\n", host, port);

    std::unique_ptr<TlsTransport> tls(new (std::nothrow) TlsTransport);
    char why[LAST_ERROR_SIZE] = "OOM allocating TLS state";
    TlsTransport::OpenResult opened =
        tls ? tls->open(host, static_cast<uint16_t>(port), why, sizeof why)
            : TlsTransport::SHORT_FAILURE;
    if (opened != TlsTransport::OPENED) {
        link.store_last_error(why, false);
        if (opened == TlsTransport::HANDSHAKE_FAILURE)
            link.log('E', "open_tls %s:%u > %s\n", host, port, why);
        else
            link.log('E', "open_tls > %s\n", why);
        return ERR_DEVICE_NOT_CONNECTED;
    }
    link.log('I', "open_tls %s:%u > TLS OK (%s)\n", host, port, tls->cipher());

    uint32_t elapsed = 0;
    int32_t status = link.start_session(std::move(tls), TLS_LINK, host, slot, &elapsed);
    if (status != STATUS_NOERROR) {
        link.log('E', "open_tls J2534_CMD_OPEN failed: %d %ums\n", static_cast<int>(status),
                 elapsed);
        return ERR_DEVICE_NOT_CONNECTED;
    }
    link.log('I', "open_tls %s:%u > ok %ums\n", host, port, elapsed);
    return STATUS_NOERROR;
}
