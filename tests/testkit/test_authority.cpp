/*
 * Makes short-lived EC certificates by running the openssl command line tool, and hands out the
 * paths of the resulting PEM files. A process-wide directory, created on first use, holds one
 * authority and one plain certificate; an object that asks for no extra names and the shared
 * signer just points into it. Any other object makes its own directory and signs a fresh
 * certificate there, with the shared authority's key or with one generated beside it.
 */
#include "testkit/test_authority.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/random.h"
#include "base/result.h"

namespace testkit {

namespace {

// Throws both when the run yields an error and when the tool ends unsuccessfully; the second case
// carries its stderr.
void openssl(std::vector<std::string> args) {
  base::ProcessOptions p;
  p.argv = {"openssl"};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  auto r = base::runProcess(base::Context::background(), p);
  if (!r || !r->success()) throw std::runtime_error("openssl failed: " + (r ? r->stderrData : r.error().text()));
}

std::string makeDirectory() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qs-authority-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so tmpl afterwards holds the real path.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create authority directory");
  return tmpl;
}

// Writes dir/ca.pem and dir/ca.key.
void makeAuthority(const std::string& dir) {
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj", "/CN=loopback test authority"});
}

// Writes dir/server.pem and dir/server.key, signed by the authority in caDir.
// A random serial leaves the authority's directory untouched, so fixtures may
// sign at once.
void signCertificate(const std::string& dir, const std::string& caDir, const std::vector<std::string>& dnsNames,
                     Naming naming) {
  const bool commonNameOnly = naming == Naming::CommonNameOnly;
  // -nodes leaves the key unencrypted, so nothing asks for a passphrase.
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir + "/server.key",
           "-out", dir + "/server.csr", "-subj",
           "/CN=" + (commonNameOnly ? dnsNames.at(0) : std::string("127.0.0.1"))});
  std::string names = "IP:127.0.0.1,IP:::1";
  for (const auto& name : dnsNames) {
    const bool address =
        name.find_first_not_of("0123456789.") == std::string::npos || name.find(':') != std::string::npos;
    names += (address ? ",IP:" : ",DNS:") + name;
  }
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(dir + "/ext") << (commonNameOnly ? "" : "subjectAltName=" + names + "\n")
                              << "basicConstraints=CA:FALSE\n";
  const std::string serial = "0x" + MUST(base::randomHex(16));
  openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", caDir + "/ca.pem", "-CAkey", caDir + "/ca.key",
           "-set_serial", serial, "-out", dir + "/server.pem", "-days", "2", "-extfile", dir + "/ext"});
}

// The process's authority and its plain certificate, removed at exit.
struct SharedAuthority {
  std::string dir;
  SharedAuthority() : dir(makeDirectory()) {
    makeAuthority(dir);
    signCertificate(dir, dir, {}, Naming::SubjectAltName);
  }
  ~SharedAuthority() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const std::string& sharedDirectory() {
  // Initialisation of a local static runs once even when threads race; if it throws, the next call
  // tries again.
  static const SharedAuthority shared;
  return shared.dir;
}

}  // namespace

TestAuthority::TestAuthority(const std::vector<std::string>& dnsNames, Naming naming, Signer signer) {
  std::string caDir;
  if (signer == Signer::Shared) {
    caDir = sharedDirectory();
    if (dnsNames.empty() && naming == Naming::SubjectAltName) {
      ca_ = caDir + "/ca.pem";
      cert_ = caDir + "/server.pem";
      key_ = caDir + "/server.key";
      return;
    }
  }
  dir_ = makeDirectory();
  if (signer == Signer::Stranger) {
    makeAuthority(dir_);
    caDir = dir_;
  }
  signCertificate(dir_, caDir, dnsNames, naming);
  ca_ = caDir + "/ca.pem";
  cert_ = dir_ + "/server.pem";
  key_ = dir_ + "/server.key";
}

TestAuthority::~TestAuthority() {
  // Shared files must outlive this object, since others may still use them.
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace testkit
