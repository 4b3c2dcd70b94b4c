#include "runner/cleanup/published_ref.h"

#include "base/format.h"
#include "base/strings.h"
#include "runnerprotocol/patterns.h"

namespace runner::cleanup {
namespace {

// The object id of exactly ref among `ls-remote` lines ("<oid>\t<ref>").
base::Result<std::optional<std::string>> findRef(std::string_view listing, std::string_view ref) {
  std::optional<std::string> found;
  while (!listing.empty()) {
    const size_t eol = listing.find('\n');
    const std::string_view line = base::trimSpace(listing.substr(0, eol));
    listing.remove_prefix(eol == std::string_view::npos ? listing.size() : eol + 1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos || line.substr(tab + 1) != ref) continue;
    if (found) return base::fail("git readback returned more than one exact ref");
    found = base::toLowerASCII(line.substr(0, tab));
    if (!runnerprotocol::kGitObjectIDPattern.matches(*found)) {
      return base::fail("remote ref listing holds an invalid object id");
    }
  }
  return found;
}

}  // namespace

base::Result<std::string> GitCLIPublishedRefTransport::target(const PushCredential& credential) const {
  const auto& resolve =
      remoteResolver ? remoteResolver : repositories::RemoteResolver(repositories::providerRepositoryRemote);
  return resolve(credential.provider, credential.repository);
}

base::Result<std::optional<std::string>> GitCLIPublishedRefTransport::ReadRef(const base::Context& ctx,
                                                                              std::string_view dir,
                                                                              std::string_view ref,
                                                                              const PushCredential& credential) {
  const std::string url = TRY(target(credential));
  auto listing =
      TRY(repositories::runRemoteGit(ctx, dir, credential.remote, {"ls-remote", "--refs", url, std::string(ref)}));
  return findRef(listing, ref);
}

base::Result<> GitCLIPublishedRefTransport::DeleteExact(const base::Context& ctx, std::string_view dir,
                                                        std::string_view ref, std::string_view expectedOID,
                                                        const PushCredential& credential) {
  const std::string url = TRY(target(credential));
  const std::string lease = "--force-with-lease=" + std::string(ref) + ":" + base::toLowerASCII(expectedOID);
  TRY(repositories::runRemoteGit(ctx, dir, credential.remote,
                                 {"push", "--porcelain", "--no-verify", lease, url, ":" + std::string(ref)}));
  return {};
}

}  // namespace runner::cleanup
