// TLS: generated key pairs as the openssl tool reads them back, the key-pair files and their rights, key
// pairs as PEM text, server readiness, a TLS connection between two states on loopback, a timed TLS read
// reset by the slot timer, and protocol versions as an outside client (openssl s_client) sees them.
#include <ctime>
#include <fstream>
#include <sstream>

#include "comm_test_util.h"

using namespace commtest;
using std::chrono::milliseconds;

static std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

static bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

static std::string run_capture(const std::vector<std::string>& argv) {
    Child c(argv);
    std::string out;
    c.close_input();
    c.wait_output(&out, milliseconds(20000));
    return out;
}

static time_t parse_cert_time(const std::string& out, const std::string& key) {
    size_t pos = out.find(key + "=");
    if (pos == std::string::npos)
        return 0;
    std::string v = out.substr(pos + key.size() + 1, out.find('\n', pos) - pos - key.size() - 1);
    struct tm tm {};
    if (strptime(v.c_str(), "%b %d %H:%M:%S %Y GMT", &tm) == nullptr)
        return 0;
    return timegm(&tm);
}

static COMM_STATE* server_state() {
    COMM_STATE* p = new_state();
    EXPECT_EQ(Comm_SSL_init(p, COMM_SSL_SERVER), 1);
    return p;
}

// The certificate directory is process-wide; the tests of this program set it one at a time.
static std::mutex g_cert_dir_mu;

TEST(CommTls, GeneratedCertificateReadsBackWithItsSubjectSerialAndValidity) {
    std::lock_guard<std::mutex> g(g_cert_dir_mu);
    TempDir dir;
    Comm_SSL_set_cert_store((dir.path + "/").c_str());
    COMM_STATE* p = server_state();
    EXPECT_FALSE(p->ssl.ready);
    EXPECT_EQ(Comm_SSL_check_keyfile(), -1);
    char buf[8192];
    EXPECT_EQ(Comm_SSL_get_keypair(p, buf, sizeof buf), -1);
    EXPECT_EQ(Comm_SSL_get_certificate_serial(p), -1);

    time_t before = time(nullptr);
    ASSERT_EQ(Comm_SSL_generate_keypair(p, "10.0.0.5", 7), 1);
    time_t after = time(nullptr);
    EXPECT_TRUE(p->ssl.ready);
    EXPECT_EQ(Comm_SSL_check_keyfile(), 1);
    EXPECT_EQ(Comm_SSL_get_certificate_serial(p), 7);

    std::string cert = dir.path + "/vesk_cert.pem";
    std::string out = run_capture({"openssl", "x509", "-in", cert, "-noout", "-subject", "-issuer", "-serial",
                                   "-startdate", "-enddate", "-nameopt", "RFC2253"});
    EXPECT_NE(out.find("subject=CN=10.0.0.5,O=Orvellan Software\\, Inc.,C=US"), std::string::npos) << out;
    EXPECT_NE(out.find("issuer=CN=10.0.0.5,O=Orvellan Software\\, Inc.,C=US"), std::string::npos) << out;
    EXPECT_NE(out.find("serial=07"), std::string::npos) << out;
    time_t nb = parse_cert_time(out, "notBefore"), na = parse_cert_time(out, "notAfter");
    EXPECT_GE(nb, before - 1);
    EXPECT_LE(nb, after + 1);
    EXPECT_EQ(na - nb, 315360000) << out; // 3650 days
    std::string text = run_capture({"openssl", "x509", "-in", cert, "-noout", "-text"});
    EXPECT_NE(text.find("Version: 1 (0x0)"), std::string::npos) << text;
    EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);

    // The private key: owner-only, unencrypted PKCS #8, nothing left over beside it.
    std::string key = dir.path + "/vesk_key.pem";
    struct stat st;
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(key).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    std::string ls = run_capture({"ls", "-A", dir.path});
    EXPECT_EQ(ls, "vesk_cert.pem\nvesk_key.pem\n");

    // The pair as PEM text: certificate then key, no terminator; one byte too few is refused.
    int len = Comm_SSL_get_keypair(p, buf, sizeof buf);
    ASSERT_GT(len, 0);
    std::string pem(buf, (size_t)len);
    EXPECT_EQ(pem, slurp(cert) + slurp(key));
    std::vector<char> exact((size_t)len + 1, '#');
    EXPECT_EQ(Comm_SSL_get_keypair(p, exact.data(), len), len);
    EXPECT_EQ(exact[(size_t)len], '#');
    EXPECT_EQ(Comm_SSL_get_keypair(p, exact.data(), len - 1), -1);

    // Without the key file the serial is 0, not a failure.
    ASSERT_EQ(unlink(key.c_str()), 0);
    EXPECT_EQ(Comm_SSL_get_certificate_serial(p), 0);
}

// A common name longer than a certificate allows (64 characters) fails the generation at the subject
// entry: the failure is traced with its site, nothing is installed or written and the server stays not
// ready.
TEST(CommTls, CommonNameTooLongForACertificateFailsTheGeneration) {
    std::lock_guard<std::mutex> g(g_cert_dir_mu);
    TempDir dir;
    Comm_SSL_set_cert_store((dir.path + "/").c_str());
    COMM_STATE* p = server_state();
    std::string cn(65, 'h');
    testing::internal::CaptureStderr();
    EXPECT_EQ(Comm_SSL_generate_keypair(p, cn.c_str(), 4), -1);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Tr [com-gkpi 2d] "), std::string::npos) << out;
    EXPECT_NE(out.find("Tr [com-gkp 0] -1"), std::string::npos) << out;
    EXPECT_FALSE(p->ssl.ready);
    EXPECT_FALSE(exists(dir.path + "/vesk_cert.pem"));
    EXPECT_FALSE(exists(dir.path + "/vesk_key.pem"));
    // 64 characters fit.
    EXPECT_EQ(Comm_SSL_generate_keypair(p, std::string(64, 'h').c_str(), 4), 1);
    EXPECT_TRUE(p->ssl.ready);
    // A failed regeneration reports the same way and leaves the installed pair in use.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Comm_SSL_generate_keypair(p, cn.c_str(), 5), -1);
    out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Tr [com-gkp 0] -1"), std::string::npos) << out;
    EXPECT_TRUE(p->ssl.ready);
    EXPECT_EQ(Comm_SSL_get_certificate_serial(p), 4);
}

TEST(CommTls, KeyPairFilesJoinTheDirectoryTextDirectly) {
    std::lock_guard<std::mutex> g(g_cert_dir_mu);
    TempDir dir;
    Comm_SSL_set_cert_store((dir.path + "/x").c_str());
    COMM_STATE* p = server_state();
    ASSERT_EQ(Comm_SSL_generate_keypair(p, "h", 1), 1);
    EXPECT_TRUE(exists(dir.path + "/xvesk_cert.pem"));
    EXPECT_TRUE(exists(dir.path + "/xvesk_key.pem"));
}

TEST(CommTls, PrivateKeyIsNotWrittenIntoADirectoryEveryoneMayWrite) {
    std::lock_guard<std::mutex> g(g_cert_dir_mu);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    Comm_SSL_set_cert_store((dir.path + "/").c_str());
    COMM_STATE* p = server_state();
    EXPECT_EQ(Comm_SSL_generate_keypair(p, "h", 3), -1);
    EXPECT_FALSE(exists(dir.path + "/vesk_key.pem"));
    EXPECT_FALSE(exists(dir.path + "/vesk_cert.pem"));
    EXPECT_TRUE(p->ssl.ready); // the context keeps the new pair
}

TEST(CommTls, ServerStateIsReadyOnlyWithAMatchingKeyPair) {
    std::lock_guard<std::mutex> g(g_cert_dir_mu);
    TempDir a, b, mixed;
    Comm_SSL_set_cert_store((a.path + "/").c_str());
    ASSERT_EQ(Comm_SSL_generate_keypair(server_state(), "a", 1), 1);
    Comm_SSL_set_cert_store((b.path + "/").c_str());
    ASSERT_EQ(Comm_SSL_generate_keypair(server_state(), "b", 2), 1);
    ASSERT_EQ(system(("cp " + a.path + "/vesk_cert.pem " + b.path + "/vesk_key.pem " + mixed.path).c_str()),
              0);

    // A key that does not belong to the certificate leaves the state not ready: TLS accepts fail at once.
    Comm_SSL_set_cert_store((mixed.path + "/").c_str());
    COMM_STATE* p = server_state();
    EXPECT_EQ(Comm_SSL_load_keypair_file(p), -1);
    EXPECT_FALSE(p->ssl.ready);
    ULONG port = 0;
    COMM_HDL l = listen_on_free_port(p, &port);
    int before = Comm_get_hdl_count(p);
    EXPECT_EQ(Comm_accept(p, l, TRUE), NULL_COMM_HDL);
    EXPECT_EQ(Comm_get_hdl_count(p), before);

    // A second initialisation with the other mode keeps the first.
    EXPECT_EQ(Comm_SSL_init(p, COMM_SSL_CLIENT), 1);
    EXPECT_FALSE(p->ssl.ready);

    // The matching pair loads.
    Comm_SSL_set_cert_store((a.path + "/").c_str());
    EXPECT_EQ(Comm_SSL_load_keypair_file(p), 1);
    EXPECT_TRUE(p->ssl.ready);
    EXPECT_EQ(Comm_SSL_get_certificate_serial(p), 1);

    // A client state is ready at once; a state without TLS is not, and its clean-up is harmless.
    COMM_STATE* c = new_state();
    EXPECT_EQ(Comm_SSL_load_keypair_file(c), -1);
    EXPECT_EQ(Comm_SSL_init(c, COMM_SSL_CLIENT), 1);
    EXPECT_TRUE(c->ssl.ready);
    Comm_cleanup(c);
    EXPECT_FALSE(c->ssl.initialized);
    EXPECT_EQ(c->ssl.ctx, nullptr);
}

TEST(CommTls, KeyPairSetFromPemTextIsInstalledAndWritten) {
    std::lock_guard<std::mutex> g(g_cert_dir_mu);
    TempDir a, b;
    Comm_SSL_set_cert_store((a.path + "/").c_str());
    COMM_STATE* src = server_state();
    ASSERT_EQ(Comm_SSL_generate_keypair(src, "src", 99), 1);
    char pem[8192];
    int len = Comm_SSL_get_keypair(src, pem, sizeof pem);
    ASSERT_GT(len, 0);

    Comm_SSL_set_cert_store((b.path + "/").c_str());
    COMM_STATE* dst = server_state();
    EXPECT_EQ(Comm_SSL_set_keypair(dst, pem, 100), -1); // a cut text has no whole certificate
    EXPECT_FALSE(dst->ssl.ready);
    ASSERT_EQ(Comm_SSL_set_keypair(dst, pem, len), 1);
    EXPECT_TRUE(dst->ssl.ready);
    EXPECT_EQ(Comm_SSL_get_certificate_serial(dst), 99);
    EXPECT_EQ(slurp(b.path + "/vesk_cert.pem"), slurp(a.path + "/vesk_cert.pem"));
    struct stat st;
    ASSERT_EQ(stat((b.path + "/vesk_key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A server state and a client state talk TLS over loopback with a generated certificate.
TEST(CommTls, ConnectionBetweenTwoStatesCarriesDataBothWays) {
    std::unique_lock<std::mutex> g(g_cert_dir_mu);
    TempDir dir;
    Comm_SSL_set_cert_store((dir.path + "/").c_str());
    COMM_STATE* s = server_state();
    ASSERT_EQ(Comm_SSL_generate_keypair(s, "127.0.0.1", 42), 1);
    g.unlock();
    COMM_STATE* c = new_state();
    ASSERT_EQ(Comm_SSL_init(c, COMM_SSL_CLIENT), 1);
    int s_base = Comm_get_hdl_count(s), c_base = Comm_get_hdl_count(c);

    ConnPair cp = make_pair(s, TRUE, c);
    ASSERT_NE(cp.server, NULL_COMM_HDL);
    EXPECT_TRUE(Comm_hdldsc_lookup(c, cp.client)->uses_ssl);
    EXPECT_EQ(Comm_hdldsc_lookup(c, cp.client)->ssl_refcount, 1);
    EXPECT_EQ(Comm_hdldsc_lookup(s, cp.server)->ssl_refcount, 1);

    std::vector<char> big(450000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i % 251);
    std::vector<char> in(big.size());
    int rrc = 0;
    ULONG n = 0;
    std::thread reader(
        [&] { rrc = Comm_conn_read(s, cp.server, in.data(), (ULONG)in.size(), (ULONG)in.size(), &n); });
    EXPECT_EQ(Comm_conn_write(c, cp.client, big.data(), (ULONG)big.size()), 1);
    reader.join();
    EXPECT_EQ(rrc, 1);
    EXPECT_TRUE(in == big);

    EXPECT_EQ(Comm_conn_write_mult(s, cp.server, "pong-pong", 9, 4, 2), 1);
    char back[9];
    EXPECT_EQ(Comm_conn_read(c, cp.client, back, 9, 9, &n), 1);
    EXPECT_EQ(std::string(back, 9), "pong-pong");

    // Vectored writes over TLS: small pieces as one record, large ones piece by piece; bytes in order.
    for (size_t second : {size_t(5), size_t(9000)}) {
        std::string a = "head:", b(second, 'x'), cc = ":tail";
        struct iovec iov[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {cc.data(), cc.size()}};
        std::string want = a + b + cc;
        std::vector<char> got(want.size());
        std::thread r([&] { Comm_conn_read(s, cp.server, got.data(), (ULONG)got.size(), (ULONG)got.size(), &n); });
        EXPECT_EQ(Comm_conn_writev(c, cp.client, iov, 3), 1);
        r.join();
        EXPECT_EQ(std::string(got.data(), got.size()), want) << second;
    }

    // A read of some takes what a record holds, not one byte at a time; the probe sees bytes the TLS
    // layer has already taken off the socket.
    ASSERT_EQ(Comm_conn_write(c, cp.client, "0123456789", 10), 1);
    char some[64];
    ASSERT_EQ(Comm_conn_read_some(s, cp.server, some, 1, 4, &n), 1);
    EXPECT_EQ(std::string(some, n), "0123");
    EXPECT_EQ(Comm_conn_poll_read(s, cp.server, 0), 1);
    ASSERT_EQ(Comm_conn_read_some(s, cp.server, some, 1, sizeof some, &n), 1);
    EXPECT_EQ(std::string(some, n), "456789");
    EXPECT_EQ(Comm_conn_poll_read(s, cp.server, 0), 0);

    // The client closes: the server's next read ends with -1 and both handles go back to their pools.
    EXPECT_EQ(Comm_close(c, cp.client), 1);
    EXPECT_EQ(Comm_conn_read(s, cp.server, back, 9, 9, &n), -1);
    EXPECT_EQ(Comm_hdl_is_valid(s, cp.server), 1);
    EXPECT_EQ(Comm_close(s, cp.server), 1);
    EXPECT_EQ(Comm_hdl_is_valid(s, cp.server), 0);
    Comm_close(s, cp.listener);
    EXPECT_EQ(Comm_get_hdl_count(c), c_base);
    EXPECT_EQ(Comm_get_hdl_count(s), s_base);
}

// The slot timer resets a TLS connection whose read outlives its time; the owner's close then frees the
// TLS object and gives the handle back.
TEST(CommTls, TimedTlsReadIsResetAndItsHandleReleasedByTheOwnersClose) {
    std::unique_lock<std::mutex> g(g_cert_dir_mu);
    TempDir dir;
    Comm_SSL_set_cert_store((dir.path + "/").c_str());
    COMM_STATE* s = server_state();
    ASSERT_EQ(Comm_SSL_generate_keypair(s, "127.0.0.1", 5), 1);
    g.unlock();
    COMM_STATE* c = new_state();
    ASSERT_EQ(Comm_SSL_init(c, COMM_SSL_CLIENT), 1);
    ConnPair cp = make_pair(s, TRUE, c);
    int c_base = Comm_get_hdl_count(c);

    char buf[64];
    ULONG n = 0;
    EXPECT_EQ(Comm_timed_conn_read(c, cp.client, buf, sizeof buf, sizeof buf, &n), 0);
    EXPECT_EQ(Comm_hdl_is_valid(c, cp.client), 0);
    EXPECT_EQ(Comm_conn_read(s, cp.server, buf, sizeof buf, sizeof buf, &n), -1); // the server sees the end
    EXPECT_EQ(Comm_get_hdl_count(c), c_base);                                     // still held for its owner
    EXPECT_EQ(Comm_close(c, cp.client), 1);
    EXPECT_EQ(Comm_get_hdl_count(c), c_base - 1);
    EXPECT_EQ(Comm_close(s, cp.server), 1);
}

// openssl s_client as the outside peer: TLS 1.1 is refused, TLS 1.2 is served.
TEST(CommTls, OutsideClientNeedsTls12) {
    std::unique_lock<std::mutex> g(g_cert_dir_mu);
    TempDir dir;
    Comm_SSL_set_cert_store((dir.path + "/").c_str());
    COMM_STATE* s = server_state();
    ASSERT_EQ(Comm_SSL_generate_keypair(s, "127.0.0.1", 11), 1);
    g.unlock();
    ULONG port = 0;
    COMM_HDL l = listen_on_free_port(s, &port);
    std::string target = "127.0.0.1:" + std::to_string(port);
    // The client's own configuration must not forbid the old version, or the refusal would not be ours.
    setenv("OPENSSL_CONF", "/dev/null", 1);

    {
        std::atomic<COMM_HDL> acc{NULL_COMM_HDL};
        std::thread t([&] { acc = Comm_accept(s, l, TRUE); });
        Child cl({"openssl", "s_client", "-connect", target, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
        cl.close_input();
        std::string out;
        int status = cl.wait_output(&out, milliseconds(20000));
        t.join();
        EXPECT_EQ(acc.load(), NULL_COMM_HDL);
        EXPECT_NE(status, 0) << out;
        EXPECT_NE(out.find("alert protocol version"), std::string::npos) << out;
    }
    {
        std::atomic<COMM_HDL> acc{NULL_COMM_HDL};
        std::thread t([&] { acc = Comm_accept(s, l, TRUE); });
        Child cl({"openssl", "s_client", "-connect", target, "-tls1_2", "-quiet"});
        t.join();
        COMM_HDL h = acc.load();
        ASSERT_NE(h, NULL_COMM_HDL);
        ASSERT_EQ(write(cl.in_fd, "hello\n", 6), 6);
        char in[6];
        ULONG n = 0;
        EXPECT_EQ(Comm_conn_read(s, h, in, 6, 6, &n), 1);
        EXPECT_EQ(std::string(in, 6), "hello\n");
        EXPECT_EQ(Comm_conn_write(s, h, "world\n", 6), 1);
        EXPECT_EQ(Comm_close(s, h), 1);
        std::string out;
        cl.wait_output(&out, milliseconds(20000));
        EXPECT_NE(out.find("world"), std::string::npos) << out;
    }
    unsetenv("OPENSSL_CONF");
    Comm_close(s, l);
}

// A hand-shake that fails (the peer is no TLS server) leaves the TLS object with the handle; the caller's
// close frees it and gives the handle back.
TEST(CommTls, FailedHandshakeIsReleasedByTheCallersClose) {
    COMM_STATE* c = new_state();
    ASSERT_EQ(Comm_SSL_init(c, COMM_SSL_CLIENT), 1);
    ULONG port = 0;
    int ls = raw_listen(&port);
    std::thread peer([&] {
        int s = accept(ls, nullptr, nullptr);
        if (s >= 0) {
            char b[512];
            (void)!recv(s, b, sizeof b, 0); // the client hello
            (void)!::send(s, "not tls\r\n", 9, 0);
            close(s);
        }
    });
    int base = Comm_get_hdl_count(c);
    COMM_HDL h = Comm_create_endpoint(c, TRUE, FALSE, 0, FALSE);
    EXPECT_EQ(Comm_connect(c, h, kLoopback, port, TRUE), -1);
    peer.join();
    close(ls);
    COMM_HDLDSC* d = Comm_hdldsc_lookup(c, h);
    EXPECT_TRUE(d->uses_ssl);
    EXPECT_EQ(d->ssl_refcount, 1);
    EXPECT_EQ(Comm_close(c, h), 1);
    EXPECT_EQ(Comm_get_hdl_count(c), base);
    EXPECT_EQ(Comm_close(c, h), -1);
}
