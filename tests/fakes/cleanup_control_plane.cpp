/*
 * Answers the clean-up workflows from state kept here, while the two credential leases give fixed
 * scripted answers. A task moves from its owner's queue to the claimed map when it is claimed, and
 * completing or failing it looks it up there by its UUID. One mutex guards the queues, the claims
 * and the counters, which tests and handlers share. The handlers capture this object, so it must
 * live as long as the API may call them.
 */
#include "fakes/cleanup_control_plane.h"

namespace fakes {
namespace {

std::vector<FakeState> succeeded(Json data) { return {FakeState{"completed", true, "success", std::move(data)}}; }

std::vector<FakeState> refused(std::string reason) {
  return {FakeState{"failed", true, "failed", Json{{"error", std::move(reason)}}}};
}

}  // namespace

FakeCleanupControlPlane::FakeCleanupControlPlane(FakeWorkflowAPI& api) : api_(api) {
  auto scripted = [](auto respond) {
    WorkflowScript s;
    s.respond = std::move(respond);
    return s;
  };
  api_.script("ticket.software-delivery.cleanup-claim-next", scripted([this](const Json& in) { return claim(in); }));
  api_.script("ticket.software-delivery.cleanup-complete", scripted([this](const Json& in) { return complete(in); }));
  api_.script("ticket.software-delivery.cleanup-fail", scripted([this](const Json& in) { return fail(in); }));
  // Until a test scripts a credential, both kinds of lease fail.
  api_.script("github.git.repository-credential-lease", WorkflowScript::failed("no repository credential scripted"));
  api_.script("github.git.cleanup-credential-lease", WorkflowScript::failed("no cleanup credential scripted"));
}

void FakeCleanupControlPlane::offer(Json task) {
  std::lock_guard lock(mu_);
  // The owner is copied out before the task is moved into the queue. It has to be a string, or the
  // conversion throws.
  const std::string owner = task["owner"];
  offered_[owner].push_back(std::move(task));
}

void FakeCleanupControlPlane::refuseCompletions(int n) {
  std::lock_guard lock(mu_);
  refusals_ = n;
}

void FakeCleanupControlPlane::leaseCleanupCredential(Json credential) {
  api_.script("github.git.cleanup-credential-lease", WorkflowScript::completed(std::move(credential)));
}

void FakeCleanupControlPlane::leaseRepositoryCredential(Json credential) {
  // A null credential selects the refusal, so a test can turn a working lease into a failing one.
  if (credential.is_null()) {
    api_.script("github.git.repository-credential-lease", WorkflowScript::failed("credential lease refused"));
    return;
  }
  api_.script("github.git.repository-credential-lease", WorkflowScript::completed(std::move(credential)));
}

std::vector<Json> FakeCleanupControlPlane::calls(const std::string& type) const {
  std::vector<Json> out;
  for (const StartCall& call : api_.starts(type)) out.push_back(call.initialData);
  return out;
}

std::vector<FakeState> FakeCleanupControlPlane::claim(const Json& in) {
  std::lock_guard lock(mu_);
  // A request without an owner looks under the empty name. An owner not seen before gets an empty
  // queue, and so the answer "changed": false with no task.
  auto& queue = offered_[in.value("owner", "")];
  if (queue.empty()) return succeeded(Json{{"changed", false}});
  Json task = std::move(queue.front());
  queue.pop_front();
  task["state"] = "claimed";
  // The counter runs across all owners and is raised before use, so the first claim is claim-1.
  task["claim_uuid"] = "claim-" + std::to_string(++claimCount_);
  task["claimed_by_uuid"] = in.value("worker_uuid", "");
  // The claimed form is kept, so later answers still carry the claim fields.
  claimed_[task["cleanup_task_uuid"]] = task;
  return succeeded(Json{{"task", task}, {"changed", true}});
}

std::vector<FakeState> FakeCleanupControlPlane::complete(const Json& in) {
  std::lock_guard lock(mu_);
  // Refusals come before the lookup and leave the claim in place, so the same task can be
  // completed later. After refuseCompletions(1) the first attempt fails and the second goes
  // through.
  if (refusals_ > 0) {
    --refusals_;
    return refused("completion refused");
  }
  // This is a copy, so the stored task stays "claimed". A UUID that was never claimed makes at()
  // throw.
  Json task = claimed_.at(in.value("cleanup_task_uuid", ""));
  task["state"] = "completed";
  // The claim and worker are echoed from the request, so the answer shows what the runner sent.
  task["completion_claim_uuid"] = in.value("claim_uuid", "");
  task["completed_by_uuid"] = in.value("worker_uuid", "");
  task["acknowledgement"] = in.at("acknowledgement");
  return succeeded(Json{{"task", task}, {"changed", true}});
}

std::vector<FakeState> FakeCleanupControlPlane::fail(const Json& in) {
  std::lock_guard lock(mu_);
  Json task = claimed_.at(in.value("cleanup_task_uuid", ""));
  task["state"] = "failed";
  // A failed task is answered without its claim, though claimed_by_uuid stays.
  task.erase("claim_uuid");
  task["diagnostic_code"] = in.value("diagnostic_code", "");
  task["failure_reason"] = in.value("failure_reason", "");
  return succeeded(Json{{"task", task}, {"changed", true}});
}

}  // namespace fakes
