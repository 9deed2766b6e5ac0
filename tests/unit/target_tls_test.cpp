// The TLS session between the exchange and its socket (forward/target_tls.h)
// against an OpenSSL server in the same process: in memory for the
// handshake's verdicts and the bytes both ways, over a socket pair for the
// blocking driver's calls. The certificates are made with the openssl
// command for the suite.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/text.h"
#include "forward/target_tls.h"
#include "net/socket_services.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace {

// Set for the length of the suite and owned here. TlsSettings, Server and PairServer read their
// certificate files through it, so they work only in tests of the TargetTlsTest fixture; a plain
// TEST finds it null.
TempDir* Folder = nullptr;

// The certificates are made once for all the tests, and what the TLS code keeps between sessions
// also carries over from one test to the next. A test must therefore not count on being the first
// to use a name.
class TargetTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Folder = MakeTestCertificates();
  }
  static void TearDownTestSuite() {
    // Drops the state kept across sessions while the folder its roots were read from still exists.
    ForgetTargetTls();
    delete Folder;
    Folder = nullptr;
  }
};

// Every field not set here is zero. ca is a file name within Folder; an empty one leaves
// TargetTlsCa empty, which the cases below use for the system's roots. With verify 0 the
// certificate is not checked.
ForwardSettings TlsSettings(const char* name, const char* ca = "ca.pem", uint8_t verify = 1) {
  ForwardSettings s{};
  s.TargetTls = 1;
  CopyText(s.TargetTlsName, SettingsTextSize, name);
  s.TargetTlsVerify = verify;
  if (ca[0] != '\0') CopyText(s.TargetTlsCa, SettingsTextSize, Folder->File(ca).c_str());
  return s;
}

// An OpenSSL server over memory BIOs with a leaf's certificate.
struct Server {
  // Each Server holds one reference to its context, given back by the destructor, whether it made
  // the context or was lent it.
  SSL_CTX* Context;
  SSL* Ssl;
  // In carries bytes to the server, Out those it wants to send; nothing moves between them and the
  // session until a test copies it.
  BIO* In;
  BIO* Out;

  // shared: a context of an earlier server to use again (its ticket keys).
  explicit Server(const char* leaf, int maxVersion = 0, SSL_CTX* shared = nullptr) {
    if (shared != nullptr) {
      // Pairs with the SSL_CTX_free in the destructor; without it a lent context would be freed
      // while its lender still uses it.
      SSL_CTX_up_ref(shared);
      Context = shared;
    } else {
      Context = SSL_CTX_new(TLS_server_method());
    }
    const std::string cert = Folder->File(std::string(leaf) + ".pem");
    const std::string key = Folder->File(std::string(leaf) + ".key");
    EXPECT_EQ(SSL_CTX_use_certificate_file(Context, cert.c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(Context, key.c_str(), SSL_FILETYPE_PEM), 1);
    // Only the upper limit is set, and 0 leaves the library's default. The two sides then settle
    // on the highest version both allow, so a limit of TLS 1.2 gives TLS 1.2.
    if (maxVersion != 0) SSL_CTX_set_max_proto_version(Context, maxVersion);
    Ssl = SSL_new(Context);
    In = BIO_new(BIO_s_mem());
    Out = BIO_new(BIO_s_mem());
    // An empty In now means "try again later" instead of the end of the stream, so the server
    // pauses between flights and does not fail.
    BIO_set_mem_eof_return(In, -1);
    // Passes both BIOs to Ssl, which is why the destructor frees only Ssl and the context.
    SSL_set_bio(Ssl, In, Out);
    SSL_set_accept_state(Ssl);
  }
  ~Server() {
    SSL_free(Ssl);
    SSL_CTX_free(Context);
  }
  // Empties Out in one read. An empty result means the server has nothing to send, which Handshake
  // takes as a sign of being stuck.
  std::string TakeOutput() {
    std::string bytes(BIO_ctrl_pending(Out), '\0');
    if (!bytes.empty()) BIO_read(Out, &bytes[0], static_cast<int>(bytes.size()));
    return bytes;
  }
};

// Carries bytes between the session and the server until the handshake
// ends, within a bound of rounds.
TlsStep Handshake(TargetTls* tls, Server* server) {
  for (int round = 0; round < 50; ++round) {
    const TlsStep step = TargetTlsHandshakeStep(tls);
    if (step == TlsStepDone || step == TlsStepFailed) return step;
    if (step == TlsStepSend) {
      // The output stays in the session until TargetTlsSent reports it as taken, so it is copied
      // first and reported after. The server then runs at once, so that its answer is ready when
      // the session next asks to receive.
      BIO_write(server->In, TargetTlsOutput(tls), static_cast<int>(TargetTlsOutputLength(tls)));
      TargetTlsSent(tls, TargetTlsOutputLength(tls));
      SSL_do_handshake(server->Ssl);
      // OpenSSL's error queue belongs to the thread, and both ends run on this one. An error left
      // by the server could be taken for the session's own at its next step.
      ERR_clear_error();
    } else {
      const std::string bytes = server->TakeOutput();
      if (bytes.empty()) return TlsStepReceive;  // the server has nothing to say: stuck
      // The bytes go straight into the session's input buffer, and TargetTlsReceived then tells it
      // how many there are; the copy must come first.
      memcpy(TargetTlsInput(tls), bytes.data(), bytes.size());
      EXPECT_TRUE(TargetTlsReceived(tls, bytes.size()));
    }
  }
  return TlsStepReceive;
}

// Closes its session at the end of the scope. Many tests pass a temporary TlsSettings, which is
// gone once the constructor returns, so an open session must not depend on the settings it was
// made from.
struct Session {
  TargetTls* Tls;
  explicit Session(const ForwardSettings& settings) {
    char failure[160];
    Tls = OpenTargetTls(&settings, settings.TargetTlsName, failure, sizeof failure);
    // ASSERT cannot be used in a constructor, so a failed open is noted here and leaves Tls null.
    EXPECT_NE(Tls, nullptr) << failure;
  }
  ~Session() { CloseTargetTls(Tls); }
};

}  // namespace

TEST_F(TargetTlsTest, TheHandshakeTakesOnlyACertificateForTheNameFromTheRoots) {
  struct Case {
    const char* what;
    const char* leaf;
    ForwardSettings settings;
    const char* failure;  // nullptr: the handshake succeeds
  };
  // Rows differ from one another in few things, so that each verdict has one cause. The leaf
  // "good" passes with ca.pem and is refused without it; "unknown" and "other" are refused when
  // checked and pass with verify 0.
  const Case cases[] = {
      {"good", "good", TlsSettings("target.test"), nullptr},
      {"good, by its address", "good", TlsSettings("127.0.0.1"), nullptr},
      {"another name", "other", TlsSettings("target.test"),
       "certificate refused: hostname mismatch"},
      {"an address the certificate lacks", "other", TlsSettings("127.0.0.1"),
       "certificate refused: IP address mismatch"},
      {"expired", "expired", TlsSettings("target.test"),
       "certificate refused: certificate has expired"},
      {"unknown issuer", "unknown", TlsSettings("target.test"),
       "certificate refused: unable to get local issuer certificate"},
      {"the system's roots do not hold the test CA", "good", TlsSettings("target.test", ""),
       "certificate refused: unable to get local issuer certificate"},
      {"unchecked: an unknown issuer", "unknown", TlsSettings("target.test", "", 0), nullptr},
      {"unchecked: another name", "other", TlsSettings("target.test", "", 0), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Server server(c.leaf);
    Session session(c.settings);
    ASSERT_NE(session.Tls, nullptr);
    const TlsStep step = Handshake(session.Tls, &server);
    if (c.failure == nullptr) {
      EXPECT_EQ(step, TlsStepDone) << TargetTlsFailure(session.Tls);
    } else {
      EXPECT_EQ(step, TlsStepFailed);
      EXPECT_STREQ(TargetTlsFailure(session.Tls), c.failure);
    }
  }
}

TEST_F(TargetTlsTest, ARootsFileThatCannotBeReadMakesNoSession) {
  // Neither name yields roots. The failure must show when the session is opened, before any
  // handshake, and the message must carry the file's full path.
  for (const char* file : {"missing.pem", "ca.cnf"}) {
    SCOPED_TRACE(file);
    const ForwardSettings settings = TlsSettings("target.test", file);
    char failure[160];
    EXPECT_EQ(OpenTargetTls(&settings, settings.TargetTlsName, failure, sizeof failure), nullptr);
    EXPECT_NE(strstr(failure, Folder->File(file).c_str()), nullptr) << failure;
  }
}

TEST_F(TargetTlsTest, TheLastHandshakeIsRecordedWithItsVersionAndCertificate) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    Server server("good", version);
    Session session(TlsSettings("target.test"));
    ASSERT_EQ(Handshake(session.Tls, &server), TlsStepDone);
    TlsHandshakeRecord last;
    // The record belongs to the process and not to the session; it is this handshake's because no
    // other has run since.
    LastTlsHandshake(&last);
    EXPECT_TRUE(last.Any);
    EXPECT_STREQ(last.Name, "target.test");
    EXPECT_STREQ(last.Facts.Protocol, version == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3");
    EXPECT_STREQ(last.Facts.Subject, "/CN=good");
    // Only the form is checked, since the date depends on when the certificates were made.
    EXPECT_NE(strstr(last.Facts.Expires, "GMT"), nullptr) << last.Facts.Expires;
    EXPECT_EQ(SSL_version(server.Ssl), version);
  }
}

TEST_F(TargetTlsTest, BytesGoBothWaysInOrderAndTheServersCloseEndsThem) {
  Server server("good");
  Session session(TlsSettings("target.test"));
  ASSERT_EQ(Handshake(session.Tls, &server), TlsStepDone);
  TargetTls* const tls = session.Tls;

  const std::string request = "GET / HTTP/1.1\r\nHost: target.test\r\n\r\n";
  // Sealing only puts the encrypted bytes in the session's output. They still have to be carried
  // over and reported as sent, after which the output must be empty.
  ASSERT_TRUE(TargetTlsSeal(tls, request.data(), request.size()));
  BIO_write(server.In, TargetTlsOutput(tls), static_cast<int>(TargetTlsOutputLength(tls)));
  TargetTlsSent(tls, TargetTlsOutputLength(tls));
  EXPECT_EQ(TargetTlsOutputLength(tls), 0u);
  std::string got(request.size(), '\0');
  ASSERT_EQ(SSL_read(server.Ssl, &got[0], static_cast<int>(got.size())),
            static_cast<int>(request.size()));
  EXPECT_EQ(got, request);

  // A reply of many records, taken in small pieces, then the server's close.
  std::string reply;
  // Counting numbers make a lost, doubled or swapped piece visible. A TLS record holds at most
  // 16384 bytes, so just over 100000 bytes take at least seven.
  for (int i = 0; reply.size() < 100000; ++i) reply += std::to_string(i) + ",";
  ASSERT_EQ(SSL_write(server.Ssl, reply.data(), static_cast<int>(reply.size())),
            static_cast<int>(reply.size()));
  // Puts the close notice behind the reply in the same output; the read loop below ends on it with
  // result 0.
  SSL_shutdown(server.Ssl);
  const std::string wire = server.TakeOutput();
  std::string read;
  int64_t result = 1;
  size_t fed = 0;
  for (int round = 0; round < 100000 && result != 0; ++round) {
    char piece[1000];
    // False means the session needs more bytes from the wire. True means result holds an answer: a
    // count of bytes, 0 at the server's close, or a negative code.
    if (!TargetTlsOpen(tls, piece, sizeof piece, &result)) {
      ASSERT_LT(fed, wire.size()) << "the session wants bytes there are not";
      // Feeds of 7000 bytes split a full record over three of them, while pieces of 1000 need 17
      // reads to empty one, so both kinds of partial progress occur.
      const size_t n = wire.size() - fed < 7000 ? wire.size() - fed : 7000;
      memcpy(TargetTlsInput(tls), wire.data() + fed, n);
      ASSERT_TRUE(TargetTlsReceived(tls, n));
      fed += n;
      // Keeps the loop from ending on whatever the call that wanted bytes left in result.
      result = 1;
      continue;
    }
    ASSERT_GE(result, 0);
    read.append(piece, static_cast<size_t>(result));
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(read, reply);
}

TEST_F(TargetTlsTest, ABrokenRecordFailsTheReadWithTheCode) {
  Server server("good");
  Session session(TlsSettings("target.test"));
  ASSERT_EQ(Handshake(session.Tls, &server), TlsStepDone);
  ASSERT_EQ(SSL_write(server.Ssl, "hello", 5), 5);
  std::string wire = server.TakeOutput();
  // Counted from the end, so it hits the record of "hello" whatever the server wrote before it.
  // One changed byte is enough for the record's authentication to fail.
  wire[wire.size() - 3] ^= 0x55;  // inside the record's tag
  memcpy(TargetTlsInput(session.Tls), wire.data(), wire.size());
  ASSERT_TRUE(TargetTlsReceived(session.Tls, wire.size()));
  char piece[64];
  int64_t result = 0;
  // A failure is an answer too: the call returns true, unlike when it wants more bytes, and result
  // is the code negated.
  ASSERT_TRUE(TargetTlsOpen(session.Tls, piece, sizeof piece, &result));
  EXPECT_EQ(result, -static_cast<int64_t>(PlatformTlsFailureCode));
  EXPECT_STRNE(TargetTlsFailure(session.Tls), "TLS failure");
}

TEST_F(TargetTlsTest, BytesNotYetHandedOutCountAsBuffered) {
  Server server("good");
  Session session(TlsSettings("target.test"));
  ASSERT_EQ(Handshake(session.Tls, &server), TlsStepDone);
  char piece[4];
  int64_t result = 0;
  // The idle session is the base case: nothing to read and nothing buffered, so the true answers
  // below come from the bytes fed.
  EXPECT_FALSE(TargetTlsOpen(session.Tls, piece, sizeof piece, &result));
  EXPECT_FALSE(TargetTlsBuffered(session.Tls));
  struct Case {
    const char* what;
    size_t fed;       // of the record's bytes; 0: all
    bool readFirst;   // a read of 4 bytes before asking
  };
  // The 8 bytes are a record's five-byte header and three more, too few to open. In the last row a
  // read of 4 out of 10 leaves 6 in the session. A caller that waited on the socket for those
  // would wait for bytes already taken from it.
  const Case cases[] = {
      {"a record in part, read into the session", 8, true},
      {"a whole record not yet read", 0, false},
      {"the rest of a record that was read in part", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Server fresh("good");
    Session other(TlsSettings("target.test"));
    ASSERT_EQ(Handshake(other.Tls, &fresh), TlsStepDone);
    ASSERT_EQ(SSL_write(fresh.Ssl, "0123456789", 10), 10);
    const std::string bytes = fresh.TakeOutput();
    const size_t fed = c.fed != 0 ? c.fed : bytes.size();
    memcpy(TargetTlsInput(other.Tls), bytes.data(), fed);
    ASSERT_TRUE(TargetTlsReceived(other.Tls, fed));
    if (c.readFirst) TargetTlsOpen(other.Tls, piece, sizeof piece, &result);
    EXPECT_TRUE(TargetTlsBuffered(other.Tls));
  }
}

TEST_F(TargetTlsTest, AFreshSessionResumesTheLastOneToTheSameName) {
  // TLS 1.2 delivers its ticket within the handshake. In TLS 1.3 tickets follow it, and Handshake
  // stops carrying bytes once the session is done.
  SSL_CTX* shared = nullptr;
  bool resumed[3] = {};
  for (bool& reused : resumed) {
    // One server context for all, so that it knows its own tickets.
    Server server("good", TLS1_2_VERSION, shared);
    if (shared == nullptr) {
      shared = server.Context;
      // A reference of the test's own keeps the context, and with it the ticket keys, alive after
      // the first Server ends; it is released after the loop.
      SSL_CTX_up_ref(shared);
    }
    Session session(TlsSettings("target.test"));
    ASSERT_EQ(Handshake(session.Tls, &server), TlsStepDone);
    reused = SSL_session_reused(server.Ssl) == 1;
  }
  SSL_CTX_free(shared);
  // Holds even if an earlier test left a session to this name, because a new context has ticket
  // keys of its own and cannot read a ticket from another.
  EXPECT_FALSE(resumed[0]);
  EXPECT_TRUE(resumed[1]);
  EXPECT_TRUE(resumed[2]);
}

namespace {

// The far end of a socket pair served by an OpenSSL server on a thread of
// its own: it reads a megabyte, answers 300,000 bytes and closes; silent,
// it reads and says nothing at all.
struct PairServer {
  // Fds[0] is the test's end, Fds[1] the thread's.
  int Fds[2];
  std::thread Thread;
  // Written by the thread without a lock, so a test may read it only after joining Thread.
  std::string Received;

  explicit PairServer(bool silent) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, Fds), 0);
    Thread = std::thread([this, silent] {
      if (silent) {
        char sink[4096];
        // Ends when the destructor shuts down the other end, which makes read return 0.
        while (read(Fds[1], sink, sizeof sink) > 0) {
        }
        return;
      }
      SSL_CTX* const context = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_file(context, Folder->File("good.pem").c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(context, Folder->File("good.key").c_str(), SSL_FILETYPE_PEM);
      SSL* const ssl = SSL_new(context);
      SSL_set_fd(ssl, Fds[1]);
      if (SSL_accept(ssl) == 1) {
        char buffer[65536];
        int n;
        while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
          Received.append(buffer, static_cast<size_t>(n));
          // The client sends exactly this much and does not close, so the count is the only sign
          // that the request is complete.
          if (Received.size() >= 1000000) break;
        }
        const std::string answer(300000, 'r');
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      SSL_CTX_free(context);
      // Ends the stream after the close notice but leaves the descriptor open; the destructor
      // closes it.
      shutdown(Fds[1], SHUT_WR);
    });
  }
  ~PairServer() {
    // The order matters: the shutdown wakes a thread still blocked in a read, the join waits for
    // it, and only then are the descriptors closed, so none is closed while in use. A test may
    // have joined the thread already, hence the check.
    shutdown(Fds[0], SHUT_RDWR);
    if (Thread.joinable()) Thread.join();
    close(Fds[0]);
    close(Fds[1]);
  }
};

}  // namespace

TEST_F(TargetTlsTest, TheBlockingCallsCarryAMegabyteEachWayOverANonBlockingSocket) {
  PairServer server(false);
  const PlatformSocket socket = server.Fds[0];
  const SocketServices* const net = &PlatformSocketServices;
  ASSERT_TRUE(net->SetNonBlocking(socket, true));
  Session session(TlsSettings("target.test"));
  ASSERT_EQ(TargetTlsHandshakeNow(session.Tls, net, socket, 5000), 0)
      << TargetTlsFailure(session.Tls);

  // Sends that would block are offered the same bytes again, as the driver
  // does, until every byte is taken.
  std::string body;
  // The alphabet's 26 letters do not divide 65536, so a piece lost or sent twice shifts the
  // pattern by 16 letters and shows in the comparison.
  for (int i = 0; body.size() < 1000000; ++i) body += static_cast<char>('a' + i % 26);
  size_t sent = 0;
  int wouldBlock = 0;
  for (int round = 0; round < 100000 && sent < body.size(); ++round) {
    // Fifteen full pieces make 983040 bytes; the last one is the remaining 16960.
    const int32_t piece = body.size() - sent < 65536 ? static_cast<int32_t>(body.size() - sent)
                                                     : 65536;
    int32_t code = 0;
    const int32_t n = TargetTlsSendNow(session.Tls, net, socket, body.data() + sent, piece, &code);
    if (n < 0) {
      ASSERT_EQ(code, PlatformWouldBlock);
      ++wouldBlock;
      // Since sent has not moved, the next round offers the same bytes at the same length. The
      // wait's result does not matter: the send is tried again either way.
      net->Wait(socket, PlatformSocketWritable, 1000);
      continue;
    }
    EXPECT_EQ(n, piece);
    sent += static_cast<size_t>(n);
  }
  EXPECT_EQ(sent, body.size());
  EXPECT_GT(wouldBlock, 0);  // the pair's buffer is far smaller than a megabyte

  std::string answer;
  for (int round = 0; round < 100000; ++round) {
    char piece[10000];
    int32_t code = 0;
    const int32_t n = TargetTlsReceiveNow(session.Tls, net, socket, piece, sizeof piece, &code);
    if (n == 0) break;
    if (n < 0) {
      ASSERT_EQ(code, PlatformWouldBlock);
      // Bytes the session has already taken no longer make the socket readable, so it waits only
      // when none are buffered.
      if (!TargetTlsBuffered(session.Tls)) net->Wait(socket, PlatformSocketReadable, 1000);
      continue;
    }
    answer.append(piece, static_cast<size_t>(n));
  }
  EXPECT_EQ(answer, std::string(300000, 'r'));
  // Must come before Received is read; the destructor then finds the thread no longer joinable.
  server.Thread.join();
  EXPECT_EQ(server.Received, body);
}

TEST_F(TargetTlsTest, AHandshakeNoOneAnswersEndsAtItsTime) {
  PairServer server(true);
  const SocketServices* const net = &PlatformSocketServices;
  ASSERT_TRUE(net->SetNonBlocking(server.Fds[0], true));
  Session session(TlsSettings("target.test"));
  const int64_t started = PlatformMonotonicMilliseconds();
  EXPECT_EQ(TargetTlsHandshakeNow(session.Tls, net, server.Fds[0], 300),
            -static_cast<int64_t>(PlatformTimedOut));
  // The limits lie well to either side of the 300 milliseconds asked for, so only giving up at
  // once or hanging on fails the test.
  const int64_t took = PlatformMonotonicMilliseconds() - started;
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 3000);
  EXPECT_STREQ(TargetTlsFailure(session.Tls), "the handshake ran out of time");
}

// Sessions made, shaken hands with and closed on many threads at once
// share the kept trusts and the record of the last handshake; some to
// another name, whose trust is kept beside.
TEST_F(TargetTlsTest, ManyThreadsMakeSessionsAtOnce) {
  const int threads = 6, rounds = 15;
  // Each thread writes only its own element and the test reads them after the joins, so no lock is
  // needed.
  int done[threads] = {};
  std::thread workers[threads];
  for (int t = 0; t < threads; ++t) {
    workers[t] = std::thread([t, &done] {
      // The "good" certificate is valid for both names, so every handshake should succeed.
      const ForwardSettings settings = TlsSettings(t % 2 == 0 ? "target.test" : "127.0.0.1");
      for (int round = 0; round < rounds; ++round) {
        Server server("good");
        char failure[160];
        TargetTls* const tls = OpenTargetTls(&settings, settings.TargetTlsName, failure, sizeof failure);
        // A round skipped here leaves the thread's count short of rounds, which the last check
        // reports.
        if (tls == nullptr) continue;
        if (Handshake(tls, &server) == TlsStepDone) ++done[t];
        TlsHandshakeRecord last;
        LastTlsHandshake(&last);
        // Far enough below zero that the rounds left, at most 14, cannot bring the count back to
        // 15.
        if (!last.Any) done[t] = -1000;
        CloseTargetTls(tls);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(done[t], rounds) << t;
}

// The TLS name of each target: TargetTlsName when given, else each target's
// own name as the list writes it (one target: TargetServer as written).
TEST(TargetTlsNameOf, IsEachTargetsOwnUnlessOneIsGiven) {
  TempDir dir;
  dir.Write("fwd.ini",
            "[Forward]\nTargetServer=localhost:1,127.0.0.2:2,[::1]:3\nTargetTls=1\n");
  ForwardSettings settings;
  LoadForwardSettings(dir.File("fwd.dll").c_str(), &settings);
  ASSERT_EQ(settings.TargetCount, 3);
  EXPECT_STREQ(TargetTlsNameOf(&settings, 0), "localhost");  // not its address
  EXPECT_STREQ(TargetTlsNameOf(&settings, 1), "127.0.0.2");
  // The brackets belong to the list's notation and are not part of the name.
  EXPECT_STREQ(TargetTlsNameOf(&settings, 2), "::1");
  // An index of -1 stands for no particular target and gives the first one's name here.
  EXPECT_STREQ(TargetTlsNameOf(&settings, -1), "localhost");

  dir.Write("fwd.ini", "[Forward]\nTargetServer=localhost:1,[::1]:3\nTargetTlsName=t.test\n");
  LoadForwardSettings(dir.File("fwd.dll").c_str(), &settings);
  for (const int32_t index : {-1, 0, 1}) EXPECT_STREQ(TargetTlsNameOf(&settings, index), "t.test");

  dir.Write("fwd.ini", "[Forward]\nTargetServer=localhost:1\n");
  // The same settings object is loaded again, so "t.test" from the load before must not linger
  // once the file no longer gives it.
  LoadForwardSettings(dir.File("fwd.dll").c_str(), &settings);
  EXPECT_STREQ(TargetTlsNameOf(&settings, 0), "localhost");
}
