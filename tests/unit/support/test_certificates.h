// Certificates for the TLS tests, made with the openssl command: a CA
// (ca.pem, ca.key) and leaves it signed, each NAME.pem with NAME.key:
// good (DNS:target.test, IP:127.0.0.1), other (DNS:other.test), expired
// (target.test, valid for a day in 2020); and unknown (target.test) from a
// CA nobody trusts (stranger.pem).
#ifndef DRALIN_TESTS_UNIT_SUPPORT_TEST_CERTIFICATES_H
#define DRALIN_TESTS_UNIT_SUPPORT_TEST_CERTIFICATES_H

#include "support/temp_dir.h"

// A new folder holding them; a test fails when openssl does.
TempDir* MakeTestCertificates();

#endif
