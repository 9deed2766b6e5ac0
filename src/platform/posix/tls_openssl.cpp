// TLS client sessions over OpenSSL with memory BIOs: the session never
// touches a socket; its caller feeds it the peer's bytes and sends what it
// puts out.
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/platform.h"

const int32_t PlatformTlsFailureCode = EPROTO;

// Owns one reference to the context. SSL_new takes another for each session, so a session outlives
// the closing of the trust it was opened from.
struct PlatformTlsTrust {
  SSL_CTX* Context;
};

// PlatformTlsFeed fills In; the handshake and reads consume it. Whatever the session answers or
// encrypts collects in Out until PlatformTlsTakeOutput drains it. After SSL_set_bio both BIOs
// belong to Ssl.
struct PlatformTls {
  SSL* Ssl;
  BIO* In;   // the peer's bytes, read by the session
  BIO* Out;  // the session's bytes for the peer
  char Failure[160];
};

namespace {

void CopyCut(char* destination, size_t size, const char* text) {
  // Going through "%s" keeps a percent sign in text from being taken as a format; a text that is
  // too long is cut and still terminated.
  snprintf(destination, size, "%s", text != nullptr ? text : "");
}

// The reason of the oldest error on the thread's queue, and the queue
// emptied, so that it never speaks for a later session.
void TakeErrorReason(char* text, size_t size, const char* fallback) {
  // ERR_get_error gives 0 on an empty queue, and a code may have no reason string; both cases end
  // in the fallback.
  const unsigned long code = ERR_get_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  CopyCut(text, size, reason != nullptr ? reason : fallback);
  ERR_clear_error();
}

// Whether name is an IPv4 or IPv6 address literal.
bool IsAddressLiteral(const char* name) {
  ASN1_OCTET_STRING* const address = a2i_IPADDRESS(name);
  if (address == nullptr) return false;
  ASN1_OCTET_STRING_free(address);
  return true;
}

// Why the handshake failed: the certificate check's own words when it
// refused the peer, else the first error OpenSSL queued.
void NoteFailure(PlatformTls* tls, int result) {
  // The verdict stays X509_V_OK while no certificate has been refused, so an earlier failure falls
  // through to the error queue.
  const long verdict = SSL_get_verify_result(tls->Ssl);
  if (verdict != X509_V_OK) {
    snprintf(tls->Failure, sizeof tls->Failure, "certificate refused: %s",
             X509_verify_cert_error_string(verdict));
    ERR_clear_error();
    return;
  }
  // SSL_get_error also inspects the thread's queue, so it must run before TakeErrorReason empties
  // it.
  const int error = SSL_get_error(tls->Ssl, result);
  if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    CopyCut(tls->Failure, sizeof tls->Failure, "the peer ended the connection");
    return;
  }
  TakeErrorReason(tls->Failure, sizeof tls->Failure, "TLS failure");
}

}  // namespace

PlatformTlsTrust* PlatformTlsTrustOpen(const char* caFile, bool verify, char* error,
                                       size_t size) {
  CopyCut(error, size, "");
  SSL_CTX* const context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    TakeErrorReason(error, size, "no TLS context");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  // ALPN's wire form: a length byte before each name and no terminating zero, here 8 and then the
  // 8 characters of "http/1.1", 9 bytes in all.
  static const unsigned char Alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(context, Alpn, sizeof Alpn);
  // The context stores no sessions itself; a caller carries one over with PlatformTlsSessionOf and
  // PlatformTlsOffer.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_set_verify(context, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  bool loaded = true;
  if (verify) {
    if (caFile != nullptr && caFile[0] != '\0') {
      // A given file replaces the system's roots; the two are not combined.
      loaded = SSL_CTX_load_verify_locations(context, caFile, nullptr) == 1;
      if (!loaded) {
        char reason[96];
        TakeErrorReason(reason, sizeof reason, "unreadable");
        snprintf(error, size, "cannot load the roots of %s: %s", caFile, reason);
      }
    } else {
      // OpenSSL counts a missing default location as success, so absent system roots show up only
      // later, as a refused certificate.
      loaded = SSL_CTX_set_default_verify_paths(context) == 1;
      if (!loaded) TakeErrorReason(error, size, "cannot load the system's roots");
    }
  }
  if (!loaded) {
    SSL_CTX_free(context);
    return nullptr;
  }
  PlatformTlsTrust* const trust = new (std::nothrow) PlatformTlsTrust{context};
  if (trust == nullptr) {
    SSL_CTX_free(context);
    CopyCut(error, size, "no memory");
  }
  return trust;
}

void PlatformTlsTrustClose(PlatformTlsTrust* trust) {
  if (trust == nullptr) return;
  SSL_CTX_free(trust->Context);
  delete trust;
}

// The name is what the peer's certificate is matched against and, unless it is an address, also
// what SNI sends. A null return means that an allocation failed.
PlatformTls* PlatformTlsOpen(PlatformTlsTrust* trust, const char* name) {
  PlatformTls* const tls = new (std::nothrow) PlatformTls();
  if (tls == nullptr) return nullptr;
  tls->Ssl = SSL_new(trust->Context);
  tls->In = BIO_new(BIO_s_mem());
  tls->Out = BIO_new(BIO_s_mem());
  if (tls->Ssl == nullptr || tls->In == nullptr || tls->Out == nullptr) {
    // Until SSL_set_bio the three objects are owned separately, so each is freed here; the free
    // functions accept null.
    SSL_free(tls->Ssl);
    BIO_free(tls->In);
    BIO_free(tls->Out);
    delete tls;
    ERR_clear_error();
    return nullptr;
  }
  // An empty memory BIO says "try again", not "end of file".
  BIO_set_mem_eof_return(tls->In, -1);
  SSL_set_bio(tls->Ssl, tls->In, tls->Out);
  SSL_set_connect_state(tls->Ssl);
  X509_VERIFY_PARAM* const param = SSL_get0_param(tls->Ssl);
  if (IsAddressLiteral(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name);  // no SNI for an address
  } else {
    SSL_set_tlsext_host_name(tls->Ssl, name);
    // A wildcard must fill its whole label: "*.example.com" still matches, "w*.example.com" does
    // not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Length 0 tells OpenSSL to measure the zero-terminated name itself.
    X509_VERIFY_PARAM_set1_host(param, name, 0);
  }
  return tls;
}

void PlatformTlsClose(PlatformTls* tls) {
  if (tls == nullptr) return;
  // A session freed without a shutdown counts as broken and loses its
  // resumption; a quiet one sends nothing, and the socket closes anyway.
  if (SSL_is_init_finished(tls->Ssl)) {
    SSL_set_quiet_shutdown(tls->Ssl, 1);
    SSL_shutdown(tls->Ssl);
  }
  SSL_free(tls->Ssl);  // frees both BIOs
  delete tls;
}

// Called again after each feed until it stops returning PlatformTlsWantRead. The first call finds
// In empty, leaves the client's hello in Out and wants a read. Output can be waiting after any
// result, even PlatformTlsReady, and the peer needs it to go on.
PlatformTlsState PlatformTlsHandshake(PlatformTls* tls) {
  // A stale error on the thread's queue would make SSL_get_error report a failure where the
  // session merely wants more bytes.
  ERR_clear_error();
  const int result = SSL_do_handshake(tls->Ssl);
  if (result == 1) return PlatformTlsReady;
  if (SSL_get_error(tls->Ssl, result) == SSL_ERROR_WANT_READ) return PlatformTlsWantRead;
  NoteFailure(tls, result);
  return PlatformTlsFailed;
}

bool PlatformTlsFeed(PlatformTls* tls, const void* bytes, size_t length) {
  while (length > 0) {
    // BIO_write counts in int, so large input goes in pieces of at most 1 GiB: 2.5 GiB takes three
    // rounds of 1, 1 and 0.5.
    const int piece = length > (1u << 30) ? (1 << 30) : static_cast<int>(length);
    const int written = BIO_write(tls->In, bytes, piece);
    if (written <= 0) return false;
    bytes = static_cast<const char*>(bytes) + written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// Hands out at most size bytes per call and removes them from Out; 0 means that nothing is waiting
// or the buffer has no room.
size_t PlatformTlsTakeOutput(PlatformTls* tls, void* buffer, size_t size) {
  const int piece = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
  if (piece == 0 || BIO_ctrl_pending(tls->Out) == 0) return 0;
  const int read = BIO_read(tls->Out, buffer, piece);
  return read > 0 ? static_cast<size_t>(read) : 0;
}

size_t PlatformTlsOutputLength(PlatformTls* tls) { return BIO_ctrl_pending(tls->Out); }

// Encrypts everything into Out, which grows as needed; nothing reaches the peer until the output
// is taken. Any result but success counts as failure, a wish to read included, so the handshake
// must be finished first.
bool PlatformTlsWrite(PlatformTls* tls, const void* bytes, size_t length) {
  ERR_clear_error();
  while (length > 0) {
    size_t written = 0;
    const int result = SSL_write_ex(tls->Ssl, bytes, length, &written);
    if (result != 1) {
      NoteFailure(tls, result);
      return false;
    }
    bytes = static_cast<const char*>(bytes) + written;
    length -= written;
  }
  return true;
}

// A return of 0 is explained by state: more input needed, the peer's orderly close, or a failure
// whose words NoteFailure has stored.
size_t PlatformTlsRead(PlatformTls* tls, void* buffer, size_t size, PlatformTlsState* state) {
  ERR_clear_error();
  size_t read = 0;
  const int result = SSL_read_ex(tls->Ssl, buffer, size, &read);
  if (result == 1) {
    *state = PlatformTlsReady;
    return read;
  }
  switch (SSL_get_error(tls->Ssl, result)) {
    case SSL_ERROR_WANT_READ:
      *state = PlatformTlsWantRead;
      break;
    case SSL_ERROR_ZERO_RETURN:
      *state = PlatformTlsEnded;
      break;
    default:
      NoteFailure(tls, result);
      *state = PlatformTlsFailed;
      break;
  }
  return 0;
}

// While this holds, waiting on the socket could stall, since the bytes to work on have already
// left it.
bool PlatformTlsBuffered(PlatformTls* tls) {
  // SSL_has_pending also counts a record read in part and not yet decrypted.
  return SSL_pending(tls->Ssl) > 0 || SSL_has_pending(tls->Ssl) == 1 ||
         BIO_ctrl_pending(tls->In) > 0;
}

// The text lies inside the session and is valid only until PlatformTlsClose.
const char* PlatformTlsFailure(PlatformTls* tls) {
  return tls->Failure[0] != '\0' ? tls->Failure : "TLS failure";
}

void PlatformTlsFactsOf(PlatformTls* tls, PlatformTlsFacts* facts) {
  memset(facts, 0, sizeof *facts);
  CopyCut(facts->Protocol, sizeof facts->Protocol, SSL_get_version(tls->Ssl));
  CopyCut(facts->Cipher, sizeof facts->Cipher, SSL_get_cipher_name(tls->Ssl));
  const unsigned char* alpn = nullptr;
  unsigned int alpnLength = 0;
  SSL_get0_alpn_selected(tls->Ssl, &alpn, &alpnLength);
  // The selected protocol comes without a terminator. The strict comparison keeps a byte for it,
  // and a name that does not fit is left empty rather than cut.
  if (alpn != nullptr && alpnLength < sizeof facts->Alpn) {
    memcpy(facts->Alpn, alpn, alpnLength);
    facts->Alpn[alpnLength] = '\0';
  }
  facts->Resumed = SSL_session_reused(tls->Ssl) == 1;
  X509* const peer = SSL_get1_peer_certificate(tls->Ssl);
  // Without a peer certificate, Subject and Expires stay empty from the memset.
  if (peer == nullptr) return;
  X509_NAME_oneline(X509_get_subject_name(peer), facts->Subject, sizeof facts->Subject);
  BIO* const text = BIO_new(BIO_s_mem());
  if (text != nullptr) {
    if (ASN1_TIME_print(text, X509_get0_notAfter(peer)) == 1) {
      // The printed date has no terminator in the BIO; reading one byte less than the field holds
      // leaves room for it.
      const int length = BIO_read(text, facts->Expires, sizeof facts->Expires - 1);
      facts->Expires[length > 0 ? length : 0] = '\0';
    }
    BIO_free(text);
  }
  X509_free(peer);
  ERR_clear_error();
}

PlatformTlsSession* PlatformTlsSessionOf(PlatformTls* tls) {
  SSL_SESSION* const session = SSL_get1_session(tls->Ssl);
  if (session != nullptr && SSL_SESSION_is_resumable(session) != 1) {
    SSL_SESSION_free(session);
    return nullptr;
  }
  return reinterpret_cast<PlatformTlsSession*>(session);
}

// Has to come before the handshake starts. OpenSSL takes its own reference, so the caller still
// frees the one it holds.
void PlatformTlsOffer(PlatformTls* tls, PlatformTlsSession* session) {
  if (session != nullptr) SSL_set_session(tls->Ssl, reinterpret_cast<SSL_SESSION*>(session));
}

void PlatformTlsSessionFree(PlatformTlsSession* session) {
  SSL_SESSION_free(reinterpret_cast<SSL_SESSION*>(session));
}
