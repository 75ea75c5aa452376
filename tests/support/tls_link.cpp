/*
 * Drives the test's end of a TLS connection over a socket it owns and closes. The constructor sets
 * send and receive timeouts and completes the handshake, and later calls write records, build them
 * without sending, flood key updates, renegotiate or parse frames on that one SSL object. Frame
 * parsing goes through read_exactly, which loops over SSL_read. Most calls clear OpenSSL's error
 * queue afterwards, so one step's errors are not seen by a later check.
 */
#include "tls_link.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

namespace vntest {

namespace {

constexpr int kFullMillis = 1000;

enum class Written { kDone, kFull, kError };

// Writes on a non-blocking socket, waiting for room. A slow reader at the
// other end may still be taking what waits: the socket is full once it has
// taken nothing for kFullMillis.
Written write_until_full(SSL *ssl, int fd, const std::string &bytes)
{
    for (;;) {
        int written = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (written > 0)
            return Written::kDone;
        // Only SSL_ERROR_WANT_WRITE means the same buffer can be retried once the socket has room;
        // any other failure, such as a closed peer, ends the loop as an error.
        if (SSL_get_error(ssl, written) != SSL_ERROR_WANT_WRITE)
            return Written::kError;
        struct pollfd watch {fd, POLLOUT, 0};
        // Zero from poll means the full wait passed with no room. Any other result goes back to
        // SSL_write.
        if (poll(&watch, 1, kFullMillis) == 0)
            return Written::kFull;
    }
}

} // namespace

CtxPtr tls_context(const SSL_METHOD *method)
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return CtxPtr(SSL_CTX_new(method));
}

CtxPtr tls_server_context(const TempRoot &root, const std::string &name)
{
    CtxPtr ctx = tls_context(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx.get(), root.file(name + ".pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx.get(), root.file(name + ".key").c_str(), SSL_FILETYPE_PEM);
    return ctx;
}

TlsLink::TlsLink(int fd, SSL_CTX *ctx, bool server) : fd_(fd), ssl_(SSL_new(ctx))
{
    // The deadline is in whole seconds, so blocking reads and writes on this socket fail at the
    // deadline instead of hanging.
    struct timeval limit{static_cast<time_t>(kWireDeadline), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL_set_fd(ssl_, fd_);
    // ok_ is true only when the handshake call returns 1.
    ok_ = (server ? SSL_accept(ssl_) : SSL_connect(ssl_)) == 1;
    ERR_clear_error();
}

TlsLink::~TlsLink()
{
    SSL_free(ssl_);
    close(fd_);
}

void TlsLink::send(const std::string &bytes)
{
    // A short write fails the assertion the same way a failed write does.
    ASSERT_EQ(SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
}

std::string TlsLink::seal(const std::string &bytes)
{
    // The socket's BIO is kept aside while a memory BIO takes the records.
    BIO *socket_bio = SSL_get_wbio(ssl_);
    // SSL_set0_wbio frees the BIO it replaces, so this extra reference keeps the socket BIO alive
    // to be put back later.
    BIO_up_ref(socket_bio);
    BIO *memory = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl_, memory);
    int written = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    char *data = nullptr;
    long len = BIO_get_mem_data(memory, &data);
    // The bytes are copied here because restoring the socket BIO frees the memory BIO and its
    // data. A negative length gives an empty string.
    std::string wire(data, static_cast<size_t>(std::max(len, 0L)));
    SSL_set0_wbio(ssl_, socket_bio);
    EXPECT_EQ(written, static_cast<int>(bytes.size()));
    return wire;
}

void TlsLink::send_raw(const std::string &wire)
{
    ASSERT_EQ(::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
}

int TlsLink::flood_key_updates(const std::string &frame)
{
    // Small buffers on this end fill with fewer rounds.
    int small = 4096;
    // Buffer sizes are requests to the kernel, which may round them.
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    int flags = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    ERR_clear_error();
    int updates = 0;
    Written written = Written::kError;
    // Each round queues a key update that asks for one back, and then the frame write carries it
    // out. Only a round whose write completes is counted: if three rounds complete and the fourth
    // waits out kFullMillis, the result is 3. A refused key update leaves written as kError, which
    // gives -1.
    while (SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1 &&
           (written = write_until_full(ssl_, fd_, frame)) == Written::kDone)
        updates++;
    // The socket is made blocking again, so later reads and writes use the timeouts.
    fcntl(fd_, F_SETFL, flags);
    ERR_clear_error();
    return written == Written::kFull ? updates : -1;
}

std::string TlsLink::renegotiate()
{
    ERR_clear_error();
    std::string failure;
    if (SSL_renegotiate(ssl_) != 1 || SSL_do_handshake(ssl_) != 1) {
        const char *reason = ERR_reason_error_string(ERR_peek_error());
        failure = reason != nullptr ? reason : "failed";
    }
    ERR_clear_error();
    return failure;
}

bool TlsLink::read_frame_of(uint16_t type, WireFrame *frame)
{
    for (;;) {
        std::string header;
        if (!read_exactly(4, &header))
            return false;
        frame->type = static_cast<uint16_t>((static_cast<uint8_t>(header[0]) << 8) | static_cast<uint8_t>(header[1]));
        // If the high bit of this 16-bit length is set, the length takes 31 bits and two more
        // bytes. For example, 0x80 0x01 followed by 0x00 0x10 gives (0x0001 << 16) | 0x0010 =
        // 65552.
        uint32_t len = (static_cast<uint8_t>(header[2]) << 8) | static_cast<uint8_t>(header[3]);
        if (len & 0x8000) {
            std::string rest;
            if (!read_exactly(2, &rest))
                return false;
            len = ((len & 0x7FFF) << 16) | (static_cast<uint8_t>(rest[0]) << 8) | static_cast<uint8_t>(rest[1]);
        }
        // A skipped frame's payload is overwritten by the next read.
        if (!read_exactly(len, &frame->payload))
            return false;
        if (frame->type == type)
            return true;
    }
}

bool TlsLink::idle() const
{
    struct pollfd watch {fd_, POLLIN, 0};
    // SSL_has_pending covers bytes already inside the SSL object, which a poll on the socket
    // cannot see.
    return SSL_has_pending(ssl_) == 0 && poll(&watch, 1, 0) == 0;
}

bool TlsLink::wait_eof()
{
    char byte;
    int got;
    // Bytes that arrive before the close are read and dropped.
    while ((got = SSL_read(ssl_, &byte, 1)) > 0) {
    }
    ERR_clear_error();
    return SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN || SSL_get_error(ssl_, got) == SSL_ERROR_SYSCALL ||
           SSL_get_error(ssl_, got) == SSL_ERROR_SSL;
}

bool TlsLink::read_exactly(size_t count, std::string *out)
{
    out->clear();
    char chunk[16384];
    while (out->size() < count) {
        // Each read asks for no more than the bytes still needed, so anything past this frame
        // stays in the SSL object for the next call.
        int got = SSL_read(ssl_, chunk, static_cast<int>(std::min(sizeof chunk, count - out->size())));
        if (got <= 0)
            return false;
        out->append(chunk, static_cast<size_t>(got));
    }
    return true;
}

} // namespace vntest
