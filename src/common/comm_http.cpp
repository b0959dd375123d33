// comm_http: a small HTTP GET over a connected handle. It sends one request with "Connection: close", reads
// the response until the peer closes, and hands back the body: by its content length, or decoded from
// chunked transfer encoding. The body is cut to the caller's buffer; nothing is written beyond it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include "common/comm_int.h"

#define COMM_HTTP_REQ_MAX 2048
#define COMM_HTTP_HDR_ROOM 2048 // room for the status and header lines besides the body

// One line of the response: [begin, end) without its "\n"; next is where the following line starts.
struct comm_http_line {
    const char* begin;
    const char* end;
    const char* next;
};

static bool comm_http_next_line(const char* p, const char* stop, comm_http_line* pl) {
    if (p >= stop)
        return false;
    const char* nl = (const char*)memchr(p, '\n', (size_t)(stop - p));
    if (nl == NULL)
        return false;
    pl->begin = p;
    pl->end = nl;
    pl->next = nl + 1;
    return true;
}

// Decodes a chunked body into out (at most room bytes); returns the bytes placed.
static ULONG comm_http_dechunk(const char* p, const char* stop, char* out, ULONG room) {
    ULONG placed = 0;
    bool cut = false;
    comm_http_line l;
    while (comm_http_next_line(p, stop, &l)) {
        char* endp = NULL;
        std::string size_text(l.begin, l.end);
        unsigned long size = strtoul(size_text.c_str(), &endp, 16);
        if (endp == size_text.c_str() || size == 0)
            break;
        p = l.next;
        size_t avail = (size_t)(stop - p);
        size_t take = (size < avail) ? size : avail;
        if (take > room - placed) {
            take = room - placed;
            cut = true;
        }
        memcpy(out + placed, p, take);
        placed += (ULONG)take;
        if (size > avail)
            break; // the response ended inside this chunk
        p += size;
        // The chunk's data is followed by its own line end.
        if (p < stop && *p == '\r')
            p++;
        if (p < stop && *p == '\n')
            p++;
    }
    if (cut)
        COMM_TRACE("Tr [com-dhr 4] %d %d\n", (int)placed, (int)room);
    return placed;
}

int Comm_conn_http_get_request(COMM_STATE* pcomm, COMM_HDL hdl, const char* request_host,
                               const char* request_url, char* response_body_buf, ULONG response_buf_len) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(request_host != NULL && request_url != NULL && response_body_buf != NULL &&
               response_buf_len > 0);

    char req[COMM_HTTP_REQ_MAX];
    int n = snprintf(req, sizeof(req),
                     "GET %s HTTP/1.1\r\nUser-Agent: Orvellan Amberkeeper/5.0\r\nAccept: text/plain\r\n"
                     "Accept-Language: en-US\r\nHost: %s\r\nConnection: close\r\n\r\n",
                     request_url, request_host);
    if (n < 0 || n >= (int)sizeof(req)) {
        // A request that does not fit is not sent cut short.
        COMM_TRACE("Tr [com-dhr 0] %d\n", n);
        return -1;
    }
    int ret = Comm_conn_write(pcomm, hdl, req, (ULONG)n);
    if (ret != 1) {
        COMM_TRACE("Tr [com-dhr 1] %d\n", ret);
        return -1;
    }

    size_t cap = (size_t)COMM_HTTP_HDR_ROOM + response_buf_len;
    std::unique_ptr<char[]> resp(new (std::nothrow) char[cap + 1]());
    if (!resp)
        return -1;
    ULONG got = 0;
    ret = Comm_conn_read(pcomm, hdl, resp.get(), (ULONG)cap, 0, &got);
    if (ret != 1) {
        COMM_TRACE("Tr [com-dhr 2] %d\n", ret);
        return -1;
    }
    const char* p = resp.get();
    const char* stop = p + got;

    comm_http_line l;
    if (!comm_http_next_line(p, stop, &l))
        return 0; // not even a status line
    p = l.next;

    bool have_len = false, chunked = false;
    unsigned long clen = 0;
    bool header_end = false;
    while (comm_http_next_line(p, stop, &l)) {
        p = l.next;
        if (l.begin == l.end || *l.begin == '\r') {
            header_end = true;
            break;
        }
        size_t len = (size_t)(l.end - l.begin);
        if (len >= 15 && strncasecmp(l.begin, "content-length:", 15) == 0) {
            std::string v(l.begin + 15, l.end);
            clen = strtoul(v.c_str(), NULL, 10);
            have_len = true;
            if (clen > response_buf_len) {
                COMM_TRACE("Tr [com-dhr 3] %d %d\n", (int)clen, (int)response_buf_len);
                clen = response_buf_len;
            }
        } else if (len >= 26 && strncasecmp(l.begin, "transfer-encoding: chunked", 26) == 0) {
            chunked = true;
        }
    }
    if (!header_end)
        return 0;

    if (chunked) {
        ULONG placed = comm_http_dechunk(p, stop, response_body_buf, response_buf_len);
        if (placed < response_buf_len)
            response_body_buf[placed] = '\0';
        return (int)placed;
    }
    if (!have_len)
        return 0;
    size_t avail = (size_t)(stop - p);
    size_t take = (clen < avail) ? clen : avail;
    memcpy(response_body_buf, p, take);
    memset(response_body_buf + take, 0, clen - take);
    if (clen < response_buf_len)
        response_body_buf[clen] = '\0';
    return (int)clen;
}
