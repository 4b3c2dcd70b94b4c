/*
 * Adapts the clean-up's credential and string views to the delivery module's Git command
 * transport. Both operations copy the credential into the delivery record, arrange for the copied
 * token to be wiped, and build a transport for that one call. A failed read stays an error, so it
 * cannot be taken for an absent ref.
 */
#include "runner/cleanup/published_ref.h"

#include "base/secrets.h"
#include "runner/delivery/transport.h"

namespace runner::cleanup {
namespace {

// The delivery credential record carries only what the transport reads.
runnerprotocol::GitDeliveryCredential deliveryCredential(const PushCredential& credential) {
  runnerprotocol::GitDeliveryCredential out;
  out.provider = credential.provider;
  out.repository = credential.repository;
  out.username = credential.remote.username;
  out.token = credential.remote.token;
  return out;
}

// A resolver that tests false selects the default constructor, so the choice of the usual remote
// stays with the transport class.
delivery::GitCLIDeliveryTransport transport(const repositories::RemoteResolver& resolver) {
  if (resolver) return delivery::GitCLIDeliveryTransport(resolver);
  return delivery::GitCLIDeliveryTransport();
}

}  // namespace

base::Result<std::optional<std::string>> GitCLIPublishedRefTransport::ReadRef(const base::Context& ctx,
                                                                              std::string_view dir,
                                                                              std::string_view ref,
                                                                              const PushCredential& credential) {
  auto leased = deliveryCredential(credential);
  // The guard holds a pointer into leased and so must be declared after it. Locals are destroyed
  // in reverse order, so the token is wiped while leased still exists, also when TRY returns
  // early.
  const base::secrets::WipeOnExit wipe{&leased.token};
  // With a credential the remote name is unused: the provider's URL is.
  const auto read = TRY(transport(remoteResolver).ReadRef(ctx, std::string(dir), "", std::string(ref), &leased));
  if (!read.exists) return std::nullopt;
  return read.oid;
}

base::Result<> GitCLIPublishedRefTransport::DeleteExact(const base::Context& ctx, std::string_view dir,
                                                        std::string_view ref, std::string_view expectedOID,
                                                        const PushCredential& credential) {
  auto leased = deliveryCredential(credential);
  const base::secrets::WipeOnExit wipe{&leased.token};
  return transport(remoteResolver)
      .DeleteExact(ctx, std::string(dir), "", std::string(ref), std::string(expectedOID), &leased);
}

}  // namespace runner::cleanup
