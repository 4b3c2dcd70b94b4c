/*
 * Drives the openssl command line to make a CA, then a server key and signing request, then a
 * server certificate signed by that CA, all inside a fresh temporary directory. The order matters
 * because the signing step reads files written by the two before it. The directory belongs to the
 * object, so the paths it hands out stop being valid when it is destroyed.
 */
#include "fakes/test_authority.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "base/context.h"
#include "base/process.h"

namespace fakes {

namespace {

void openssl(std::vector<std::string> args) {
  base::ProcessOptions p;
  p.argv = {"openssl"};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  auto r = base::runProcess(base::Context::background(), p);
  if (!r || !r->success()) throw std::runtime_error("openssl failed: " + (r ? r->stderrData : r.error().text()));
}

}  // namespace

TestAuthority::TestAuthority(const std::vector<std::string>& dnsNames, Naming naming) {
  const bool commonNameOnly = naming == Naming::CommonNameOnly;
  std::string tmpl = (std::filesystem::temp_directory_path() / "qs-authority-XXXXXX").string();
  // mkdtemp replaces the X's in tmpl in place, so dir_ can take the name only afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create authority directory");
  dir_ = tmpl;
  ca_ = dir_ + "/ca.pem";
  cert_ = dir_ + "/server.pem";
  key_ = dir_ + "/server.key";
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           dir_ + "/ca.key", "-out", ca_, "-days", "2", "-subj", "/CN=loopback test authority"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key_, "-out",
           dir_ + "/server.csr", "-subj", "/CN=" + (commonNameOnly ? dnsNames.at(0) : std::string("127.0.0.1"))});
  std::string names = "IP:127.0.0.1,IP:::1";
  for (const auto& name : dnsNames) {
    const bool address =
        name.find_first_not_of("0123456789.") == std::string::npos || name.find(':') != std::string::npos;
    names += (address ? ",IP:" : ",DNS:") + name;
  }
  std::ofstream(dir_ + "/ext") << (commonNameOnly ? "" : "subjectAltName=" + names + "\n")
                               << "basicConstraints=CA:FALSE\n";
  openssl({"x509", "-req", "-in", dir_ + "/server.csr", "-CA", ca_, "-CAkey", dir_ + "/ca.key", "-CAcreateserial",
           "-out", cert_, "-days", "2", "-extfile", dir_ + "/ext"});
}

TestAuthority::~TestAuthority() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace fakes
