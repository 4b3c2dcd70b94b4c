#include "runner/cleanup/published_ref.h"

#include "base/format.h"
#include "base/strings.h"
#include "runnerprotocol/patterns.h"

namespace runner::cleanup {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The object id of exactly ref among `ls-remote` lines ("<oid>\t<ref>").
base::Result<std::optional<std::string>> findRef(std::string_view listing, std::string_view ref) {
  while (!listing.empty()) {
    const size_t eol = listing.find('\n');
    const std::string_view line = base::trimSpace(listing.substr(0, eol));
    listing.remove_prefix(eol == std::string_view::npos ? listing.size() : eol + 1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos || line.substr(tab + 1) != ref) continue;
    const std::string oid = lower(line.substr(0, tab));
    if (!runnerprotocol::kGitObjectIDPattern.matches(oid)) {
      return base::fail("remote ref listing holds an invalid object id");
    }
    return std::optional<std::string>(oid);
  }
  return std::optional<std::string>();
}

}  // namespace

base::Result<std::optional<std::string>> GitCLIPublishedRefTransport::ReadRef(
    const base::Context& ctx, const state::Repository& repository, std::string_view ref,
    const repositories::RemoteCredential& credential) {
  auto listing = TRY(repositories::runRemoteGit(ctx, repository.Path, credential,
                                                {"ls-remote", "--refs", repository.DeliveryRemote, std::string(ref)}));
  return findRef(listing, ref);
}

base::Result<> GitCLIPublishedRefTransport::DeleteExact(const base::Context& ctx, const state::Repository& repository,
                                                        std::string_view ref, std::string_view expectedOID,
                                                        const repositories::RemoteCredential& credential) {
  const std::string lease = "--force-with-lease=" + std::string(ref) + ":" + lower(expectedOID);
  TRY(repositories::runRemoteGit(ctx, repository.Path, credential,
                                 {"push", "--porcelain", "--no-verify", lease, repository.DeliveryRemote,
                                  ":" + std::string(ref)}));
  return {};
}

}  // namespace runner::cleanup
