// The exchange over TLS through both drivers, against an OpenSSL server on
// loopback: replies held and relayed, the target's two ways of ending a
// reply, a request body, a refused certificate and a broken record.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "common/text.h"
#include "forward/target_tls.h"
#include "support/exchange_run.h"
#include "support/fake_request.h"
#include "support/test_certificates.h"

namespace {

TempDir* Certificates = nullptr;

// How the server ends its reply.
enum Ending { EndClose, EndCloseNotify, EndBrokenRecord };

// One connection served over TLS with a leaf's certificate: the request
// read up to its blank line and its Content-Length, the reply sent, then
// the ending.
class TlsServer {
 public:
  TlsServer(const char* leaf, std::string reply, Ending ending)
      : reply_(std::move(reply)), ending_(ending) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    context_ = SSL_CTX_new(TLS_server_method());
    const std::string name = leaf;
    SSL_CTX_use_certificate_file(context_, Certificates->File(name + ".pem").c_str(),
                                 SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context_, Certificates->File(name + ".key").c_str(),
                                SSL_FILETYPE_PEM);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TlsServer() {
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
    SSL_CTX_free(context_);
  }
  uint16_t Port() const { return port_; }
  // What the connection brought, once it has been served.
  std::string Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void Serve() {
    timeval wait{5, 0};
    setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const int conn = accept(listener_, nullptr, nullptr);
    if (conn < 0) return;
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    SSL* const ssl = SSL_new(context_);
    SSL_set_fd(ssl, conn);
    if (SSL_accept(ssl) == 1) {
      char buffer[65536];
      size_t want = 0;
      int n;
      while ((want == 0 || received_.size() < want) &&
             (n = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
        received_.append(buffer, static_cast<size_t>(n));
        const size_t end = received_.find("\r\n\r\n");
        if (end != std::string::npos && want == 0) {
          const size_t at = received_.find("Content-Length: ");
          want = end + 4 + (at != std::string::npos && at < end
                                ? static_cast<size_t>(atol(received_.c_str() + at + 16))
                                : 0);
        }
      }
      SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
      if (ending_ == EndCloseNotify) SSL_shutdown(ssl);
      if (ending_ == EndBrokenRecord) {
        const char broken[] = "\x17\x03\x03\x00\x20" "0123456789abcdef0123456789abcdef";
        send(conn, broken, sizeof broken - 1, 0);
      }
    }
    SSL_free(ssl);
    close(conn);
  }

  int listener_;
  uint16_t port_;
  SSL_CTX* context_;
  std::string reply_;
  Ending ending_;
  std::string received_;
  std::thread thread_;
};

class ExchangeTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Certificates = MakeTestCertificates(); }
  static void TearDownTestSuite() {
    ForgetTargetTls();
    delete Certificates;
    Certificates = nullptr;
  }
};

ForwardSettings Settings(uint16_t port, uint32_t bufferLimit = DefaultBufferLimit) {
  ForwardSettings s = TestSettings(port, 5);
  s.TargetTls = 1;
  CopyText(s.TargetTlsName, SettingsTextSize, "target.test");
  CopyText(s.TargetTlsCa, SettingsTextSize, Certificates->File("ca.pem").c_str());
  s.BufferLimit = bufferLimit;
  return s;
}

std::string Reply(const std::string& body, bool withLength = true) {
  return "HTTP/1.1 200 OK\r\n" +
         (withLength ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "") +
         "\r\n" + body;
}

}  // namespace

TEST_F(ExchangeTlsTest, RepliesComeBackHeldOrRelayedThroughBothDrivers) {
  std::string large;
  for (int i = 0; large.size() < 3000000; ++i) large += std::to_string(i) + "\n";
  struct Case {
    const char* what;
    std::string reply;
    Ending ending;
    uint32_t bufferLimit;
    ExchangeOutcome outcome;
  };
  const Case cases[] = {
      {"held, with its length", Reply("hello"), EndClose, DefaultBufferLimit, ExchangeHeld},
      {"held, to the close", Reply("to the close", false), EndClose, DefaultBufferLimit,
       ExchangeHeld},
      {"held, to the close_notify", Reply("to the notify", false), EndCloseNotify,
       DefaultBufferLimit, ExchangeHeld},
      {"relayed as it arrives", Reply(large), EndClose, 65536, ExchangeRelayed},
  };
  ForEachDriver([&](const char* driver) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(driver) + ": " + c.what);
      TlsServer server("good", c.reply, c.ending);
      ForwardSettings settings = Settings(server.Port(), c.bufferLimit);
      const ExchangeRun run = RunExchange(&settings, "GET / HTTP/1.0\r\n\r\n");
      EXPECT_EQ(run.Outcome, c.outcome) << run.Log;
      EXPECT_EQ(c.outcome == ExchangeHeld ? run.Reply : run.Written, c.reply);
      EXPECT_EQ(run.Status, 200);
      EXPECT_EQ(server.Received(), "GET / HTTP/1.0\r\n\r\n");
    }
  });
}

TEST_F(ExchangeTlsTest, ARequestBodyArrivesWhole) {
  std::string body(200000, 'b');
  for (size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
  const std::string request =
      "POST /up HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ForEachDriver([&](const char* driver) {
    SCOPED_TRACE(driver);
    TlsServer server("good", Reply("taken"), EndClose);
    ForwardSettings settings = Settings(server.Port());
    const ExchangeRun run = RunExchange(&settings, request);
    EXPECT_EQ(run.Reply, Reply("taken")) << run.Log;
    EXPECT_EQ(server.Received(), request);
  });
}

TEST_F(ExchangeTlsTest, FailuresOfTheSessionFailTheExchangeWithTheirCause) {
  struct Case {
    const char* what;
    const char* leaf;
    Ending ending;
    const char* log;
  };
  const Case cases[] = {
      {"another name", "other", EndClose,
       "\tTLS error: certificate refused: hostname mismatch\nConnection error: 71\n"},
      {"a broken record after the head", "good", EndBrokenRecord, "\tTLS error: "},
  };
  ForEachDriver([&](const char* driver) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(driver) + ": " + c.what);
      // A reply to the close, so that only the broken record can end it.
      TlsServer server(c.leaf, Reply("cut", false), c.ending);
      ForwardSettings settings = Settings(server.Port());
      const ExchangeRun run = RunExchange(&settings, "GET / HTTP/1.0\r\n\r\n");
      EXPECT_EQ(run.Outcome, ExchangeFailed);
      EXPECT_NE(run.Log.find(c.log), std::string::npos) << run.Log;
    }
  });
}
