// The test's end of a TLS link to a peer: a blocking socket whose reads and
// writes give up at the deadline, with frames read as a remote peer parses
// them, and the misbehaviour of a far end: records sent in pieces, key
// updates that are never read back, renegotiation.
#ifndef VANTRIX_TLS_LINK_H
#define VANTRIX_TLS_LINK_H

#include "peer_harness.h"

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace vntest {

struct CtxFree {
    void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// A new context. OpenSSL is first set up as the library sets it up: a test
// that touches it before the runtime would otherwise have it freed at exit
// under the runtime's detached peer threads.
CtxPtr tls_context(const SSL_METHOD *method);
// A server context with the certificate and key of `name` in `root`.
CtxPtr tls_server_context(const TempRoot &root, const std::string &name);

class TlsLink {
public:
    // Takes `fd` over and shakes hands as the server or the client.
    TlsLink(int fd, SSL_CTX *ctx, bool server);
    ~TlsLink();
    TlsLink(const TlsLink &) = delete;
    TlsLink &operator=(const TlsLink &) = delete;

    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    const char *cipher() const { return SSL_get_cipher_name(ssl_); }
    void send(const std::string &bytes);
    // The wire bytes of the records that send(bytes) would write, made but
    // not sent; send_raw() then sends them in whatever pieces the test cuts.
    std::string seal(const std::string &bytes);
    void send_raw(const std::string &wire);
    // Without ever reading, sends `frame` after a key update that asks the
    // other side for one in return, again and again until the socket has
    // taken nothing for a second; the key updates sent, or -1 on an error.
    int flood_key_updates(const std::string &frame);
    // Asks for a renegotiation: a server returns once its HelloRequest is
    // sent, a client once the server has answered. Empty when done, else
    // OpenSSL's reason for the failure.
    std::string renegotiate();
    // The next frame of `type`, skipping others; false at the end or the deadline.
    bool read_frame_of(uint16_t type, WireFrame *frame);
    // True when nothing more has arrived by now: no byte in the connection
    // or in the socket.
    bool idle() const;
    // True when the other side closed the link.
    bool wait_eof();

private:
    bool read_exactly(size_t count, std::string *out);

    int fd_;
    SSL *ssl_;
    bool ok_ = false;
};

} // namespace vntest

#endif
