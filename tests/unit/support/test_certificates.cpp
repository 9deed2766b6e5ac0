/*
 * Builds the certificates by running openssl in a temporary folder: first two self-signed CAs,
 * then a key, a request and a signed certificate for each leaf. The CA configuration, index and
 * serial files have to be written before the first signing, and both CAs share them. A failing
 * command fails the running test.
 */
#include "support/test_certificates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

void Run(const TempDir* folder, const std::string& command) {
  // The change of folder lets the commands use bare file names. ASSERT_EQ returns from Run alone,
  // so the commands after a failed one are still tried.
  const std::string quiet = "cd '" + folder->Path() + "' && " + command + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(quiet.c_str()), 0) << command;
}

void MakeCertificates(const TempDir* folder) {
  // copy_extensions carries each request's subjectAltName into the signed certificate; without it
  // the leaves would lack their names.
  folder->Write("ca.cnf",
                "[ca]\ndefault_ca=c\n[c]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\n"
                "default_md=sha256\npolicy=p\ncopy_extensions=copy\nunique_subject=no\n"
                "[p]\ncommonName=supplied\n");
  folder->Write("index.txt", "");
  folder->Write("serial", "1000\n");
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  for (const char* ca : {"ca", "stranger"}) {
    Run(folder, "openssl req -x509 " + key + " -keyout " + ca + ".key -out " + ca +
        ".pem -days 30 -subj /CN=" + ca + " -addext basicConstraints=critical,CA:TRUE");
  }
  struct Leaf {
    const char* name;
    const char* names;
    const char* ca;
    const char* dates;
  };
  const Leaf leaves[] = {
      {"good", "DNS:target.test,IP:127.0.0.1", "ca", "-days 20"},
      {"other", "DNS:other.test", "ca", "-days 20"},
      {"expired", "DNS:target.test", "ca", "-startdate 20200101000000Z -enddate 20200102000000Z"},
      {"unknown", "DNS:target.test", "stranger", "-days 20"},
  };
  for (const Leaf& leaf : leaves) {
    const std::string n = leaf.name;
    Run(folder, "openssl req -new " + key + " -keyout " + n + ".key -out " + n +
                    ".csr -subj /CN=" + n + " -addext subjectAltName=" + leaf.names);
    Run(folder, "openssl ca -batch -config ca.cnf -cert " + std::string(leaf.ca) +
                    ".pem -keyfile " + leaf.ca + ".key -in " + n + ".csr -out " + n +
                    ".pem -notext " + leaf.dates);
  }
}

}  // namespace

TempDir* MakeTestCertificates() {
  // Ownership passes to the caller: deleting the folder object removes the files.
  TempDir* const folder = new TempDir();
  MakeCertificates(folder);
  return folder;
}
