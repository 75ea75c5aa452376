// SSL set-up: the start-ssl options become two process-wide contexts, one
// for accepted peer connections and one for outgoing ones, with their
// certificates, keys, trusted CAs, verify modes and callbacks; and the files
// they need are found here.
//
// Everything here runs on the init thread during start-up, before any peer
// thread exists. Afterwards the contexts are only read, from any thread;
// OpenSSL needs no locking callbacks for that.
#include "vantrix_private.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#ifndef OPENSSL_NO_ENGINE
#include <openssl/engine.h>
#endif

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The start-ssl section. C layout: the option registry writes each field.
typedef struct _sslconf {
    // Written by the option registry as a boolean flag; every start-up step below tests it,
    // together with enable_client, before touching the matching context.
    char enable_server;
    char enable_client;
    char *server_cert;
    char *client_cert;
    char *server_key;
    char *client_key;
    // Holds the bits of a verify mode from ssl_verify_mode_flags, passed straight to
    // SSL_CTX_set_verify. For the client, set_verify_modes accepts only 0 (none) or 1 (peer).
    int client_auth;
    int server_auth;
    char *cipher;
    // CApath and CAfile are the names as configured; locate_cas turns them into resolved paths.
    char *CApath;
    char *CAfile;
    char ssl2;
    char ssl3;
    char tls1;
    char ssl_info;
} sslconf_t;

// Both contexts stay null until make_contexts runs in _vn_ssl_init. The client context is
// _vn_ssl_c_ctx.
struct ssl_ctx_st *_vn_ssl_s_ctx = nullptr;
struct ssl_ctx_st *_vn_ssl_c_ctx = nullptr;

namespace {

constexpr size_t kPathBytes = 4096;
constexpr size_t kChunkBytes = 4096;
constexpr size_t kSubjectBytes = 256;
// Log levels for vn_log. kToStderr is OR'd into a level to ask that the message also reach stderr.
constexpr int kLevelCrit = 2;
constexpr int kLevelError = 3;
constexpr int kLevelInfo = 6;
constexpr int kToStderr = 0x100;
constexpr int kConfigExitCode = 1;
constexpr int kSslExitCode = 8;
// Passed as the kind to vn_ssl_find_file. Being neither 0 nor 1, it selects the "ssl file" message
// there.
constexpr int kSslFileKind = 2;

// Zeroed and given its defaults by _vn_ssl_config_init, then filled by the option registry as the
// start-ssl section is read.
sslconf_t ssl_config;
// Heap text from vn_strdup. Once install_pass_phrase runs, it holds the resolved path and is also
// the userdata of both contexts' pass-phrase callbacks, so it must outlive them.
char *c_ssl_passwordfile = nullptr;
char *c_ssl_engine_id = nullptr;
char *c_ssl_engine_flags = nullptr;
char *c_ssl_config_name = nullptr;

// Set by _vn_ssl_init. While it is null, verify_callback logs nothing.
vn_log_t *event_log = nullptr;

// Ends with a null entry. "needcert" is PEER|FAIL_IF_NO_PEER_CERT (3) and "once" is
// PEER|CLIENT_ONCE (5); both exceed 1, so set_verify_modes refuses them for client-authmode.
const vn_config_enum_t ssl_verify_mode_flags[] = {
    {"none", SSL_VERIFY_NONE, "No identity verification is performed"},
    {"peer", SSL_VERIFY_PEER, "Verify the identity of the remote peer"},
    {"needcert", SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
     "Fail if no peer certificate is supplied (server only)"},
    {"once", SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, "Only verify peer certificate once (server only)"},
    {nullptr, 0, nullptr},
};

// OpenSSL's engine method bits.
const vn_config_enum_t ssl_flag_enums[] = {
    {"rsa", 1, nullptr}, {"dsa", 2, nullptr}, {"dh", 4, nullptr}, {"rand", 8, nullptr}, {"all", 65535, nullptr},
    {nullptr, 0, nullptr},
};

// stat follows symbolic links, so a link to a regular file passes.
bool is_regular_file(const char *name)
{
    struct stat info;
    return stat(name, &info) == 0 && S_ISREG(info.st_mode);
}

bool is_directory(const char *name)
{
    struct stat info;
    return stat(name, &info) == 0 && S_ISDIR(info.st_mode);
}

// Expands and resolves `name` into `resolved` (kPathBytes); true when what it
// names passes `wanted`.
bool resolve_as(const char *name, char *resolved, bool (*wanted)(const char *))
{
    char expanded[kPathBytes];
    vn_filename_expand(name, expanded, sizeof expanded);
    // Short-circuit: `wanted` is only asked about a name that resolved successfully.
    return vn_filename_resolve(expanded, resolved, kPathBytes) == 0 && wanted(resolved);
}

// The name itself, else "etc/" and the name.
bool locate(const char *name, char *resolved, bool (*wanted)(const char *))
{
    // For "ca.pem" it tries "ca.pem" first, then "etc/ca.pem". The second try overwrites
    // `resolved`, so only the winning path is left there.
    return resolve_as(name, resolved, wanted) || resolve_as((std::string("etc/") + name).c_str(), resolved, wanted);
}

// Everything OpenSSL queued on this thread is printed before the process exits with the shared SSL
// exit code 8.
[[noreturn]] void exit_with_openssl_errors()
{
    ERR_print_errors_fp(stderr);
    exit(kSslExitCode);
}

// ---- Random seeding ----

// Adds what `stream` gives, up to `limit` bytes (0: no limit), in chunks;
// returns how many bytes were added.
size_t seed_from(FILE *stream, size_t limit)
{
    size_t added = 0;
    unsigned char chunk[kChunkBytes];
    for (;;) {
        // Shrinks the last read so the total stops exactly at the limit. With limit 10000 the
        // reads are 4096, 4096 and 1808; then `wanted` is 0 and the loop ends. With limit 0,
        // reading goes on until EOF or a read error.
        size_t wanted = sizeof chunk;
        if (limit != 0 && limit - added < wanted)
            wanted = limit - added;
        if (wanted == 0)
            break;
        size_t got = fread(chunk, 1, wanted, stream);
        if (got == 0)
            break;
        // `got` is at most 4096, so the int cast cannot overflow. Each byte is credited as one
        // byte of entropy.
        RAND_add(chunk, static_cast<int>(got), static_cast<double>(got));
        added += got;
    }
    return added;
}

size_t seed_from_command(const char *command, size_t limit)
{
    // The command's own complaints are of no use to the process's operator.
    std::string quiet = std::string(command) + " 2>/dev/null";
    // The "e" in the mode asks glibc for close-on-exec, so the pipe is not inherited by other
    // children.
    FILE *pipe = popen(quiet.c_str(), "re");
    if (pipe == nullptr)
        return 0;
    size_t added = seed_from(pipe, limit);
    // pclose waits for the command to finish. Its exit status is ignored; only the bytes read
    // count.
    pclose(pipe);
    return added;
}

void builtin_seed()
{
    // Each command's whole output is added, with no limit.
    for (const char *command : {"netstat -s", "uptime", "ps -aef"})
        seed_from_command(command, 0);
    // The fixed text is added only if the pool still reports itself unseeded after the commands.
    if (RAND_status() == 0) {
        constexpr char kLetters[] = "qmzbtrwxkdplvfghsjancyueoiqpwlzkxmdjrtbnvcfgsyhaue";
        RAND_add(kLetters, sizeof kLetters - 1, sizeof kLetters - 1);
    }
}

size_t seed_limit(const char *text)
{
    if (text == nullptr)
        return 0;
    char *end = nullptr;
    unsigned long long limit = strtoull(text, &end, 10);
    // An empty text, trailing characters, or a leading '-' all give 0, which means "no limit". For
    // example, "512" gives 512, while "512k" and "-5" give 0.
    if (end == text || *end != '\0' || text[0] == '-')
        return 0;
    return static_cast<size_t>(limit);
}

// The words come from the ssl-random-seed option. "builtin" runs the command seeding; "exec
// <command> [limit]" and "file <path> [limit]" go through _vn_ssl_seed. A single word other than
// builtin does nothing.
void ssl_random_seed(const char *, int count, char **words)
{
    if (count < 1 || words == nullptr)
        return;
    if (strcmp(words[0], "builtin") == 0) {
        builtin_seed();
        return;
    }
    if (count >= 2)
        _vn_ssl_seed(words[0], words[1], count >= 3 ? words[2] : nullptr);
}

// ---- Pass phrase ----

// The built-in pass phrase, for a pass-phrase file that gives nothing, is
// "VANTRO"; it is put together here so the program holds it as no one text.
size_t builtin_pass_phrase(char *buf, size_t size)
{
    const char letters[] = {'V', 'A', 'N', 'T', 'R', 'O'};
    // Copies at most size-1 letters so the terminator fits. With size 4, three letters are copied
    // and 3 is returned. Callers must pass a size of at least 1.
    size_t len = sizeof letters < size ? sizeof letters : size - 1;
    memcpy(buf, letters, len);
    buf[len] = '\0';
    return len;
}

// Opens the file afresh on every call, so a changed phrase is read.
int pass_phrase_callback(char *buf, int size, int, void *userdata)
{
    // OpenSSL passes the size of its buffer. A missing or empty buffer yields a zero-length
    // phrase.
    if (buf == nullptr || size <= 0)
        return 0;
    size_t capacity = static_cast<size_t>(size);
    char text[kChunkBytes];
    size_t got = 0;
    bool failed = true;
    // The userdata is c_ssl_passwordfile, as set by install_pass_phrase.
    if (FILE *file = fopen(static_cast<const char *>(userdata), "rbe")) {
        // Only the first 4096 bytes are read; anything after them is ignored.
        got = fread(text, 1, sizeof text, file);
        failed = ferror(file) != 0;
        fclose(file);
    }
    // A file that cannot be opened, fails to read, or is empty falls back to the built-in phrase.
    if (failed || got == 0)
        return static_cast<int>(builtin_pass_phrase(buf, capacity));
    // Truncates to fit OpenSSL's buffer. With size 5 and a 10-byte file, 4 bytes are kept.
    size_t len = got < capacity - 1 ? got : capacity - 1;
    memcpy(buf, text, len);
    buf[len] = '\0';
    // One trailing "\n" and then one "\r" are stripped, so "pw\r\n" becomes "pw". This happens
    // after truncation, so a cut-off phrase keeps whatever its last bytes were.
    if (len > 0 && buf[len - 1] == '\n')
        buf[--len] = '\0';
    if (len > 0 && buf[len - 1] == '\r')
        buf[--len] = '\0';
    return static_cast<int>(len);
}

// None means no file was configured or found by default. Missing means a configured file was not
// found, which _vn_ssl_init treats as fatal when SSL is enabled.
enum class PassPhrase { None, Installed, Missing };

// Both contexts must already exist. The same userdata pointer is shared by the two callbacks.
void install_pass_phrase(const char *resolved)
{
    vn_free(c_ssl_passwordfile);
    c_ssl_passwordfile = vn_strdup(resolved);
    for (SSL_CTX *ctx : {_vn_ssl_s_ctx, _vn_ssl_c_ctx}) {
        SSL_CTX_set_default_passwd_cb(ctx, pass_phrase_callback);
        SSL_CTX_set_default_passwd_cb_userdata(ctx, c_ssl_passwordfile);
    }
}

// Without a configured name, the two default names are tried in order and it is not an error if
// neither exists. A configured name is looked up as itself and then under etc/.
PassPhrase find_pass_phrase()
{
    char resolved[kPathBytes];
    if (c_ssl_passwordfile == nullptr) {
        for (const char *name : {".%a.ssl.pass", "etc/.%a.ssl.pass"}) {
            if (resolve_as(name, resolved, is_regular_file)) {
                install_pass_phrase(resolved);
                return PassPhrase::Installed;
            }
        }
        return PassPhrase::None;
    }
    if (!locate(c_ssl_passwordfile, resolved, is_regular_file))
        return PassPhrase::Missing;
    install_pass_phrase(resolved);
    return PassPhrase::Installed;
}

// ---- Engine ----

#ifndef OPENSSL_NO_ENGINE
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void select_engine(const char *id)
{
    // "all" registers every engine's methods and skips the flags entirely.
    if (strcmp(id, "all") == 0) {
        ENGINE_register_all_complete();
        return;
    }
    // ENGINE_by_id returns a structural reference and ENGINE_init adds a functional one. The
    // ENGINE_free at the end drops only the structural reference.
    ENGINE *engine = ENGINE_by_id(id);
    if (engine == nullptr) {
        fprintf(stderr, "Error finding specified SSL engine: %s\n", id);
        exit(kSslExitCode);
    }
    if (!ENGINE_init(engine)) {
        fprintf(stderr, "Error initialising specified SSL engine: %s\n", id);
        ENGINE_free(engine);
        exit(kSslExitCode);
    }
    // The flags default to "all" from _vn_ssl_config_init. Each enum name stands for one
    // ENGINE_METHOD bit.
    const char *flags = c_ssl_engine_flags != nullptr ? c_ssl_engine_flags : "";
    if (!ENGINE_set_default(engine, static_cast<unsigned int>(vn_config_get_enum(flags, ssl_flag_enums)))) {
        fprintf(stderr, "Error using SSL engine: %s %s\n", id, flags);
        exit(kSslExitCode);
    }
    // The functional reference stays for the life of the process.
    ENGINE_free(engine);
}
#pragma GCC diagnostic pop
#else
void select_engine(const char *id)
{
    fprintf(stderr, "Error finding specified SSL engine: %s\n", id);
    exit(kSslExitCode);
}
#endif

void choose_engine()
{
    // Unset, "openssl" or "software" keep the library's built-in implementations. The engine is
    // chosen before the contexts are made.
    const char *id = c_ssl_engine_id;
    if (id == nullptr || strcmp(id, "openssl") == 0 || strcmp(id, "software") == 0)
        return;
    select_engine(id);
}

// ---- Contexts ----

void load_openssl_configuration()
{
    OPENSSL_INIT_SETTINGS *settings = OPENSSL_INIT_new();
    // The application name picks which section of the OpenSSL configuration file is loaded.
    // Without one, the library's default section applies.
    if (settings != nullptr && c_ssl_config_name != nullptr)
        OPENSSL_INIT_set_config_appname(settings, c_ssl_config_name);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                     settings);
    OPENSSL_INIT_free(settings);
}

// SSL 2 and 3 are gone from the library: a configuration that asks for them
// cannot be honoured, and falling back to a newer protocol would surprise
// the peer that was configured for them.
void refuse_removed_protocols()
{
    // SSLv2 is always refused. SSLv3 is refused only when tls1 is off; with both ssl3 and tls1
    // set, new_context pins TLS 1.0 instead.
    const char *protocol = ssl_config.ssl2 ? "SSLv2" : (!ssl_config.tls1 && ssl_config.ssl3) ? "SSLv3" : nullptr;
    if (protocol == nullptr)
        return;
    fprintf(stderr, "%s: start-ssl: the %s protocol is not supported by this OpenSSL\n", vn_get_app_name(),
            protocol);
    exit(kSslExitCode);
}

SSL_CTX *new_context()
{
    // TLS_method serves both roles and negotiates the highest version both ends allow, unless tls1
    // narrows it below.
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr)
        exit_with_openssl_errors();
    // A message queue writes what its oldest buffer holds when the socket
    // takes it: a write that wanted to wait is retried with that buffer
    // grown, possibly moved, and a write may take part of it.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Nothing here asks for a renegotiation, and one a far end starts and
    // never finishes would leave every write waiting for its answer.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // TLS 1.0 alone, as configured; it needs the lowest security level.
    if (ssl_config.tls1) {
        SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION);
        // Level 0 lifts the library's security-level limits, so the TLS 1.0 handshake is not
        // rejected by them.
        SSL_CTX_set_security_level(ctx, 0);
    }
    return ctx;
}

void info_callback(const SSL *ssl, int where, int ret)
{
    // The role comes from the handshake state bits. A callback with neither bit set is labelled
    // "undefined".
    const char *prefix = (where & SSL_ST_CONNECT) != 0 ? "SSL_connect"
                         : (where & SSL_ST_ACCEPT) != 0 ? "SSL_accept"
                                                        : "undefined";
    if ((where & SSL_CB_LOOP) != 0) {
        fprintf(stderr, "%s:%s\n", prefix, SSL_state_string_long(ssl));
    } else if ((where & SSL_CB_ALERT) != 0) {
        fprintf(stderr, "SSL3 alert %s:%s:%s\n", (where & SSL_CB_READ) != 0 ? "read" : "write",
                SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
    } else if ((where & SSL_CB_EXIT) != 0) {
        // A return of 0 means the handshake step failed, and a negative one means an error.
        // Positive exits print nothing.
        if (ret == 0)
            fprintf(stderr, "%s:failed in %s\n", prefix, SSL_state_string_long(ssl));
        else if (ret < 0)
            fprintf(stderr, "%s:error in %s\n", prefix, SSL_state_string_long(ssl));
    }
}

int verify_callback(int ok, X509_STORE_CTX *store)
{
    // It only logs. With no log, or after logging, OpenSSL's own verdict `ok` is returned
    // unchanged, so the verify mode alone decides.
    if (event_log == nullptr)
        return ok;
    X509 *cert = X509_STORE_CTX_get_current_cert(store);
    // The subject stays empty when there is no current certificate. X509_NAME_oneline truncates it
    // to 256 bytes.
    char subject[kSubjectBytes] = "";
    if (cert != nullptr)
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    int error = X509_STORE_CTX_get_error(store);
    int depth = X509_STORE_CTX_get_error_depth(store);
    if (ok) {
        vn_log(event_log, kLevelInfo, "SSL certificate depth=%d:%s\n", depth, subject);
        return ok;
    }
    vn_log(event_log, kLevelError, "SSL certificate verify error:num=%d:%s:depth=%d:%s\n", error,
           X509_verify_cert_error_string(error), depth, subject);
    if (error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT && cert != nullptr) {
        char issuer[kSubjectBytes] = "";
        X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
        printf("issuer= %s\n", issuer);
    }
    return ok;
}

// The certificate and then its key (from the certificate's file when no key
// is named); a file that cannot be found or loaded ends the process.
void load_identity(SSL_CTX *ctx, const char *cert, const char *key)
{
    // vn_ssl_find_file returns a thread_local buffer that the next call overwrites, so each result
    // is copied into a std::string at once.
    std::string cert_file = vn_ssl_find_file(cert, "No SSL certificate found", kSslFileKind, key);
    // The file's first certificate is the context's own; any certificates after it are sent as the
    // chain.
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1)
        exit_with_openssl_errors();
    // Without a key name, the certificate's file is searched for a PEM private key as well.
    std::string key_file =
        vn_ssl_find_file(key != nullptr ? key : cert, "No SSL certificate found", kSslFileKind, key);
    if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        exit_with_openssl_errors();
}

struct TrustedCAs {
    std::string file; // resolved, empty when not set
    std::string path;
};

// False when start-up must stop (the failure went to the exit hook).
bool locate_cas(TrustedCAs *cas)
{
    char resolved[kPathBytes];
    if (ssl_config.CAfile != nullptr) {
        if (!locate(ssl_config.CAfile, resolved, is_regular_file)) {
            _vn_exit_log(kSslExitCode, "Cannot locate CA file %s", ssl_config.CAfile);
            return false;
        }
        cas->file = resolved;
    }
    if (ssl_config.CApath != nullptr) {
        if (!locate(ssl_config.CApath, resolved, is_directory)) {
            _vn_exit_log(kSslExitCode, "Cannot locate CA path %s", ssl_config.CApath);
            return false;
        }
        cas->path = resolved;
    }
    return true;
}

// Turns an empty path into null, which OpenSSL treats as "not given".
const char *or_null(const std::string &text)
{
    return text.empty() ? nullptr : text.c_str();
}

bool load_trusted(SSL_CTX *ctx, const TrustedCAs &cas)
{
    // The library's default CA locations are added first, then the configured file and directory.
    // Both calls must succeed.
    return SSL_CTX_set_default_verify_paths(ctx) == 1 &&
           SSL_CTX_load_verify_locations(ctx, or_null(cas.file), or_null(cas.path)) == 1;
}

// The client CAs a server names in its certificate request: those it had,
// and the subjects of every certificate in the CA file and directory.
void extend_client_ca_list(const TrustedCAs &cas)
{
    // A copy is extended because SSL_CTX_set_client_CA_list takes ownership of the list it is
    // given and frees the old one.
    STACK_OF(X509_NAME) *names = SSL_dup_CA_list(SSL_CTX_get_client_CA_list(_vn_ssl_s_ctx));
    if (names == nullptr)
        return;
    if (!cas.file.empty())
        SSL_add_file_cert_subjects_to_stack(names, cas.file.c_str());
    if (!cas.path.empty())
        SSL_add_dir_cert_subjects_to_stack(names, cas.path.c_str());
    // Adding subjects is best effort. Errors left by unreadable certificates are cleared so a
    // later ERR_print_errors_fp does not show them as the cause.
    ERR_clear_error();
    SSL_CTX_set_client_CA_list(_vn_ssl_s_ctx, names);
}

bool set_up_trust()
{
    TrustedCAs cas;
    if (!locate_cas(&cas))
        return false;
    // With no CA file and no directory nothing is loaded, and the server's client CA list stays as
    // it was. set_verify_modes then checks that list.
    if (cas.file.empty() && cas.path.empty())
        return true;
    if (ssl_config.enable_client && !load_trusted(_vn_ssl_c_ctx, cas)) {
        ERR_print_errors_fp(stderr);
        _vn_exit_log(kSslExitCode, "Cannot load the trusted certificates of the SSL client");
        return false;
    }
    if (ssl_config.enable_server) {
        // A failure on the server side ends the process here, after logging through the exit hook.
        if (!load_trusted(_vn_ssl_s_ctx, cas)) {
            ERR_print_errors_fp(stderr);
            _vn_exit_log(kSslExitCode, "Cannot load the trusted certificates of the SSL server");
            exit(kSslExitCode);
        }
        extend_client_ca_list(cas);
    }
    return true;
}

bool set_verify_modes()
{
    if (ssl_config.enable_client) {
        if (ssl_config.client_auth > 1) {
            _vn_exit_log(kSslExitCode, "Invalid start-ssl:client-authmode value configured");
            return false;
        }
        SSL_CTX_set_verify(_vn_ssl_c_ctx, ssl_config.client_auth, verify_callback);
    }
    if (ssl_config.enable_server) {
        STACK_OF(X509_NAME) *names = SSL_CTX_get_client_CA_list(_vn_ssl_s_ctx);
        // A server that asks for peer certificates needs CA names to put in its request. An empty
        // list with a non-zero server-authmode stops start-up.
        if ((names == nullptr || sk_X509_NAME_num(names) == 0) && ssl_config.server_auth != 0) {
            _vn_exit_log(kSslExitCode, "Invalid start-ssl:server-authmode configured to verify peer certificates, "
                                       "but no CAs have been loaded");
            return false;
        }
        SSL_CTX_set_verify(_vn_ssl_s_ctx, ssl_config.server_auth, verify_callback);
    }
    return true;
}

void make_contexts()
{
    // Refusal happens first, so no context is made for a configuration that asks for a removed
    // protocol.
    refuse_removed_protocols();
    _vn_ssl_s_ctx = new_context();
    _vn_ssl_c_ctx = new_context();
    if (ssl_config.ssl_info) {
        SSL_CTX_set_info_callback(_vn_ssl_s_ctx, info_callback);
        SSL_CTX_set_info_callback(_vn_ssl_c_ctx, info_callback);
    }
    if (ssl_config.cipher != nullptr) {
        // A list the library rejects leaves its default in place.
        SSL_CTX_set_cipher_list(_vn_ssl_c_ctx, ssl_config.cipher);
        SSL_CTX_set_cipher_list(_vn_ssl_s_ctx, ssl_config.cipher);
        // The client list is set before the server list. Any rejection error is cleared so it does
        // not surface in an unrelated later report.
        ERR_clear_error();
    }
}

void add_section_option(const char *name, const char *help, int type, void *variable)
{
    // Section 0 places the option in the section currently open, between vn_config_add_section and
    // vn_config_end_section.
    vn_config_add_option(0, name, help, type, variable);
}

} // namespace

extern "C" {

void _vn_ssl_config_init(void)
{
    // Before anything else touches OpenSSL (ssl-random-seed runs while the
    // files are read): peer threads never end and may be inside OpenSSL when
    // the process exits, so it must not tear itself down at exit.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // Zeroing the struct turns every flag off and every name null. server-cert is the only name
    // given a default.
    ssl_config = sslconf_t{};
    ssl_config.server_cert = vn_strdup("server.pem");
    // Any earlier value is freed, so running this again does not leak the previous flags.
    vn_free(c_ssl_engine_flags);
    c_ssl_engine_flags = vn_strdup("all");
    vn_config_add_section("start-ssl", "!SSL|!Start SSL");
    add_section_option("enable-server", "Enables server-side SSL.", VN_CONFIG_BOOL, &ssl_config.enable_server);
    add_section_option("enable-client", " Enables client-side SSL.", VN_CONFIG_BOOL, &ssl_config.enable_client);
    add_section_option("server-cert", "Filename of the location of the server-side certificate.", VN_CONFIG_STRING,
                       &ssl_config.server_cert);
    add_section_option("client-cert", "Filename of the location of the client-side certificate.", VN_CONFIG_STRING,
                       &ssl_config.client_cert);
    add_section_option("server-key", "Filename of the location of the server-side private key.", VN_CONFIG_STRING,
                       &ssl_config.server_key);
    add_section_option("client-key", "Filename of the location of the client-side private key.", VN_CONFIG_STRING,
                       &ssl_config.client_key);
    vn_config_add_option_enum(0, "client-authmode", "Client authentication mode", VN_CONFIG_INT,
                              &ssl_config.client_auth, ssl_verify_mode_flags);
    vn_config_add_option_enum(0, "server-authmode", "Server authentication mode", VN_CONFIG_INT,
                              &ssl_config.server_auth, ssl_verify_mode_flags);
    add_section_option("cipher",
                       "Sets the cipher to be used for the connection (usually defined on the client side).",
                       VN_CONFIG_STRING, &ssl_config.cipher);
    add_section_option("ssl2", "Sets the SSL protocol level to SSL version 2.", VN_CONFIG_BOOL, &ssl_config.ssl2);
    add_section_option("ssl3", "Sets the SSL protocol level to SSL version 3.", VN_CONFIG_BOOL, &ssl_config.ssl3);
    add_section_option("tls1", "Sets the SSL protocol level to TLS1.", VN_CONFIG_BOOL, &ssl_config.tls1);
    add_section_option("CApath", "Sets the directory name of the directory where the trusted certificates are held.",
                       VN_CONFIG_STRING, &ssl_config.CApath);
    add_section_option("CAfile", "Sets the filename of the file where all trusted certificates are held.",
                       VN_CONFIG_STRING, &ssl_config.CAfile);
    add_section_option("ssl-info", "Enables SSL connection negotiation debugging.", VN_CONFIG_BOOL,
                       &ssl_config.ssl_info);
    vn_config_end_section("end-ssl", "End SSL");
    // A function option is called with the option's words as they are read, which is why OpenSSL
    // was initialised first.
    vn_config_add_option(0, "ssl-random-seed", "!SSL|!SSL Random Seed Function", VN_CONFIG_FUNCTION,
                         reinterpret_cast<void *>(ssl_random_seed));
    vn_config_add_option(0, "ssl-passwordfile", "!SSL|!SSL Pass Phrase Filename", VN_CONFIG_STRING,
                         &c_ssl_passwordfile);
    vn_config_add_option(0, "ssl-engine-id", "!SSL|!The SSL hardware or software engine to support",
                         VN_CONFIG_STRING, &c_ssl_engine_id);
    vn_config_add_option(0, "ssl-engine-flags", "!SSL|!The SSL flags for an engine", VN_CONFIG_STRING,
                         &c_ssl_engine_flags);
    vn_config_add_option(0, "ssl-config-name", "!SSL|!The OpenSSL config name to load (default=system default)",
                         VN_CONFIG_STRING, &c_ssl_config_name);
}

// The order matters. The engine is chosen before the contexts, so they use its defaults. The pass
// phrase is installed before keys load, so encrypted keys can be read. Trust is set up before
// verify modes, because the server check needs the client CA list.
void _vn_ssl_init(vn_init_t *init)
{
    event_log = init != nullptr ? init->log : nullptr;
    if (RAND_status() == 0)
        builtin_seed();
    load_openssl_configuration();
    choose_engine();
    make_contexts();
    PassPhrase phrase = find_pass_phrase();
    // A missing configured pass-phrase file is fatal only when SSL is enabled. Otherwise set-up
    // stops quietly, with the contexts made but no identities.
    if (phrase == PassPhrase::Missing) {
        if (ssl_config.enable_server || ssl_config.enable_client)
            _vn_exit_log(kConfigExitCode, "SSL Password File not found: %s\n", c_ssl_passwordfile);
        return;
    }
    if (ssl_config.enable_server)
        load_identity(_vn_ssl_s_ctx, ssl_config.server_cert, ssl_config.server_key);
    // A client certificate is optional. The server always loads one, server.pem unless configured.
    if (ssl_config.enable_client && ssl_config.client_cert != nullptr)
        load_identity(_vn_ssl_c_ctx, ssl_config.client_cert, ssl_config.client_key);
    if ((ssl_config.enable_server || ssl_config.enable_client) && !set_up_trust())
        return;
    set_verify_modes();
}

char _vn_ssl_server_enabled(void)
{
    return ssl_config.enable_server;
}

enum vn_ssl_wait_t _vn_ssl_wait(struct ssl_st *ssl, int result)
{
    // OpenSSL I/O returns a positive count on success. On any other result, SSL_get_error tells
    // whether to wait for the socket or give up.
    if (result > 0)
        return VN_SSL_DONE;
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ: return VN_SSL_WAIT_READABLE;
    case SSL_ERROR_WANT_WRITE: return VN_SSL_WAIT_WRITABLE;
    default: return VN_SSL_FAILED;
    }
}

int _vn_ssl_check_cert(struct ssl_st *ssl, int server)
{
    // A non-zero `server` selects the server's mode. Mode 0 accepts without looking at the peer.
    int mode = server ? ssl_config.server_auth : ssl_config.client_auth;
    if (mode == 0)
        return 1;
    // get1 takes a reference, so the certificate is freed right after the presence check. A peer
    // that sent none is accepted here.
    X509 *cert = SSL_get1_peer_certificate(ssl);
    if (cert == nullptr) {
        vn_log(event_log, kLevelInfo, "No SSL certificate available\n");
        return 1;
    }
    X509_free(cert);
    // Only the stored verify result decides; the certificate's contents are not examined.
    if (SSL_get_verify_result(ssl) != X509_V_OK)
        return 0;
    vn_log(event_log, kLevelInfo, "Certificate accepted\n");
    return 1;
}

size_t _vn_ssl_seed(const char *kind, const char *source, const char *limit_text)
{
    if (kind == nullptr || source == nullptr)
        return 0;
    size_t limit = seed_limit(limit_text);
    // "exec" reads a command's output and "file" reads a file, both up to the limit. Any other
    // kind, or a file that cannot be opened, adds nothing and returns 0.
    if (strcmp(kind, "exec") == 0)
        return seed_from_command(source, limit);
    if (strcmp(kind, "file") != 0)
        return 0;
    FILE *file = fopen(source, "rbe");
    if (file == nullptr)
        return 0;
    size_t added = seed_from(file, limit);
    fclose(file);
    return added;
}

const char *vn_ssl_find_file(const char *name, const char *message, int kind, const char *key_id)
{
    // The returned path lives in a per-thread buffer and stays valid until this thread calls
    // again.
    thread_local char resolved[kPathBytes];
    // A null name becomes "", which does not resolve, so the call ends in the failure report.
    if (name == nullptr)
        name = "";
    if (locate(name, resolved, is_regular_file))
        return resolved;
    char expanded[kPathBytes];
    vn_filename_expand(name, expanded, sizeof expanded);
    // Kind 0 reports an http file and kind 1 a key file named with its key id; every other kind
    // reports an ssl file. Each case is logged as critical and also sent to stderr, and the
    // process then exits with code 8.
    switch (kind) {
    case 0:
        vn_log(event_log, kLevelCrit | kToStderr, "Could not locate http file <%s>\n", expanded);
        break;
    case 1:
        vn_log(event_log, kLevelCrit | kToStderr, "Could not locate key file <%s> for add-sigkey/key-id <%s>\n",
               expanded, key_id != nullptr ? key_id : "unknown");
        break;
    default:
        vn_log(event_log, kLevelCrit | kToStderr, "Could not locate ssl file <%s>\n", expanded);
        break;
    }
    fprintf(stderr, "%s: %s: %s\n", vn_get_app_name(), message != nullptr ? message : "", name);
    exit(kSslExitCode);
}

} // extern "C"
