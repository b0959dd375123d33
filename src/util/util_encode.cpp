// Text encoders of the utility module: base-64 with a caller-chosen pad character (the parameter files
// pass a zero byte, so their protected fields carry no "="), lower-case hexadecimal and URL
// percent-encoding. Output buffers are bounded by the caller's sizes; a short buffer is a -1 result.
#include "util/util.h"

#include <cstring>

#include "common/sys_util.h"

namespace {

constexpr char B64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Value of a base-64 character, or -1 for a character outside the alphabet.
int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Value of a lower-case hex digit, or -1.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool url_keeps(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == '_' || c == '~';
}

} // namespace

int Util_encode_64(const void* pdata, int data_len, char* penc64_data, int enc64_data_len, char pad) {
    SYS_ASSERT(pdata != NULL);
    SYS_ASSERT(data_len > 0);
    SYS_ASSERT(penc64_data != NULL);
    SYS_ASSERT(enc64_data_len > 1);
    SYS_ASSERT(pdata != penc64_data);

    const unsigned char* in = static_cast<const unsigned char*>(pdata);
    std::memset(penc64_data, 0, size_t(enc64_data_len));
    int out = 0;
    for (int i = 0; i < data_len; i += 3) {
        if (out + 4 + 1 > enc64_data_len) {
            if (sys_trace_level >= 0)
                Sys_trace_int("Tr [uti-e64 0]\n");
            return -1;
        }
        const int n = (data_len - i >= 3) ? 3 : data_len - i;
        const unsigned b0 = in[i];
        const unsigned b1 = n > 1 ? in[i + 1] : 0;
        const unsigned b2 = n > 2 ? in[i + 2] : 0;
        penc64_data[out++] = B64_ALPHABET[b0 >> 2];
        penc64_data[out++] = B64_ALPHABET[((b0 & 3) << 4) | (b1 >> 4)];
        penc64_data[out++] = n >= 2 ? B64_ALPHABET[((b1 & 15) << 2) | (b2 >> 6)] : pad;
        penc64_data[out++] = n == 3 ? B64_ALPHABET[b2 & 63] : pad;
    }
    penc64_data[out] = '\0';
    return out;
}

int Util_decode_64(const char* penc64_data, int enc64_data_len, void* pdata, int data_len, char pad) {
    SYS_ASSERT(pdata != NULL);
    SYS_ASSERT(data_len > 0);
    SYS_ASSERT(penc64_data != NULL);
    SYS_ASSERT(enc64_data_len > 1);
    SYS_ASSERT(pdata != penc64_data);

    unsigned char* out = static_cast<unsigned char*>(pdata);
    std::memset(out, 0, size_t(data_len));
    const unsigned char* in = reinterpret_cast<const unsigned char*>(penc64_data);
    int pos = 0;
    int written = 0;
    while (pos < enc64_data_len) {
        // Collect one group: up to 4 alphabet characters, ended early by the pad or the input's end.
        unsigned s[4] = {0, 0, 0, 0};
        int c = 0;
        while (pos < enc64_data_len && c < 4) {
            const unsigned char ch = in[pos++];
            if (ch == static_cast<unsigned char>(pad))
                break;
            const int v = b64_value(ch);
            if (v < 0)
                return -1;
            s[c++] = unsigned(v);
        }
        // Room for a whole group is required even when this one yields fewer bytes.
        if (written + 3 > data_len) {
            if (sys_trace_level >= 0)
                Sys_trace_int("Tr [uti-d64 0]\n");
            return -1;
        }
        if (c >= 2)
            out[written++] = static_cast<unsigned char>(((s[0] << 2) | (s[1] >> 4)) & 0xFF);
        if (c >= 3)
            out[written++] = static_cast<unsigned char>(((s[1] << 4) | (s[2] >> 2)) & 0xFF);
        if (c == 4)
            out[written++] = static_cast<unsigned char>(((s[2] << 6) | s[3]) & 0xFF);
    }
    return written;
}

void Util_encode_16(const void* pdata, int data_len, char* penc16_data, int enc16_data_len) {
    SYS_ASSERT(pdata != NULL);
    SYS_ASSERT(data_len > 0);
    SYS_ASSERT(penc16_data != NULL);
    SYS_ASSERT(enc16_data_len > 1);
    SYS_ASSERT(pdata != penc16_data);
    SYS_ASSERT(data_len * 2 + 1 <= enc16_data_len);

    const unsigned char* in = static_cast<const unsigned char*>(pdata);
    for (int i = 0; i < data_len; i++) {
        penc16_data[2 * i] = HEX_DIGITS[in[i] >> 4];
        penc16_data[2 * i + 1] = HEX_DIGITS[in[i] & 15];
    }
    penc16_data[2 * data_len] = '\0';
}

int Util_decode_16(void* pdata, int data_len, const char* penc16_data, int enc16_data_len) {
    SYS_ASSERT(pdata != NULL);
    SYS_ASSERT(data_len > 0);
    SYS_ASSERT(penc16_data != NULL);
    SYS_ASSERT(enc16_data_len > 1);
    SYS_ASSERT(enc16_data_len % 2 == 0);
    SYS_ASSERT(data_len * 2 <= enc16_data_len);

    const unsigned char* in = reinterpret_cast<const unsigned char*>(penc16_data);
    for (int i = 0; i < enc16_data_len; i++) {
        if (hex_value(in[i]) < 0)
            return FALSE;
    }
    unsigned char* out = static_cast<unsigned char*>(pdata);
    for (int j = 0; j < data_len; j++)
        out[j] = static_cast<unsigned char>(16 * hex_value(in[2 * j]) + hex_value(in[2 * j + 1]));
    return TRUE;
}

int Util_encode_url(const char* in_buf, int in_buf_length, char* out_buf, int out_buf_length) {
    SYS_ASSERT(in_buf != NULL);
    SYS_ASSERT(out_buf != NULL);
    SYS_ASSERT(in_buf != out_buf);
    SYS_ASSERT(in_buf_length > 0);
    SYS_ASSERT(out_buf_length > 0);

    if (out_buf_length <= in_buf_length) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [uti-eurl 0]\n");
        return -1;
    }
    int out = 0;
    int escapes = 0;
    for (int i = 0; i < in_buf_length && in_buf[i] != '\0'; i++) {
        const unsigned char c = static_cast<unsigned char>(in_buf[i]);
        if (url_keeps(c)) {
            out_buf[out++] = static_cast<char>(c);
            continue;
        }
        escapes++;
        if (in_buf_length + 2 * escapes + 1 > out_buf_length) {
            if (sys_trace_level >= 0)
                Sys_trace_int("Tr [uti-eurl 1]\n");
            out_buf[out] = '\0';
            return -1;
        }
        out_buf[out++] = '%';
        out_buf[out++] = "0123456789ABCDEF"[c >> 4];
        out_buf[out++] = "0123456789ABCDEF"[c & 15];
    }
    out_buf[out] = '\0';
    return out;
}
