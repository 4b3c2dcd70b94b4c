// Verifying a published environment in a locked-down Kubernetes Pod behind
// its own deny-egress NetworkPolicy; both objects are deleted on every way
// out once the client exists.
#include <chrono>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "runner/diagnostics.h"
#include "runner/environmentbuild/materializer.h"
#include "registrysession/labels.h"
#include "runnerprotocol/canonical.h"

namespace runner::environmentbuild {
namespace {

using base::json::Value;
using runnerprotocol::EnvironmentBuild;

// The probe prints this as its last act, and verifyWithKubernetes demands it as the whole log.
constexpr std::string_view kMarker = "talvendo-environment-verification-v1";
// 1 << 20 is 1048576 bytes; an object of exactly that size still passes.
constexpr size_t kMaxObjectBytes = 1 << 20;
using registrysession::kOrganisationLabelDomain;
// The platform's label-key domain and the public address the probe must fail to reach.
constexpr std::string_view kPlatformLabelDomain = "sabrel.quarnel.com";
constexpr std::string_view kProbeAddress = "1.1.1.1";

base::Error verificationFailed(std::string_view summary, std::optional<base::Error> cause = std::nullopt) {
  return newDiagnostic("verification_failed", summary, std::move(cause));
}

// A request cut short by the caller's stop is no verdict on the environment
// (verification_failed would block the build for good): like the wait, it
// ends with the context's own error.
base::Error requestFailed(const base::Context& ctx, std::string_view summary, const base::Error& cause) {
  if (auto stopped = ctx.err()) return *stopped;
  return verificationFailed(summary, cause);
}

// Derived from the build and the lease, so the same pair gives the same object names while a new
// lease gives new ones. Sixteen hex characters keep names short: environment-verify- plus the id
// is 35 characters, and the policy suffix brings it to 47, below the 63 that Kubernetes allows for
// a label value.
std::string verificationID(const EnvironmentBuild& build) {
  return runnerprotocol::sha256Hex(build.environment_build_uuid + build.lease_uuid).substr(0, 16);
}

// Shared by the Pod and the policy's selector. They must stay equal, because a Pod that lacks one
// of these labels is not selected and its egress stays open. The id entry ties the policy to this
// one verification.
Value labels(const std::string& id) {
  Value out = Value::object();
  out["app.kubernetes.io/name"] = "talvendo-environment-verifier";
  out[std::string(kOrganisationLabelDomain) + "/egress-class"] = "environment-verification";
  out[std::string(kPlatformLabelDomain) + "/environment-build"] = id;
  return out;
}

// With set -e, each failed test ends the script, so the marker is printed only after all of them
// pass. Exit 21 means the root file system was writable, 22 that a variable such as NPM_TOKEN is
// set, and 23 that the outside address answered. The connection test accepts an error and also
// three seconds of silence, because a policy that drops packets produces no error. The image must
// provide node for this test.
std::string probeScript() {
  return std::string(
             "set -eu\n"
             "test \"$(id -u)\" != 0\n"
             "test ! -e /.git\n"
             "test ! -e /workspace/.git\n"
             "test ! -e /src/.git\n"
             "test ! -e /var/run/secrets/kubernetes.io/serviceaccount/token\n"
             "if touch /talvendo-root-write-probe 2>/dev/null; then exit 21; fi\n"
             "if env | grep -Eq '(^|_)(TOKEN|SECRET|PASSWORD|CREDENTIAL|PRIVATE_KEY)='; then exit 22; fi\n"
             "node -e 'const s=require(\"net\").connect({host:\"") +
         std::string(kProbeAddress) +
         "\",port:443});s.on(\"connect\",()=>process.exit(23));s.on(\"error\",()=>process.exit(0));"
         "setTimeout(()=>process.exit(0),3000);'\n"
         "echo " +
         std::string(kMarker) + "\n";
}

Value networkPolicy(const std::string& name, const std::string& ns, const std::string& id) {
  Value policy = Value::object();
  policy["apiVersion"] = "networking.k8s.io/v1";
  policy["kind"] = "NetworkPolicy";
  policy["metadata"] = {{"name", name}, {"namespace", ns}};
  Value spec = Value::object();
  spec["podSelector"] = {{"matchLabels", labels(id)}};
  spec["policyTypes"] = Value::array({"Egress"});
  // An empty list together with the Egress policy type allows no outgoing traffic at all, DNS
  // included. Leaving Egress out of policyTypes would make the policy stop restricting it.
  spec["egress"] = Value::array();
  policy["spec"] = std::move(spec);
  return policy;
}

Value verificationPod(const std::string& name, const EnvironmentBuilderConfig& config, const std::string& id,
                      const EnvironmentVerificationTarget& target) {
  Value container = Value::object();
  container["name"] = "verify";
  // The image is named by digest, so the Pod runs exactly what was built even if a tag has moved.
  // That is also why IfNotPresent is enough: a cached image with this digest has the same content.
  container["image"] = target.Reference + "@" + target.Run.image_digest;
  container["imagePullPolicy"] = "IfNotPresent";
  container["command"] = Value::array({"/bin/sh", "-c", probeScript()});
  container["securityContext"] = {{"allowPrivilegeEscalation", false},
                                  {"readOnlyRootFilesystem", true},
                                  {"runAsNonRoot", true},
                                  {"capabilities", {{"drop", Value::array({"ALL"})}}}};
  container["resources"] = {{"requests", {{"cpu", "50m"}, {"memory", "64Mi"}}},
                            {"limits", {{"cpu", "500m"}, {"memory", "512Mi"}}}};
  // The root file system is read-only, so this size-limited volume gives programs that need
  // temporary files a place to write.
  container["volumeMounts"] = Value::array({{{"name", "tmp"}, {"mountPath", "/tmp"}}});
  Value spec = Value::object();
  // The probe fails if a service account token is mounted, so the mount is switched off here.
  // Disabling service links keeps Kubernetes from adding variables about other services to the
  // environment that the probe searches.
  spec["automountServiceAccountToken"] = false;
  spec["enableServiceLinks"] = false;
  // One run decides the outcome. With restarts, a failing probe would be started again and the Pod
  // would not reach the Failed phase that the wait looks for.
  spec["restartPolicy"] = "Never";
  spec["imagePullSecrets"] = Value::array({{{"name", config.registry_secret}}});
  spec["securityContext"] = {{"runAsNonRoot", true}, {"seccompProfile", {{"type", "RuntimeDefault"}}}};
  spec["containers"] = Value::array({container});
  spec["volumes"] = Value::array({{{"name", "tmp"}, {"emptyDir", {{"sizeLimit", "64Mi"}}}}});
  if (auto tolerations = config.verificationTolerations(); !tolerations.empty()) {
    spec["tolerations"] = Value(tolerations);
  }
  if (!config.verification_node_selector.empty()) {
    Value selector = Value::object();
    for (const auto& [k, v] : config.verification_node_selector) selector[k] = v;
    spec["nodeSelector"] = std::move(selector);
  }
  Value pod = Value::object();
  pod["apiVersion"] = "v1";
  pod["kind"] = "Pod";
  pod["metadata"] = {{"name", name}, {"namespace", config.verification_namespace}, {"labels", labels(id)}};
  pod["spec"] = std::move(spec);
  return pod;
}

// Returns the same bytes it wrote, so what is sent to the cluster is identical to the file kept in
// the work directory.
base::Result<std::string> writeEnvironmentKubernetesObject(const std::string& dir, std::string_view fileName,
                                                           const Value& object) {
  auto bytes = base::json::encode(object, {.escaping = base::json::Escaping::Standard,
                                           .keys = base::json::ObjectKeys::Sorted});
  if (!bytes) return base::fail(verificationFailed("verification Kubernetes object is invalid", bytes.error()));
  if (bytes->size() > kMaxObjectBytes) return base::fail(verificationFailed("verification Kubernetes object is invalid"));
  if (auto written = base::atomicPrivateWrite(base::filepath::join({dir, fileName}), *bytes); !written) {
    return base::fail(verificationFailed("verification Kubernetes object could not be written", written.error()));
  }
  return *bytes;
}

// Only the parts of a Pod that the wait and the evidence check use: its uid, its phase and the
// image each container really ran.
struct VerificationPodStatus {
  struct Metadata {
    std::string uid;
    static constexpr auto kFields = std::make_tuple(base::json::field("uid", &Metadata::uid));
  };
  struct ContainerStatus {
    std::string imageID;
    static constexpr auto kFields = std::make_tuple(base::json::field("imageID", &ContainerStatus::imageID));
  };
  struct Status {
    std::string phase;
    std::vector<ContainerStatus> containerStatuses;
    static constexpr auto kFields = std::make_tuple(base::json::field("phase", &Status::phase),
                                                    base::json::field("containerStatuses", &Status::containerStatuses));
  };
  Metadata metadata;
  Status status;
  static constexpr auto kFields = std::make_tuple(base::json::field("metadata", &VerificationPodStatus::metadata),
                                                  base::json::field("status", &VerificationPodStatus::status));
};

// Deletes the Pod, then the NetworkPolicy, errors ignored, under a fresh
// 30-second context so that a cancelled verification still removes them.
class ObjectCleanup {
 public:
  // The names are enough to delete with, so this can be constructed before the objects exist. It
  // keeps a reference to the client, which must outlive it.
  ObjectCleanup(EnvironmentKubernetesAPI& api, std::string pod, std::string policy)
      : api_(api), pod_(std::move(pod)), policy_(std::move(policy)) {}
  // The Pod goes first, so that it is not left running after the policy that confines it has been
  // removed.
  ~ObjectCleanup() {
    const auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(30));
    (void)api_.Delete(ctx, kPodResource, pod_);
    (void)api_.Delete(ctx, kNetworkPolicyResource, policy_);
  }
  // A copy would run the destructor too and could delete the Pod while it is still being watched.
  ObjectCleanup(const ObjectCleanup&) = delete;
  ObjectCleanup& operator=(const ObjectCleanup&) = delete;

 private:
  EnvironmentKubernetesAPI& api_;
  std::string pod_;
  std::string policy_;
};

// Built only after the Pod has succeeded and its evidence has been checked. The fixed values
// repeat what verifyWithKubernetes returns in EnvironmentVerification, so a change to one needs
// the same change in the other. The Pod uid makes the record, and so its digest, specific to one
// verification run.
Value verificationRecord(const EnvironmentBuild& build, const std::string& podUID, const EnvironmentBuildRun& run) {
  Value record = Value::object();
  record["schema"] = "runner-environment-verification-v1";
  record["environment_build_uuid"] = build.environment_build_uuid;
  record["pod_uid"] = podUID;
  record["image_digest"] = run.image_digest;
  record["runtime_manifest_digest"] = run.runtime_manifest_digest;
  record["dependency_bundle_digest"] = run.dependency_bundle_digest;
  record["network_mode"] = "deny";
  record["authority_material_count"] = 0;
  record["source_present"] = false;
  record["git_metadata_present"] = false;
  record["image_read_only"] = true;
  record["image_runs_as_nonroot"] = true;
  record["capabilities_dropped"] = true;
  record["probe_passed"] = true;
  return record;
}

}  // namespace

base::Result<std::shared_ptr<EnvironmentKubernetesAPI>> BuildctlEnvironmentMaterializer::kubernetesAPI() {
  // Creation is attempted once, and a failure is kept as well: later calls return the same error
  // without trying again. A client that is already set is used as it is. call_once also makes
  // concurrent callers wait for the first one to finish.
  std::call_once(kubernetesOnce_, [this] {
    if (kubernetes_) return;
    auto created = newInClusterEnvironmentKubernetesAPI(config_.verification_namespace);
    if (created) {
      kubernetes_ = *created;
    } else {
      kubernetesError_ = created.error();
    }
  });
  if (kubernetesError_) return base::fail(*kubernetesError_);
  return kubernetes_;
}

base::Result<EnvironmentVerification> BuildctlEnvironmentMaterializer::VerifyEnvironment(
    const base::Context& ctx, const EnvironmentBuild& build, const EnvironmentMaterialization& materialization) {
  auto target = takeTarget(build.environment_build_uuid);
  if (!target) return base::fail(verificationFailed("published environment reference is unavailable"));
  // The empty test must come first, since front() on an empty vector is undefined. Comparing with
  // the first run is enough, because EnvironmentMaterialization::validate requires the two runs to
  // be equal.
  if (materialization.runs.empty() || target->Run != materialization.runs.front()) {
    return base::fail(verificationFailed("published environment reference does not match"));
  }
  return verifyWithKubernetes(ctx, build, *target);
}

// Runs in a fixed order: write both objects to disk, get the client, arm the cleanup, install the
// policy, start the Pod, wait for it, then check its log and status. The digest is computed only
// when all of that has passed.
base::Result<EnvironmentVerification> BuildctlEnvironmentMaterializer::verifyWithKubernetes(
    const base::Context& ctx, const EnvironmentBuild& build, const EnvironmentVerificationTarget& target) {
  const std::string id = verificationID(build);
  const std::string podName = "environment-verify-" + id;
  const std::string policyName = podName + "-deny-egress";
  const std::string dir =
      base::filepath::join({config_.private_work_root, build.environment_build_uuid, build.lease_uuid, "verification"});
  if (auto made = base::makePrivateDir(dir); !made) {
    return base::fail(verificationFailed("verification assets are unavailable", made.error()));
  }
  // Both objects are encoded and written before the cluster is contacted, so an invalid object
  // leaves nothing to clean up there.
  const std::string policyBody =
      TRY(writeEnvironmentKubernetesObject(dir, "policy.json", networkPolicy(policyName, config_.verification_namespace, id)));
  const std::string podBody =
      TRY(writeEnvironmentKubernetesObject(dir, "pod.json", verificationPod(podName, config_, id, target)));
  auto api = kubernetesAPI();
  if (!api) return base::fail(verificationFailed("verification Kubernetes API is unavailable", api.error()));
  EnvironmentKubernetesAPI& client = **api;
  // Declared before the first Apply, so an object is deleted even if the request that created it
  // reported an error. It is declared after api, so it is destroyed first and the client is still
  // alive when the deletes run.
  ObjectCleanup cleanup(client, podName, policyName);
  if (auto applied = client.Apply(ctx, kNetworkPolicyResource, policyName, policyBody); !applied) {
    return base::fail(requestFailed(ctx, "verification network policy could not be created", applied.error()));
  }
  // The policy is read back before the Pod is requested, so that the Pod is not created while the
  // cluster does not yet know the rule that confines it.
  if (auto observed = client.Get(ctx, kNetworkPolicyResource, policyName); !observed) {
    return base::fail(requestFailed(ctx, "verification network policy was not observed", observed.error()));
  }
  if (auto applied = client.Apply(ctx, kPodResource, podName, podBody); !applied) {
    return base::fail(requestFailed(ctx, "verification Pod could not be created", applied.error()));
  }
  // The time comes from time_, the same object that does the sleeping, so both follow one clock.
  const auto deadline = time_->now() + std::chrono::seconds(config_.verification_timeout_seconds);
  VerificationPodStatus pod;
  for (;;) {
    // Tested before each request, and strictly: with a timeout of 60 seconds, a poll at exactly 60
    // is still made. The last state is therefore looked at once more before giving up, unless the
    // sleep went past the deadline.
    if (time_->now() > deadline) return base::fail(verificationFailed("verification Pod timed out"));
    auto body = client.Get(ctx, kPodResource, podName);
    if (!body) return base::fail(requestFailed(ctx, "verification Pod could not be observed", body.error()));
    auto decoded = base::json::decodeLenient<VerificationPodStatus>(*body);
    if (!decoded) return base::fail(verificationFailed("verification Pod status is invalid", decoded.error()));
    pod = std::move(*decoded);
    // Failed and Succeeded are the two final phases. Any other phase, such as Pending or Running,
    // leads to another round.
    if (pod.status.phase == "Failed") return base::fail(verificationFailed("verification Pod rejected the environment"));
    if (pod.status.phase == "Succeeded") break;
    // If the context ends during the wait, its error is returned as it is and not turned into
    // verification_failed.
    TRY(time_->sleep(ctx, kVerificationPollInterval));
  }
  // The log has to be read before this method returns, because the cleanup then deletes the Pod
  // and its log with it.
  auto log = client.Logs(ctx, podName, "verify");
  if (!log) return base::fail(requestFailed(ctx, "verification Pod evidence is incomplete", log.error()));
  const auto& statuses = pod.status.containerStatuses;
  // The log must hold nothing but the marker, apart from surrounding space, so extra output also
  // fails. Exactly one container is expected, and the image it reports must end in the built
  // digest, for example name@sha256:... The @ in the comparison makes the digest match as a whole.
  // The uid may not be empty because it goes into the record.
  if (base::trimSpace(*log) != kMarker || pod.metadata.uid.empty() || statuses.size() != 1 ||
      !statuses.front().imageID.ends_with("@" + target.Run.image_digest)) {
    return base::fail(verificationFailed("verification Pod evidence is incomplete"));
  }
  // Sorted keys and canonical escaping give the same bytes for the same record, so the digest can
  // be computed again from equal values.
  const std::string record = MUST(base::json::encode(verificationRecord(build, pod.metadata.uid, target.Run),
                                                     {.escaping = base::json::Escaping::Canonical,
                                                      .keys = base::json::ObjectKeys::Sorted}));
  // These values are the ones that EnvironmentVerification::validate demands; the digest is the
  // bare hex form that its pattern expects.
  return EnvironmentVerification{.VerificationDigest = runnerprotocol::sha256Hex(record),
                                 .NetworkMode = "deny",
                                 .AuthorityMaterialCount = 0,
                                 .SourcePresent = false,
                                 .GitMetadataPresent = false,
                                 .ImageReadOnly = true,
                                 .ImageRunsAsNonroot = true,
                                 .CapabilitiesDropped = true,
                                 .ProbePassed = true};
}

}  // namespace runner::environmentbuild
