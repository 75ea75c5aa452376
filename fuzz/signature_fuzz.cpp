// Sign-on token checks against a fixed test key. The first byte chooses the
// input's form: 0 the token as given; 1 a signed text that the harness signs;
// 2 the same behind a stamp of the current time, so that inputs also reach
// the replay table. Nothing may read past the token or the signature.
#include "vantrix_private.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

const char kTestKey[] = "-----BEGIN PRIVATE KEY-----\n"
                        "MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBALg7Y8bbpetjIMvH\n"
                        "zQBeOVxJB38psWQT21tiVU3c+kClHj5VdypItisv8Mf6DMl/rsMwCh33Tx2zbFry\n"
                        "IozuHTcdF9hqyiQkbkGspWKlC622FIdw09XUlPjKisDlCji7vjJH2pDgjYRpA5gj\n"
                        "kraxcK0Bk6aao6tJT+6tmFSlgrObAgMBAAECgYEAlJZJxeP3cN6VX+W4gHh+OOEp\n"
                        "q7T7vmSJga3QcSktqR/DQbD6mF7mlfRndVJGJ+nUENbZAgwpgiHo3Xz2wsV1R1JQ\n"
                        "1SZEfQlwTOMZrO/+AmE3v37vBHg/EVy1F8y5wvIVAx8x1ggRJl6Nxf8C2+/8N6dV\n"
                        "KVwFF8zE82DctqkErIECQQD1Bzf5lOpxQS7uTgMHCh839dVPHyFk+dqbRv+LVF5n\n"
                        "PjsbL+dhCpWNIL5z2dqbDUPNokNRIIbiGSQz/vsY0RFBAkEAwHtCKbQuITVYCzI6\n"
                        "+sYpdhMbeBynV+aCivb1SRmhX8eu+F/Mfbf0dE68bemi6xzyurZXITRaXNEXbPFy\n"
                        "M/ux2wJAIPMojtJ8uGAonHk3JQIycocHeU1ZY0fKIuloQedFjqKqthw6BC21MLY/\n"
                        "hjq8j+83t/ZjEQzLtqnk2W0nfQ3YQQJBAJ77b+uoUk3FlMIyq/qEAKzxHUg5SpNU\n"
                        "5tBHKNRHIj5NXZzy66GPdo82lXanepR95ZMIlrDrYBO39IRcbTq4ku8CQAY7mjZf\n"
                        "xbPMxVRnhxUvs5swSkATyRqt7lKIjBWFRRkjF4j2REQpFHRY247yq+y0WMn+yiyi\n"
                        "MccsxdHbJo/5GEI=\n"
                        "-----END PRIVATE KEY-----\n";

EVP_PKEY *private_key = nullptr;
vn_init_t record{};

void write_file(const std::string &name, const void *bytes, size_t len)
{
    FILE *file = fopen(name.c_str(), "wb");
    if (file == nullptr || fwrite(bytes, 1, len, file) != len)
        abort();
    fclose(file);
}

// The public key and a group naming it in a fresh directory, then the
// module's start on this thread's loop.
void start_module()
{
    BIO *pem = BIO_new_mem_buf(kTestKey, -1);
    private_key = PEM_read_bio_PrivateKey(pem, nullptr, nullptr, nullptr);
    BIO_free(pem);
    unsigned char *der = nullptr;
    int der_len = private_key != nullptr ? i2d_PUBKEY(private_key, &der) : -1;
    char dir[] = "/tmp/signature-fuzz-XXXXXX";
    if (der_len <= 0 || mkdtemp(dir) == nullptr)
        abort();
    std::string key_name = std::string(dir) + "/pub.der";
    write_file(key_name, der, static_cast<size_t>(der_len));
    OPENSSL_free(der);
    std::string config = "add-sigkey\nkey-id fuzz\nkeyfile " + key_name + "\nend-sigkey\n";
    std::string config_name = std::string(dir) + "/sig.conf";
    write_file(config_name, config.data(), config.size());

    vn_config_set_ctx(vn_config_new_ctx());
    _vn_signature_config_init();
    vn_config_parse_file(config_name.c_str());
    _vn_event_init(&record);
    _vn_event_thread_init(&record, 0, 0);
    _vn_signature_init(&record);
    unlink(key_name.c_str());
    unlink(config_name.c_str());
    rmdir(dir);
}

std::string sign(const std::string &text)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    std::vector<unsigned char> signature(static_cast<size_t>(EVP_PKEY_get_size(private_key)));
    size_t len = signature.size();
    if (EVP_DigestSignInit(ctx, nullptr, EVP_md5(), nullptr, private_key) != 1 ||
        EVP_DigestSign(ctx, signature.data(), &len, reinterpret_cast<const unsigned char *>(text.data()),
                       text.size()) != 1)
        abort();
    EVP_MD_CTX_free(ctx);
    std::string encoded(4 * ((len + 2) / 3) + 1, '\0');
    encoded.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(encoded.data()),
                                                       signature.data(), static_cast<int>(len))));
    return encoded;
}

std::string gmt_stamp()
{
    time_t now = time(nullptr);
    struct tm fields;
    gmtime_r(&now, &fields);
    char text[32];
    strftime(text, sizeof text, "%Y%m%d%H%M%S", &fields);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = (start_module(), true);
    (void)started;
    if (size == 0)
        return 0;
    // A token is C text: it ends at its first NUL.
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    rest.resize(rest.find('\0') == std::string::npos ? rest.size() : rest.find('\0'));
    std::string token;
    switch (data[0] % 3) {
    case 0: token = rest; break;
    case 1: token = sign(rest) + "~" + rest; break;
    default: {
        std::string signed_text = gmt_stamp() + rest;
        token = sign(signed_text) + "~" + signed_text;
        break;
    }
    }
    std::vector<char> text(token.begin(), token.end());
    text.push_back('\0');
    int result = vn_signature_check("fuzz", text.data());
    if (result < 0 || result > 3)
        __builtin_trap();
    (void)vn_signature_verify_username("alice", text.data());
    return 0;
}
