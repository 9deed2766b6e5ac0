// TLS client sessions over Schannel (SSPI) with memory buffers, as the
// OpenSSL engine does on POSIX: the session never touches a socket; its
// caller feeds it the peer's bytes (PlatformTlsFeed) and sends what it puts
// out (PlatformTlsTakeOutput). The certificate is checked here, with
// CryptoAPI (manual validation): the chain is built with the system's roots
// or, for TargetTlsCa, with a chain engine whose only roots are those of
// the file, and the name is checked with the SSL chain policy (an address
// against the certificate's IP address entries). The failure texts are the
// OpenSSL engine's where the cause is the same ("certificate refused:
// hostname mismatch", "wrong version number", "tlsv1 alert protocol
// version"), so that the logs read alike on both systems.
//
// Credentials: SCH_CREDENTIALS (TLS 1.2 and 1.3, Windows 10 1809 and later),
// else SCHANNEL_CRED with TLS 1.2 and 1.3, else TLS 1.2 alone. ALPN
// "http/1.1" goes in a SECBUFFER_APPLICATION_PROTOCOLS buffer; a system that
// refuses it gets the handshake again without. Session resumption is
// Schannel's own: its cache keys a session on the credentials handle (one
// per trust, kept for the process) and the target name, so
// PlatformTlsSessionOf has no ticket to give and returns none.
//
// docs/schannel.md tells what Wine's Schannel (GnuTLS) does differently.
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/platform.h"

const int32_t PlatformTlsFailureCode = WSAECONNABORTED;

namespace {

// Wine's Schannel (up to 8 at least) keeps its handles in a table that it
// grows and reads without a lock: under Wine every SSPI call is made under
// one lock of the engine's, which Windows does not need.
SRWLOCK SspiLock = SRWLOCK_INIT;
std::atomic<int> UnderWineState{-1};

bool UnderWine() {
  int state = UnderWineState.load(std::memory_order_acquire);
  if (state < 0) {
    HMODULE const ntdll = GetModuleHandleA("ntdll.dll");
    state = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr ? 1 : 0;
    UnderWineState.store(state, std::memory_order_release);
  }
  return state == 1;
}

class SspiGuard {
 public:
  SspiGuard() : Locked(UnderWine()) {
    if (Locked) AcquireSRWLockExclusive(&SspiLock);
  }
  ~SspiGuard() {
    if (Locked) ReleaseSRWLockExclusive(&SspiLock);
  }
  SspiGuard(const SspiGuard&) = delete;
  SspiGuard& operator=(const SspiGuard&) = delete;

 private:
  bool Locked;
};

// A growable run of bytes: Data[Start, Start + Length).
struct Bytes {
  char* Data;
  size_t Capacity;
  size_t Start;
  size_t Length;

  char* Begin() { return Data + Start; }
  // Room for more bytes after the last; false when no memory.
  bool Reserve(size_t more) {
    if (Start > 0 && (Length == 0 || Start + Length + more > Capacity)) {
      if (Length > 0) memmove(Data, Data + Start, Length);
      Start = 0;
    }
    if (Length + more <= Capacity) return true;
    const size_t capacity = Length + more + 4096;
    char* const grown = static_cast<char*>(realloc(Data, capacity));
    if (grown == nullptr) return false;
    Data = grown;
    Capacity = capacity;
    return true;
  }
  bool Append(const void* bytes, size_t length) {
    if (length == 0) return true;
    if (!Reserve(length)) return false;
    memcpy(Data + Start + Length, bytes, length);
    Length += length;
    return true;
  }
  void Consume(size_t count) {
    if (count >= Length) {
      Start = Length = 0;
    } else {
      Start += count;
      Length -= count;
    }
  }
  void Free() {
    free(Data);
    *this = Bytes{};
  }
};

}  // namespace

struct PlatformTlsTrust {
  std::atomic<long> References;  // the trust's own, and one per session
  CredHandle Credentials;
  bool Verify;
  HCERTSTORE Roots;         // TargetTlsCa's roots; nullptr: the system's
  HCERTCHAINENGINE Engine;  // chains that end at Roots alone; nullptr: the default engine
  bool ExclusiveRoots;      // Engine trusts Roots alone (else Roots are checked by hand)
};

struct PlatformTls {
  PlatformTlsTrust* Trust;
  CtxtHandle Context;
  bool HaveContext;
  enum Phase : uint8_t { Start, Handshaking, Open, Ended, Failed } State;
  bool Alpn;        // ALPN is offered (until a system refuses it)
  bool NeedMore;    // the input holds no record Schannel can take until more is fed
  bool Address;     // Name is an IPv4 or IPv6 address: checked, not sent
  char Name[256];
  SecPkgContext_StreamSizes Sizes;
  PCCERT_CONTEXT Peer;
  Bytes In;     // the peer's encrypted bytes not yet taken by Schannel
  Bytes Out;    // encrypted bytes for the peer
  Bytes Plain;  // decrypted bytes not yet handed out
  char Failure[192];
};

namespace {

void CopyCut(char* destination, size_t size, const char* text) {
  snprintf(destination, size, "%s", text != nullptr ? text : "");
}

void ReleaseTrust(PlatformTlsTrust* trust) {
  if (trust == nullptr || trust->References.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  {
    SspiGuard guard;
    FreeCredentialsHandle(&trust->Credentials);
  }
  if (trust->Engine != nullptr) CertFreeCertificateChainEngine(trust->Engine);
  if (trust->Roots != nullptr) CertCloseStore(trust->Roots, 0);
  delete trust;
}

// Whether name is an IPv4 or IPv6 address literal; its bytes in address
// (4 or 16 of them, their count in *length).
bool ParseAddress(const char* name, unsigned char* address, size_t* length) {
  sockaddr_storage storage{};
  INT size = sizeof storage;
  char copy[256];
  CopyCut(copy, sizeof copy, name);
  storage.ss_family = AF_INET;
  if (WSAStringToAddressA(copy, AF_INET, nullptr, reinterpret_cast<sockaddr*>(&storage), &size) ==
      0) {
    memcpy(address, &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr, 4);
    *length = 4;
    // WSAStringToAddress takes "1.2" as 1.0.0.2: only four numbers count.
    int dots = 0;
    for (const char* c = name; *c != '\0'; ++c) {
      if (*c == '.') ++dots;
      else if (*c < '0' || *c > '9') return false;
    }
    return dots == 3;
  }
  size = sizeof storage;
  storage = sockaddr_storage{};
  storage.ss_family = AF_INET6;
  if (strchr(name, ':') != nullptr &&
      WSAStringToAddressA(copy, AF_INET6, nullptr, reinterpret_cast<sockaddr*>(&storage), &size) ==
          0) {
    memcpy(address, &reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr, 16);
    *length = 16;
    return true;
  }
  return false;
}

// OpenSSL's words for a TLS alert, so that both engines name it alike.
const char* AlertText(unsigned char alert) {
  switch (alert) {
    case 0: return "sslv3 alert close notify";
    case 10: return "sslv3 alert unexpected message";
    case 20: return "sslv3 alert bad record mac";
    case 22: return "tlsv1 alert record overflow";
    case 30: return "sslv3 alert decompression failure";
    case 40: return "sslv3 alert handshake failure";
    case 42: return "sslv3 alert bad certificate";
    case 43: return "sslv3 alert unsupported certificate";
    case 44: return "sslv3 alert certificate revoked";
    case 45: return "sslv3 alert certificate expired";
    case 46: return "sslv3 alert certificate unknown";
    case 47: return "sslv3 alert illegal parameter";
    case 48: return "tlsv1 alert unknown ca";
    case 49: return "tlsv1 alert access denied";
    case 50: return "tlsv1 alert decode error";
    case 51: return "tlsv1 alert decrypt error";
    case 70: return "tlsv1 alert protocol version";
    case 71: return "tlsv1 alert insufficient security";
    case 80: return "tlsv1 alert internal error";
    case 86: return "tlsv1 alert inappropriate fallback";
    case 90: return "tlsv1 alert user cancelled";
    case 100: return "tlsv1 alert no renegotiation";
    case 109: return "tlsv1 alert missing extension";
    case 110: return "tlsv1 alert unsupported extension";
    case 112: return "tlsv1 unrecognized name";
    case 116: return "tlsv1 alert certificate required";
    case 120: return "tlsv1 alert no application protocol";
    default: return nullptr;
  }
}

// A short text for the SSPI codes a session meets.
const char* StatusText(SECURITY_STATUS status) {
  switch (static_cast<uint32_t>(status)) {
    case 0x80090331: return "no protocol version or cipher in common";  // SEC_E_ALGORITHM_MISMATCH
    case 0x80090326: return "illegal message";                          // SEC_E_ILLEGAL_MESSAGE
    case 0x80090308: return "invalid token";                            // SEC_E_INVALID_TOKEN
    case 0x80090304: return "internal error";                           // SEC_E_INTERNAL_ERROR
    case 0x8009030F: return "bad record mac";                           // SEC_E_MESSAGE_ALTERED
    case 0x80090330: return "decryption failed";                        // SEC_E_DECRYPT_FAILURE
    case 0x80090302: return "unsupported function";                     // SEC_E_UNSUPPORTED_FUNCTION
    case 0x80090322: return "wrong principal";                          // SEC_E_WRONG_PRINCIPAL
    case 0x80090327: return "certificate unknown";                      // SEC_E_CERT_UNKNOWN
    case 0x80090328: return "certificate has expired";                  // SEC_E_CERT_EXPIRED
    case 0x80090325: return "untrusted root";                           // SEC_E_UNTRUSTED_ROOT
    case 0x8009030E: return "no credentials";                           // SEC_E_NO_CREDENTIALS
    case 0x80090300: return "no memory";                                // SEC_E_INSUFFICIENT_MEMORY
    case 0x80090301: return "invalid handle";                           // SEC_E_INVALID_HANDLE
    case 0x80090317: return "the session has ended";                    // SEC_E_CONTEXT_EXPIRED
    case 0x80090311: return "no authenticating authority";              // SEC_E_NO_AUTHENTICATING_AUTHORITY
    case 0x80090349: return "the target demands a client certificate";  // SEC_E_CERT_WRONG_USAGE
    case 0x80090367: return "no application protocol in common";        // SEC_E_APPLICATION_PROTOCOL_MISMATCH
    default: return "TLS failure";
  }
}

// The first alert among the complete records of bytes: before the
// handshake's keys they travel in plain, and Schannel does not say which
// came (Wine's reports any as SEC_E_INTERNAL_ERROR).
const char* AlertIn(const unsigned char* bytes, size_t length) {
  size_t at = 0;
  while (at + 5 <= length) {
    const size_t record = (static_cast<size_t>(bytes[at + 3]) << 8) | bytes[at + 4];
    if (at + 5 + record > length) break;
    if (bytes[at] == 21 && record == 2) return AlertText(bytes[at + 6]);
    at += 5 + record;
  }
  return nullptr;
}

// Whether the complete records of bytes hold a ServerHello of a version
// before TLS 1.2 (a target that offers no newer one), which Schannel
// refuses without saying why; OpenSSL says "unsupported protocol".
bool OlderServerHello(const unsigned char* bytes, size_t length) {
  size_t at = 0;
  while (at + 5 <= length) {
    const size_t record = (static_cast<size_t>(bytes[at + 3]) << 8) | bytes[at + 4];
    if (at + 5 + record > length) break;
    if (bytes[at] == 22 && record >= 6 && bytes[at + 5] == 2) {
      return bytes[at + 9] < 3 || (bytes[at + 9] == 3 && bytes[at + 10] < 3);
    }
    at += 5 + record;
  }
  return false;
}

void FailWith(PlatformTls* tls, const char* what, SECURITY_STATUS status) {
  const unsigned char* const in = reinterpret_cast<const unsigned char*>(tls->In.Begin());
  const char* alert = AlertIn(in, tls->In.Length);
  if (alert == nullptr && OlderServerHello(in, tls->In.Length)) alert = "unsupported protocol";
  snprintf(tls->Failure, sizeof tls->Failure, "%s: %s (SECURITY_STATUS 0x%08lX)", what,
           alert != nullptr ? alert : StatusText(status), static_cast<unsigned long>(status));
  tls->State = PlatformTls::Failed;
}

void FailText(PlatformTls* tls, const char* text) {
  CopyCut(tls->Failure, sizeof tls->Failure, text);
  tls->State = PlatformTls::Failed;
}

// Whether the input starts with what can be a TLS record: a content type
// of 20 to 23 and a major version of 3. A target that speaks plain HTTP
// ("HTTP/1.1 400 ...") fails here, in OpenSSL's words, rather than waiting
// for the 20,527 bytes that "P/" would announce as a record's length.
bool LooksLikeTls(PlatformTls* tls) {
  const unsigned char* const bytes = reinterpret_cast<const unsigned char*>(tls->In.Begin());
  if (tls->In.Length >= 1 && (bytes[0] < 20 || bytes[0] > 23)) {
    FailText(tls, "wrong version number");
    return false;
  }
  if (tls->In.Length >= 2 && bytes[1] != 3) {
    FailText(tls, "wrong version number");
    return false;
  }
  if (tls->In.Length >= 5 && ((static_cast<size_t>(bytes[3]) << 8) | bytes[4]) > 16384 + 2048) {
    FailText(tls, "packet length too long");
    return false;
  }
  return true;
}

// Whether the input holds at least one whole record (Schannel is never
// handed less: Wine's reads a record's header without looking at the
// length it was given).
bool WholeRecord(PlatformTls* tls) {
  if (tls->In.Length < 5) return false;
  const unsigned char* const bytes = reinterpret_cast<const unsigned char*>(tls->In.Begin());
  return tls->In.Length >= 5 + ((static_cast<size_t>(bytes[3]) << 8) | bytes[4]);
}

// ALPN "http/1.1" as SEC_APPLICATION_PROTOCOLS.
struct AlpnList {
  unsigned long ProtocolListsSize;
  SEC_APPLICATION_PROTOCOL_NEGOTIATION_EXT ProtoNegoExt;
  unsigned short ProtocolListSize;
  unsigned char ProtocolList[9];
};

// The client's protocols before TLS 1.2, which are never offered.
const DWORD OlderProtocols = SP_PROT_PCT1_CLIENT | SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT |
                             SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;

const ULONG ContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                             ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                             ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                             ISC_REQ_MANUAL_CRED_VALIDATION;

// One call of InitializeSecurityContext: the first (no context yet) or
// one over the input; its tokens appended to the output and what it took
// of the input consumed.
SECURITY_STATUS Initialize(PlatformTls* tls) {
  SecBuffer input[2] = {};
  SecBufferDesc inputDesc = {SECBUFFER_VERSION, 0, input};
  AlpnList alpn{};
  const bool first = !tls->HaveContext;
  if (first) {
    if (tls->Alpn) {
      alpn.ProtoNegoExt = SecApplicationProtocolNegotiationExt_ALPN;
      alpn.ProtocolListSize = 9;
      memcpy(alpn.ProtocolList, "\x08http/1.1", 9);
      alpn.ProtocolListsSize = static_cast<unsigned long>(
          offsetof(AlpnList, ProtocolList) + 9 - offsetof(AlpnList, ProtoNegoExt));
      input[0].BufferType = SECBUFFER_APPLICATION_PROTOCOLS;
      input[0].pvBuffer = &alpn;
      input[0].cbBuffer = static_cast<unsigned long>(offsetof(AlpnList, ProtocolList) + 9);
      inputDesc.cBuffers = 1;
    }
  } else {
    input[0].BufferType = SECBUFFER_TOKEN;
    input[0].pvBuffer = tls->In.Length > 0 ? tls->In.Begin() : nullptr;
    input[0].cbBuffer = static_cast<unsigned long>(tls->In.Length);
    input[1].BufferType = SECBUFFER_EMPTY;
    inputDesc.cBuffers = 2;
  }
  SecBuffer output[2] = {};
  output[0].BufferType = SECBUFFER_TOKEN;
  output[1].BufferType = SECBUFFER_ALERT;
  SecBufferDesc outputDesc = {SECBUFFER_VERSION, 2, output};
  ULONG attributes = 0;
  SECURITY_STATUS status;
  {
    SspiGuard guard;
    status = InitializeSecurityContextA(
        &tls->Trust->Credentials, first ? nullptr : &tls->Context,
        tls->Address || tls->Name[0] == '\0' ? nullptr : tls->Name, ContextRequest, 0, 0,
        inputDesc.cBuffers > 0 ? &inputDesc : nullptr, 0, &tls->Context, &outputDesc, &attributes,
        nullptr);
  }
  if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) tls->HaveContext = true;
  const bool good = status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
                    status == SEC_I_INCOMPLETE_CREDENTIALS;
  bool stored = true;
  if (good && output[0].pvBuffer != nullptr && output[0].cbBuffer > 0) {
    stored = tls->Out.Append(output[0].pvBuffer, output[0].cbBuffer);
  }
  for (SecBuffer& buffer : output) {
    if (buffer.pvBuffer != nullptr) {
      SspiGuard guard;
      FreeContextBuffer(buffer.pvBuffer);
    }
  }
  if (!stored) return SEC_E_INSUFFICIENT_MEMORY;
  if (!first && good) {
    if (input[1].BufferType == SECBUFFER_EXTRA && input[1].cbBuffer < tls->In.Length) {
      tls->In.Consume(tls->In.Length - input[1].cbBuffer);
    } else if (input[1].BufferType != SECBUFFER_EXTRA) {
      tls->In.Consume(tls->In.Length);
    }
  }
  return status;
}

// The certificate's subject as OpenSSL writes it: "/CN=target.test".
void SubjectText(PCCERT_CONTEXT certificate, char* text, size_t size) {
  text[0] = '\0';
  CERT_NAME_INFO* name = nullptr;
  DWORD length = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, certificate->pCertInfo->Subject.pbData,
                           certificate->pCertInfo->Subject.cbData, CRYPT_DECODE_ALLOC_FLAG,
                           nullptr, &name, &length)) {
    return;
  }
  static const struct {
    const char* Oid;
    const char* Short;
  } Names[] = {{"2.5.4.3", "CN"},  {"2.5.4.6", "C"},   {"2.5.4.7", "L"},
               {"2.5.4.8", "ST"},  {"2.5.4.10", "O"},  {"2.5.4.11", "OU"},
               {"2.5.4.5", "serialNumber"}, {"1.2.840.113549.1.9.1", "emailAddress"},
               {"0.9.2342.19200300.100.1.25", "DC"}, {"2.5.4.9", "street"},
               {"2.5.4.17", "postalCode"}, {"2.5.4.12", "title"}};
  size_t used = 0;
  for (DWORD r = 0; r < name->cRDN; ++r) {
    for (DWORD a = 0; a < name->rgRDN[r].cRDNAttr; ++a) {
      const CERT_RDN_ATTR& attribute = name->rgRDN[r].rgRDNAttr[a];
      const char* label = attribute.pszObjId;
      for (const auto& known : Names) {
        if (strcmp(known.Oid, attribute.pszObjId) == 0) label = known.Short;
      }
      char value[160];
      CertRDNValueToStrA(attribute.dwValueType, const_cast<CERT_RDN_VALUE_BLOB*>(&attribute.Value),
                         value, sizeof value);
      const int wrote = snprintf(text + used, size - used, "%s%s=%s", a == 0 ? "/" : "+", label,
                                 value);
      if (wrote < 0 || static_cast<size_t>(wrote) >= size - used) {
        text[size - 1] = '\0';
        LocalFree(name);
        return;
      }
      used += static_cast<size_t>(wrote);
    }
  }
  LocalFree(name);
}

// A time as OpenSSL's ASN1_TIME_print writes it: "Jan  1 00:00:00 2030 GMT".
void TimeText(const FILETIME& when, char* text, size_t size) {
  static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  SYSTEMTIME fields;
  if (!FileTimeToSystemTime(&when, &fields) || fields.wMonth < 1 || fields.wMonth > 12) {
    text[0] = '\0';
    return;
  }
  snprintf(text, size, "%s %2u %02u:%02u:%02u %u GMT", Months[fields.wMonth - 1], fields.wDay,
           fields.wHour, fields.wMinute, fields.wSecond, fields.wYear);
}

// Whether the certificate names the address in its IP address entries (as
// OpenSSL's check of an address, which looks at nothing else).
bool NamesAddress(PCCERT_CONTEXT certificate, const unsigned char* address, size_t length) {
  const CERT_INFO* const info = certificate->pCertInfo;
  const CERT_EXTENSION* const extension =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                           extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                           &size)) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == length &&
            memcmp(entry.IPAddress.pbData, address, length) == 0;
  }
  LocalFree(names);
  return found;
}

// Whether the chain's last certificate is one of roots.
bool EndsAtOneOf(const CERT_SIMPLE_CHAIN* chain, HCERTSTORE roots) {
  if (chain->cElement == 0) return false;
  PCCERT_CONTEXT const top = chain->rgpElement[chain->cElement - 1]->pCertContext;
  PCCERT_CONTEXT const found = CertFindCertificateInStore(
      roots, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, top, nullptr);
  if (found == nullptr) return false;
  CertFreeCertificateContext(found);
  return true;
}

// The words of a chain's errors, in the order OpenSSL's check meets them
// (the issuer, the purpose; the name is checked between these and the
// rest); nullptr when there are none of these.
const char* IssuerError(DWORD errors, const CERT_SIMPLE_CHAIN* chain) {
  if (errors & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC)) {
    return "unable to get local issuer certificate";
  }
  if (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) {
    return chain->cElement <= 1 ? "self-signed certificate"
                                : "self-signed certificate in certificate chain";
  }
  if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "unsupported certificate purpose";
  if (errors & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) return "invalid CA certificate";
  return nullptr;
}

const char* LaterError(DWORD errors, PCCERT_CONTEXT leaf) {
  if (errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature failure";
  if (errors & CERT_TRUST_IS_NOT_TIME_VALID) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return CompareFileTime(&now, &leaf->pCertInfo->NotBefore) < 0 ? "certificate is not yet valid"
                                                                   : "certificate has expired";
  }
  if (errors & CERT_TRUST_IS_REVOKED) return "certificate revoked";
  return nullptr;
}

// Checks the peer's certificate; false with the failure told.
bool CheckPeer(PlatformTls* tls) {
  PlatformTlsTrust* const trust = tls->Trust;
  PCCERT_CONTEXT peer = nullptr;
  SECURITY_STATUS status;
  {
    SspiGuard guard;
    status = QueryContextAttributesA(&tls->Context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer);
  }
  if (status != SEC_E_OK || peer == nullptr) {
    if (!trust->Verify) return true;
    FailText(tls, "certificate refused: the target sent no certificate");
    return false;
  }
  tls->Peer = peer;
  if (!trust->Verify) return true;

  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // No revocation check and no fetching of missing issuers, as OpenSSL.
  if (!CertGetCertificateChain(trust->Engine, peer, nullptr, peer->hCertStore, &para,
                               CERT_CHAIN_DISABLE_AIA, nullptr, &chain) ||
      chain == nullptr || chain->cChain == 0) {
    snprintf(tls->Failure, sizeof tls->Failure,
             "certificate refused: no chain could be built (error %lu)",
             static_cast<unsigned long>(GetLastError()));
    tls->State = PlatformTls::Failed;
    if (chain != nullptr) CertFreeCertificateChain(chain);
    return false;
  }
  const CERT_SIMPLE_CHAIN* const simple = chain->rgpChain[0];
  DWORD errors = chain->TrustStatus.dwErrorStatus &
                 ~(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
  bool ownRootsOnly = false;
  if (trust->Roots != nullptr) {
    if (!EndsAtOneOf(simple, trust->Roots)) {
      // With the default engine a chain may end at a root of the system's.
      errors |= CERT_TRUST_IS_PARTIAL_CHAIN;
    } else if (!trust->ExclusiveRoots) {
      errors &= ~CERT_TRUST_IS_UNTRUSTED_ROOT;
      ownRootsOnly = true;
    }
  }
  const char* why = IssuerError(errors, simple);
  if (why == nullptr) {
    unsigned char address[16];
    size_t addressLength = 0;
    if (tls->Address) {
      ParseAddress(tls->Name, address, &addressLength);
      if (!NamesAddress(peer, address, addressLength)) why = "IP address mismatch";
    } else {
      wchar_t name[256];
      if (MultiByteToWideChar(CP_UTF8, 0, tls->Name, -1, name, 256) == 0) name[0] = L'\0';
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
      extra.cbSize = sizeof extra;
      extra.dwAuthType = AUTHTYPE_SERVER;
      extra.fdwChecks = ownRootsOnly ? 0x00000100 : 0;  // SECURITY_FLAG_IGNORE_UNKNOWN_CA (wininet.h)
      extra.pwszServerName = name;
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.pvExtraPolicyPara = &extra;
      CERT_CHAIN_POLICY_STATUS verdict{};
      verdict.cbSize = sizeof verdict;
      if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &verdict)) {
        why = "the SSL chain policy could not be applied";
      } else if (static_cast<uint32_t>(verdict.dwError) == 0x800B010F) {  // CERT_E_CN_NO_MATCH
        why = "hostname mismatch";
      } else if (verdict.dwError != 0 && LaterError(errors, peer) == nullptr) {
        // An error the chain's status does not name.
        snprintf(tls->Failure, sizeof tls->Failure, "certificate refused: policy error 0x%08lX",
                 static_cast<unsigned long>(verdict.dwError));
        tls->State = PlatformTls::Failed;
        CertFreeCertificateChain(chain);
        return false;
      }
    }
  }
  if (why == nullptr) why = LaterError(errors, peer);
  if (why == nullptr && errors != 0) {
    snprintf(tls->Failure, sizeof tls->Failure, "certificate refused: chain error 0x%08lX",
             static_cast<unsigned long>(errors));
    tls->State = PlatformTls::Failed;
    CertFreeCertificateChain(chain);
    return false;
  }
  CertFreeCertificateChain(chain);
  if (why == nullptr) return true;
  snprintf(tls->Failure, sizeof tls->Failure, "certificate refused: %s", why);
  tls->State = PlatformTls::Failed;
  return false;
}

DWORD ProtocolOf(PlatformTls* tls);

// The handshake is done: the record sizes, then the certificate.
PlatformTlsState Finish(PlatformTls* tls) {
  SECURITY_STATUS status;
  {
    SspiGuard guard;
    status = QueryContextAttributesA(&tls->Context, SECPKG_ATTR_STREAM_SIZES, &tls->Sizes);
  }
  if (status != SEC_E_OK) {
    FailWith(tls, "no record sizes", status);
    return PlatformTlsFailed;
  }
  if (tls->Sizes.cbMaximumMessage == 0) tls->Sizes.cbMaximumMessage = 16384;
  if ((ProtocolOf(tls) & OlderProtocols) != 0) {
    FailText(tls, "unsupported protocol");
    return PlatformTlsFailed;
  }
  if (!CheckPeer(tls)) return PlatformTlsFailed;
  tls->State = PlatformTls::Open;
  return PlatformTlsReady;
}

// The protocol the session agreed on (SP_PROT_*), 0 when unknown.
DWORD ProtocolOf(PlatformTls* tls) {
  SecPkgContext_ConnectionInfo info{};
  SspiGuard guard;
  return QueryContextAttributesA(&tls->Context, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK
             ? info.dwProtocol
             : 0;
}

}  // namespace

PlatformTlsTrust* PlatformTlsTrustOpen(const char* caFile, bool verify, char* error,
                                       size_t size) {
  CopyCut(error, size, "");
  PlatformTlsTrust* const trust = new (std::nothrow) PlatformTlsTrust();
  if (trust == nullptr) {
    CopyCut(error, size, "no memory");
    return nullptr;
  }
  trust->References.store(1);
  trust->Verify = verify;

  if (verify && caFile != nullptr && caFile[0] != '\0') {
    // The roots: each PEM block of the file, into a store in memory.
    FILE* const file = fopen(caFile, "rb");
    char* text = nullptr;
    long length = -1;
    if (file != nullptr && fseek(file, 0, SEEK_END) == 0 && (length = ftell(file)) >= 0 &&
        length <= 16 * 1024 * 1024 && fseek(file, 0, SEEK_SET) == 0) {
      text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
      if (text != nullptr) {
        if (fread(text, 1, static_cast<size_t>(length), file) != static_cast<size_t>(length)) {
          free(text);
          text = nullptr;
        } else {
          text[length] = '\0';
        }
      }
    }
    if (file != nullptr) fclose(file);
    if (text == nullptr) {
      snprintf(error, size, "cannot load the roots of %s: unreadable", caFile);
      delete trust;
      return nullptr;
    }
    trust->Roots = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    int added = 0;
    static const char Begin[] = "-----BEGIN CERTIFICATE-----";
    static const char End[] = "-----END CERTIFICATE-----";
    for (const char* at = strstr(text, Begin); trust->Roots != nullptr && at != nullptr;
         at = strstr(at, Begin)) {
      const char* const end = strstr(at, End);
      if (end == nullptr) break;
      const DWORD blockLength = static_cast<DWORD>(end + sizeof End - 1 - at);
      DWORD derLength = 0;
      if (CryptStringToBinaryA(at, blockLength, CRYPT_STRING_BASE64HEADER, nullptr, &derLength,
                               nullptr, nullptr) &&
          derLength > 0) {
        BYTE* const der = static_cast<BYTE*>(malloc(derLength));
        if (der != nullptr &&
            CryptStringToBinaryA(at, blockLength, CRYPT_STRING_BASE64HEADER, der, &derLength,
                                 nullptr, nullptr) &&
            CertAddEncodedCertificateToStore(trust->Roots, X509_ASN_ENCODING, der, derLength,
                                             CERT_STORE_ADD_USE_EXISTING, nullptr)) {
          ++added;
        }
        free(der);
      }
      at = end + sizeof End - 1;
    }
    free(text);
    if (added == 0) {
      snprintf(error, size, "cannot load the roots of %s: no certificate found", caFile);
      if (trust->Roots != nullptr) CertCloseStore(trust->Roots, 0);
      delete trust;
      return nullptr;
    }
    // A chain engine whose only roots are those (Windows 7 and later, and
    // Wine); else the default engine with them as more certificates, and
    // the chain's end checked against them by hand.
    struct EngineConfig {
      DWORD cbSize;
      HCERTSTORE hRestrictedRoot;
      HCERTSTORE hRestrictedTrust;
      HCERTSTORE hRestrictedOther;
      DWORD cAdditionalStore;
      HCERTSTORE* rghAdditionalStore;
      DWORD dwFlags;
      DWORD dwUrlRetrievalTimeout;
      DWORD MaximumCachedCertificates;
      DWORD CycleDetectionModulus;
      HCERTSTORE hExclusiveRoot;
      HCERTSTORE hExclusiveTrustedPeople;
    } config{};
    config.cbSize = sizeof config;
    config.hExclusiveRoot = trust->Roots;
    if (CertCreateCertificateChainEngine(reinterpret_cast<PCERT_CHAIN_ENGINE_CONFIG>(&config),
                                         &trust->Engine)) {
      trust->ExclusiveRoots = true;
    } else {
      config = EngineConfig{};
      config.cbSize = offsetof(EngineConfig, hExclusiveRoot);
      config.cAdditionalStore = 1;
      config.rghAdditionalStore = &trust->Roots;
      if (!CertCreateCertificateChainEngine(reinterpret_cast<PCERT_CHAIN_ENGINE_CONFIG>(&config),
                                            &trust->Engine)) {
        snprintf(error, size, "cannot load the roots of %s: no chain engine (error %lu)", caFile,
                 static_cast<unsigned long>(GetLastError()));
        CertCloseStore(trust->Roots, 0);
        delete trust;
        return nullptr;
      }
    }
  }

  // TLS 1.2 and 1.3, and the certificate left to CheckPeer.
  const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS |
                      SCH_USE_STRONG_CRYPTO;
  TLS_PARAMETERS parameters{};
  parameters.grbitDisabledProtocols =
      static_cast<DWORD>(~(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT));
  SCH_CREDENTIALS modern{};
  modern.dwVersion = SCH_CREDENTIALS_VERSION;
  modern.dwFlags = flags;
  modern.cTlsParameters = 1;
  modern.pTlsParameters = &parameters;
  SECURITY_STATUS status;
  {
    SspiGuard guard;
    status = AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A),
                                       SECPKG_CRED_OUTBOUND, nullptr, &modern, nullptr, nullptr,
                                       &trust->Credentials, nullptr);
    // Wine's Schannel (8) takes SCH_CREDENTIALS but not its disabled
    // protocols: it would offer SSL 3 to TLS 1.2. Credentials that allow
    // less than TLS 1.2 are not used.
    SecPkgCred_SupportedProtocols allowed{};
    if (status == SEC_E_OK &&
        QueryCredentialsAttributesA(&trust->Credentials, SECPKG_ATTR_SUPPORTED_PROTOCOLS,
                                    &allowed) == SEC_E_OK &&
        (allowed.grbitProtocol & OlderProtocols) != 0) {
      FreeCredentialsHandle(&trust->Credentials);
      status = SEC_E_ALGORITHM_MISMATCH;
    }
    const DWORD protocols[] = {SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT,
                               SP_PROT_TLS1_2_CLIENT};
    for (DWORD enabled : protocols) {
      if (status == SEC_E_OK) break;
      SCHANNEL_CRED older{};
      older.dwVersion = SCHANNEL_CRED_VERSION;
      older.grbitEnabledProtocols = enabled;
      older.dwFlags = flags;
      status = AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A),
                                         SECPKG_CRED_OUTBOUND, nullptr, &older, nullptr, nullptr,
                                         &trust->Credentials, nullptr);
    }
  }
  if (status != SEC_E_OK) {
    snprintf(error, size, "no TLS credentials: %s (SECURITY_STATUS 0x%08lX)", StatusText(status),
             static_cast<unsigned long>(status));
    if (trust->Engine != nullptr) CertFreeCertificateChainEngine(trust->Engine);
    if (trust->Roots != nullptr) CertCloseStore(trust->Roots, 0);
    delete trust;
    return nullptr;
  }
  return trust;
}

void PlatformTlsTrustClose(PlatformTlsTrust* trust) { ReleaseTrust(trust); }

PlatformTls* PlatformTlsOpen(PlatformTlsTrust* trust, const char* name) {
  PlatformTls* const tls = new (std::nothrow) PlatformTls();
  if (tls == nullptr) return nullptr;
  trust->References.fetch_add(1, std::memory_order_relaxed);
  tls->Trust = trust;
  tls->State = PlatformTls::Start;
  tls->Alpn = true;
  CopyCut(tls->Name, sizeof tls->Name, name);
  unsigned char address[16];
  size_t length = 0;
  tls->Address = ParseAddress(tls->Name, address, &length);
  return tls;
}

void PlatformTlsClose(PlatformTls* tls) {
  if (tls == nullptr) return;
  // Like the OpenSSL engine, a quiet end: no close_notify (the socket
  // closes anyway).
  if (tls->HaveContext) {
    SspiGuard guard;
    DeleteSecurityContext(&tls->Context);
  }
  if (tls->Peer != nullptr) CertFreeCertificateContext(tls->Peer);
  tls->In.Free();
  tls->Out.Free();
  tls->Plain.Free();
  ReleaseTrust(tls->Trust);
  delete tls;
}

PlatformTlsState PlatformTlsHandshake(PlatformTls* tls) {
  switch (tls->State) {
    case PlatformTls::Open:
      return PlatformTlsReady;
    case PlatformTls::Failed:
      return PlatformTlsFailed;
    case PlatformTls::Ended:
      return PlatformTlsEnded;
    case PlatformTls::Start: {
      SECURITY_STATUS status = Initialize(tls);
      if (status != SEC_I_CONTINUE_NEEDED && tls->Alpn) {
        // A system without ALPN in Schannel: the same without it.
        if (tls->HaveContext) {
          SspiGuard guard;
          DeleteSecurityContext(&tls->Context);
          tls->HaveContext = false;
        }
        tls->Out.Consume(tls->Out.Length);
        tls->Alpn = false;
        status = Initialize(tls);
      }
      if (status != SEC_I_CONTINUE_NEEDED) {
        FailWith(tls, "handshake failure", status);
        return PlatformTlsFailed;
      }
      tls->State = PlatformTls::Handshaking;
      return PlatformTlsWantRead;
    }
    case PlatformTls::Handshaking:
      break;
  }
  // Each round takes records of the input, or asks for more.
  for (int round = 0; round < 64; ++round) {
    if (tls->NeedMore || !LooksLikeTls(tls)) break;
    if (!WholeRecord(tls)) return PlatformTlsWantRead;
    const SECURITY_STATUS status = Initialize(tls);
    switch (status) {
      case SEC_E_OK:
        return Finish(tls);
      case SEC_I_CONTINUE_NEEDED:
      case SEC_I_INCOMPLETE_CREDENTIALS:  // asked for a client certificate: go on without
        if (tls->In.Length == 0) return PlatformTlsWantRead;
        continue;
      case SEC_E_INCOMPLETE_MESSAGE:
        tls->NeedMore = true;
        return PlatformTlsWantRead;
      default:
        FailWith(tls, "handshake failure", status);
        return PlatformTlsFailed;
    }
  }
  if (tls->State == PlatformTls::Failed) return PlatformTlsFailed;
  return PlatformTlsWantRead;
}

bool PlatformTlsFeed(PlatformTls* tls, const void* bytes, size_t length) {
  if (length == 0) return true;
  tls->NeedMore = false;
  return tls->In.Append(bytes, length);
}

size_t PlatformTlsTakeOutput(PlatformTls* tls, void* buffer, size_t size) {
  const size_t count = size < tls->Out.Length ? size : tls->Out.Length;
  if (count == 0) return 0;
  memcpy(buffer, tls->Out.Begin(), count);
  tls->Out.Consume(count);
  return count;
}

size_t PlatformTlsOutputLength(PlatformTls* tls) { return tls->Out.Length; }

bool PlatformTlsWrite(PlatformTls* tls, const void* bytes, size_t length) {
  if (tls->State != PlatformTls::Open) {
    if (tls->State != PlatformTls::Failed) FailText(tls, "the session is not open");
    return false;
  }
  const SecPkgContext_StreamSizes& sizes = tls->Sizes;
  while (length > 0) {
    const size_t piece = length < sizes.cbMaximumMessage ? length : sizes.cbMaximumMessage;
    if (!tls->Out.Reserve(sizes.cbHeader + piece + sizes.cbTrailer)) {
      FailText(tls, "no memory for the TLS output");
      return false;
    }
    char* const record = tls->Out.Begin() + tls->Out.Length;
    memcpy(record + sizes.cbHeader, bytes, piece);
    SecBuffer buffers[4] = {};
    buffers[0].BufferType = SECBUFFER_STREAM_HEADER;
    buffers[0].pvBuffer = record;
    buffers[0].cbBuffer = sizes.cbHeader;
    buffers[1].BufferType = SECBUFFER_DATA;
    buffers[1].pvBuffer = record + sizes.cbHeader;
    buffers[1].cbBuffer = static_cast<unsigned long>(piece);
    buffers[2].BufferType = SECBUFFER_STREAM_TRAILER;
    buffers[2].pvBuffer = record + sizes.cbHeader + piece;
    buffers[2].cbBuffer = sizes.cbTrailer;
    buffers[3].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
    SECURITY_STATUS status;
    {
      SspiGuard guard;
      status = EncryptMessage(&tls->Context, 0, &desc, 0);
    }
    if (status != SEC_E_OK) {
      FailWith(tls, "TLS failure", status);
      return false;
    }
    // The record's parts lie one after the other.
    tls->Out.Length += buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
    bytes = static_cast<const char*>(bytes) + piece;
    length -= piece;
  }
  return true;
}

size_t PlatformTlsRead(PlatformTls* tls, void* buffer, size_t size, PlatformTlsState* state) {
  for (int round = 0; round < 256; ++round) {
    if (tls->Plain.Length > 0) {
      const size_t count = size < tls->Plain.Length ? size : tls->Plain.Length;
      memcpy(buffer, tls->Plain.Begin(), count);
      tls->Plain.Consume(count);
      *state = PlatformTlsReady;
      return count;
    }
    switch (tls->State) {
      case PlatformTls::Open:
        break;
      case PlatformTls::Ended:
        *state = PlatformTlsEnded;
        return 0;
      case PlatformTls::Failed:
        *state = PlatformTlsFailed;
        return 0;
      default:
        *state = PlatformTlsWantRead;
        return 0;
    }
    if (tls->NeedMore || !WholeRecord(tls)) {
      *state = PlatformTlsWantRead;
      return 0;
    }
    // The record's content type, before it is decrypted in place: 21, an
    // alert, that gives no bytes is close_notify (Wine's Schannel reports
    // it so, as SEC_E_OK with nothing, where Windows's says
    // SEC_I_CONTEXT_EXPIRED; any other alert fails the call).
    const unsigned char type = static_cast<unsigned char>(tls->In.Begin()[0]);
    SecBuffer buffers[4] = {};
    buffers[0].BufferType = SECBUFFER_DATA;
    buffers[0].pvBuffer = tls->In.Begin();
    buffers[0].cbBuffer = static_cast<unsigned long>(tls->In.Length);
    buffers[1].BufferType = SECBUFFER_EMPTY;
    buffers[2].BufferType = SECBUFFER_EMPTY;
    buffers[3].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
    SECURITY_STATUS status;
    {
      SspiGuard guard;
      status = DecryptMessage(&tls->Context, &desc, 0, nullptr);
    }
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      tls->NeedMore = true;
      *state = PlatformTlsWantRead;
      return 0;
    }
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) {
      FailWith(tls, "TLS failure", status);
      *state = PlatformTlsFailed;
      return 0;
    }
    // The plain bytes (decrypted in place, in the input) and what follows.
    const SecBuffer* data = nullptr;
    const SecBuffer* extra = nullptr;
    for (const SecBuffer& part : buffers) {
      if (part.BufferType == SECBUFFER_DATA && data == nullptr) data = &part;
      if (part.BufferType == SECBUFFER_EXTRA && extra == nullptr) extra = &part;
    }
    if (data != nullptr && data->cbBuffer > 0 && !tls->Plain.Append(data->pvBuffer, data->cbBuffer)) {
      FailText(tls, "no memory for the TLS input");
      *state = PlatformTlsFailed;
      return 0;
    }
    if (extra != nullptr && extra->cbBuffer > 0 && extra->cbBuffer < tls->In.Length) {
      tls->In.Consume(tls->In.Length - extra->cbBuffer);
    } else if (extra == nullptr || extra->cbBuffer == 0) {
      tls->In.Consume(tls->In.Length);
    }
    if (status == SEC_I_CONTEXT_EXPIRED ||
        (status == SEC_E_OK && type == 21 && (data == nullptr || data->cbBuffer == 0))) {
      // close_notify: the bytes before it still count.
      tls->State = PlatformTls::Ended;
      tls->In.Consume(tls->In.Length);
      continue;
    }
    if (status == SEC_I_RENEGOTIATE) {
      // TLS 1.3 (Windows): a message after the handshake (a session
      // ticket, a key update) that InitializeSecurityContext takes. Any
      // other handshake, a renegotiation, is refused.
      if ((ProtocolOf(tls) & SP_PROT_TLS1_3_CLIENT) == 0) {
        FailText(tls, "the target asked to renegotiate, which is refused");
        *state = PlatformTlsFailed;
        return 0;
      }
      const SECURITY_STATUS again = Initialize(tls);
      if (again != SEC_E_OK) {
        if (again == SEC_I_CONTINUE_NEEDED) {
          FailText(tls, "the target asked to renegotiate, which is refused");
        } else {
          FailWith(tls, "TLS failure", again);
        }
        *state = PlatformTlsFailed;
        return 0;
      }
    }
  }
  *state = PlatformTlsWantRead;
  return 0;
}

bool PlatformTlsBuffered(PlatformTls* tls) { return tls->Plain.Length > 0 || tls->In.Length > 0; }

const char* PlatformTlsFailure(PlatformTls* tls) {
  return tls->Failure[0] != '\0' ? tls->Failure : "TLS failure";
}

void PlatformTlsFactsOf(PlatformTls* tls, PlatformTlsFacts* facts) {
  memset(facts, 0, sizeof *facts);
  if (!tls->HaveContext) return;
  SspiGuard guard;
  SecPkgContext_ConnectionInfo connection{};
  if (QueryContextAttributesA(&tls->Context, SECPKG_ATTR_CONNECTION_INFO, &connection) ==
      SEC_E_OK) {
    const DWORD protocol = connection.dwProtocol;
    CopyCut(facts->Protocol, sizeof facts->Protocol,
            (protocol & SP_PROT_TLS1_3_CLIENT)   ? "TLSv1.3"
            : (protocol & SP_PROT_TLS1_2_CLIENT) ? "TLSv1.2"
            : (protocol & SP_PROT_TLS1_1_CLIENT) ? "TLSv1.1"
            : (protocol & SP_PROT_TLS1_0_CLIENT) ? "TLSv1"
                                                 : "unknown");
  }
  // The suite's IANA name where Schannel gives it (Windows 10 and later);
  // else one made of the connection's algorithms, as "ECDHE-AES256-SHA384".
  const char* const hash = connection.aiHash == CALG_SHA_256   ? "SHA256"
                           : connection.aiHash == CALG_SHA_384 ? "SHA384"
                           : connection.aiHash == CALG_SHA_512 ? "SHA512"
                           : connection.aiHash == CALG_SHA1    ? "SHA"
                           : connection.aiHash == CALG_MD5     ? "MD5"
                                                               : nullptr;
  SecPkgContext_CipherInfo cipher{};
  cipher.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
  if (QueryContextAttributesA(&tls->Context, SECPKG_ATTR_CIPHER_INFO, &cipher) == SEC_E_OK &&
      cipher.szCipherSuite[0] != L'\0') {
    char name[SZ_ALG_MAX_SIZE + 1];
    size_t i = 0;
    for (; i < SZ_ALG_MAX_SIZE && cipher.szCipherSuite[i] != L'\0'; ++i) {
      name[i] = cipher.szCipherSuite[i] < 128 ? static_cast<char>(cipher.szCipherSuite[i]) : '?';
    }
    name[i] = '\0';
    // Wine's names an AEAD suite's hash "<unknown>"
    // ("TLS_ECDHE_ECDSA_WITH_AES_256_GCM_<unknown>"): its PRF hash, which
    // the connection's facts give, is the name's last word.
    char* const unknown = strstr(name, "<unknown>");
    if (unknown != nullptr && hash != nullptr) {
      snprintf(unknown, sizeof name - static_cast<size_t>(unknown - name), "%s", hash);
    }
    CopyCut(facts->Cipher, sizeof facts->Cipher, name);
  } else if (connection.aiCipher != 0) {
    const char* exchange = connection.aiExch == CALG_ECDH_EPHEM ? "ECDHE"
                           : connection.aiExch == CALG_DH_EPHEM ? "DHE"
                           : connection.aiExch == CALG_ECDH     ? "ECDH"
                           : connection.aiExch == CALG_RSA_KEYX ? "RSA"
                                                                : nullptr;
    const char* algorithm = connection.aiCipher == CALG_AES_128   ? "AES128"
                            : connection.aiCipher == CALG_AES_192 ? "AES192"
                            : connection.aiCipher == CALG_AES_256 ? "AES256"
                            : connection.aiCipher == CALG_3DES    ? "DES-CBC3"
                            : connection.aiCipher == CALG_RC4     ? "RC4"
                                                                  : nullptr;
    char made[64];
    snprintf(made, sizeof made, "%s%s%s%s%s", exchange != nullptr ? exchange : "",
             exchange != nullptr ? "-" : "", algorithm != nullptr ? algorithm : "CIPHER",
             hash != nullptr ? "-" : "", hash != nullptr ? hash : "");
    if (algorithm == nullptr) {
      snprintf(made, sizeof made, "ALG-%04X-%04X-%04X", static_cast<unsigned>(connection.aiExch),
               static_cast<unsigned>(connection.aiCipher), static_cast<unsigned>(connection.aiHash));
    }
    CopyCut(facts->Cipher, sizeof facts->Cipher, made);
  }
  SecPkgContext_ApplicationProtocol alpn{};
  if (QueryContextAttributesA(&tls->Context, SECPKG_ATTR_APPLICATION_PROTOCOL, &alpn) ==
          SEC_E_OK &&
      alpn.ProtoNegoStatus == SecApplicationProtocolNegotiationStatus_Success &&
      alpn.ProtocolIdSize < sizeof facts->Alpn) {
    memcpy(facts->Alpn, alpn.ProtocolId, alpn.ProtocolIdSize);
    facts->Alpn[alpn.ProtocolIdSize] = '\0';
  }
  SecPkgContext_SessionInfo session{};
  if (QueryContextAttributesA(&tls->Context, SECPKG_ATTR_SESSION_INFO, &session) == SEC_E_OK) {
    facts->Resumed = (session.dwFlags & SSL_SESSION_RECONNECT) != 0;
  }
  if (tls->Peer != nullptr) {
    SubjectText(tls->Peer, facts->Subject, sizeof facts->Subject);
    TimeText(tls->Peer->pCertInfo->NotAfter, facts->Expires, sizeof facts->Expires);
  }
}

// Schannel resumes sessions itself (see the top): no ticket to hand on.
PlatformTlsSession* PlatformTlsSessionOf(PlatformTls*) { return nullptr; }
void PlatformTlsOffer(PlatformTls*, PlatformTlsSession*) {}
void PlatformTlsSessionFree(PlatformTlsSession*) {}
